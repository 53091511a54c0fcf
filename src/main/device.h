// Which output device tones play on: the one SYTONE_DEVICE names, else the
// default one, except where the default reaches a PipeWire server through
// PulseAudio's ALSA plugin and PipeWire's own ALSA device is there (the
// same server and sink, at a tenth of the cost per stream). Also the audio
// threads' scheduling, which depends on the device's host API.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

typedef void PaStream;   // as portaudio.h has it

namespace sytone::detail {

// The rule, over a list of devices (no PortAudio needed).

struct output_device {
    int index;          // PortAudio's device index
    std::string name;
};

struct device_choice {
    int index = -1;        // the device's index; -1 when none fits
    std::string problem;   // when none fits: what was asked and what exists
};

// PipeWire's own ALSA device.
constexpr std::string_view pipewire_device_name = "pipewire";

// The output whose name is wanted, else the one output whose name contains
// it; a name that matches none, or several, is a problem.
device_choice device_named(const std::vector<output_device> &outputs, std::string_view wanted);

// The device for wanted (null or empty: nothing chosen). With nothing
// chosen, the default output (default_index, -1 for none), or PipeWire's
// device when there is one, the default is another, and
// reaches_pipewire_through_pulse() says the default goes to a PipeWire
// server through PulseAudio's plugin: it is asked only then.
device_choice choose_device(const std::vector<output_device> &outputs, int default_index, const char *wanted,
                            const std::function<bool(const output_device &default_device)> &reaches_pipewire_through_pulse);

// Over PortAudio, which must be initialised; on the host's thread.

// PortAudio's output devices.
std::vector<output_device> portaudio_outputs();

// The choice for this process's devices and SYTONE_DEVICE, made afresh.
device_choice choose_output_device();

// The same, made once per process: the device index, or paNoDevice.
int output_device_index();

// Why output_device_index() gave none, on standard error; the PortAudio
// error code to report for it.
int report_missing_device();

// True when device reaches PipeWire through PipeWire's own ALSA plugin
// (its "pipewire" device, or ALSA's default where that plugin holds it).
bool is_pipewire_route(int device);

// Each output device, one a line, marking the one tones play on.
void list_output_devices(std::FILE *out);

// To be called between the open and the start of a stream on device:
// real-time scheduling for the stream's callback thread where the host API
// offers it (ALSA's) and the system allows it (CAP_SYS_NICE, or an
// RLIMIT_RTPRIO of 1 or more), so that other work on the machine does not
// hold the callbacks up.
void prefer_realtime(PaStream *stream, int device);

// Held around the open of a stream on device: the calling thread runs with
// real-time scheduling (SCHED_FIFO 1) meanwhile, where prefer_realtime
// would give it and the thread has none already, so that the threads an
// ALSA plugin starts inside the open (PulseAudio's threaded-ml, PipeWire's
// alsa-pipewire), which move each stream's audio to the server and inherit
// their creator's scheduling, do not starve under load. The thread's own
// scheduling comes back at the end of the scope.
class realtime_while_opening {
public:
    explicit realtime_while_opening(int device);
    ~realtime_while_opening();
    realtime_while_opening(const realtime_while_opening &) = delete;
    realtime_while_opening &operator=(const realtime_while_opening &) = delete;

private:
    bool raised_ = false;
    int policy_ = 0;
    int priority_ = 0;
};

}  // namespace sytone::detail
