// The output over PortAudio, on the device device.h chooses.
#include <malloc.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, size) static_cast<void>(0)
#endif

#include "SY_functions.h"
#include "device.h"
#include "output.h"
#include "timing.h"

namespace sytone::detail {

static_assert(output_device_unavailable == paDeviceUnavailable);

// A stream on PipeWire's own ALSA route whose callbacks have not come for
// timing::longest_silence_of_callbacks while PortAudio calls it active is
// given up: when PipeWire goes away under its plugin, PortAudio's callback
// thread spins on the dead pcm instead of ending the stream, printing an
// error line each turn, and Pa_CloseStream waits for that thread forever.
// So is_active reports such a stream stopped, and close leaves it open (its
// thread spins until the process ends) and never calls its callback again.
// Not on PulseAudio's route, where a dead server ends the stream, and where
// an idle sink holds a new stream's callbacks back for up to two seconds.
// What was seen: docs/notes/2026-12-25-engine-comment-history.md.
struct output_stream {
    PaStream *stream = nullptr;
    output_callback callback = nullptr;
    void *user = nullptr;
    std::atomic<uint32_t> calls{0};        // counted by on_buffer
    std::atomic<bool> given_up{false};     // set by close: on_buffer calls no one
    bool watched = false;                  // on PipeWire's own route: stalls are looked for
    uint32_t calls_seen = 0;               // the host's
    double calls_seen_at = 0;
    bool stalled_seen = false;             // is_active reported it stopped for that
    // On the host's thread: true once no callback has come for longest_silence_of_callbacks.
    bool stalled(double now) {
        const uint32_t count = calls.load(std::memory_order_relaxed);
        if (count != calls_seen || calls_seen_at == 0) {
            calls_seen = count;
            calls_seen_at = now;
            return false;
        }
        return now - calls_seen_at > timing::longest_silence_of_callbacks;
    }
};
static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

namespace {

int on_buffer(const void *, void *out, unsigned long frames, const PaStreamCallbackTimeInfo *time_info,
              PaStreamCallbackFlags, void *user) {
    double dac_time = time_info != nullptr ? time_info->outputBufferDacTime : 0.0;
    double current_time = time_info != nullptr ? time_info->currentTime : 0.0;
    // Memcheck sees the buffer's address, its frame count and both times as
    // uninitialised, from padding bits of a bit-field on libasound's stack
    // (docs/notes/2026-12-25-valgrind.md); they are the output's own values
    // and sound (every test that plays measures the placement they give).
    // Declared defined where they enter the library, so that Memcheck does
    // not follow them into every tone's position: a few instructions that
    // do nothing outside Valgrind.
    VALGRIND_MAKE_MEM_DEFINED(&out, sizeof out);
    VALGRIND_MAKE_MEM_DEFINED(&frames, sizeof frames);
    VALGRIND_MAKE_MEM_DEFINED(&dac_time, sizeof dac_time);
    VALGRIND_MAKE_MEM_DEFINED(&current_time, sizeof current_time);
    auto &s = *static_cast<output_stream *>(user);
    s.calls.store(s.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (s.given_up.load(std::memory_order_acquire)) {
        std::fill(static_cast<float *>(out), static_cast<float *>(out) + 2 * frames, 0.0f);
        return paAbort;
    }
    const double output_time = dac_time > 0 ? dac_time : 0.0;
    const double callback_time = output_time > 0 && current_time > 0 ? current_time : 0.0;
    return s.callback(static_cast<float *>(out), frames, output_time, callback_time, s.user) ? paContinue
                                                                                             : paComplete;
}

// Stereo float on the output device (device.h); its device is paNoDevice
// when there is none. The default device's low suggested latency would wake each
// stream four times as often for a shorter buffer; with one stream per tone
// that costs more than the tone's placement gains, since the pool places a
// tone within its buffer.
PaStreamParameters default_parameters() {
    PaStreamParameters parameters{};
    parameters.device = output_device_index();
    const PaDeviceInfo *device = parameters.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(parameters.device);
    if (device == nullptr) {
        parameters.device = paNoDevice;
        return parameters;
    }
    parameters.channelCount = 2;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = device->defaultHighOutputLatency;
    return parameters;
}

class portaudio_output final : public output {
public:
    double wall_clock() override { return SY_seconds_since_epoch(); }

    bool has_device() override { return default_parameters().device != paNoDevice; }

    double default_sample_rate() override { return Pa_GetDeviceInfo(output_device_index())->defaultSampleRate; }

    int open(output_stream **stream, double sample_rate, output_callback callback, void *user) override {
        const PaStreamParameters parameters = default_parameters();
        if (parameters.device == paNoDevice) return report_missing_device();
        auto *s = new (std::nothrow) output_stream{nullptr, callback, user};
        if (s == nullptr) return paInsufficientMemory;
        PaError result;
        {
            const realtime_while_opening inherited(parameters.device);
            result = Pa_OpenStream(&s->stream, nullptr, &parameters, sample_rate, paFramesPerBufferUnspecified,
                                   paNoFlag, on_buffer, s);
        }
        if (result != paNoError) {
            delete s;
            return result;
        }
        prefer_realtime(s->stream, parameters.device);
        s->watched = is_pipewire_route(parameters.device);
        *stream = s;
        return 0;
    }

    int start(output_stream *stream) override { return Pa_StartStream(stream->stream); }

    // Pa_CloseStream aborts a stream still playing.
    void close(output_stream *stream) override {
        if (stream->stalled_seen) {
            stream->given_up.store(true, std::memory_order_release);
            std::fprintf(stderr, "sytone: an output stream stopped calling back (the sound server went away?); "
                                 "PortAudio cannot close it, so it is left open\n");
            return;   // PortAudio's thread still holds it
        }
        const bool pipewire = stream->watched;
        Pa_CloseStream(stream->stream);
        delete stream;
        if (pipewire) give_back_freed_memory();
    }

    int is_active(output_stream *stream) override {
        const int active = Pa_IsStreamActive(stream->stream);
        if (active == 1 && stream->watched && stream->stalled(wall_clock())) stream->stalled_seen = true;
        return stream->stalled_seen ? 0 : active;
    }

    // Defined for Memcheck as the callback's times are (on_buffer), and for
    // the same reason: PortAudio computes it from the same ALSA status.
    double stream_time(output_stream *stream) override {
        double time = Pa_GetStreamTime(stream->stream);
        VALGRIND_MAKE_MEM_DEFINED(&time, sizeof time);
        return time;
    }

    const char *error_text(int code) override { return Pa_GetErrorText(code); }

private:
    // PipeWire's ALSA plugin gives every stream a client of its own, whose
    // threads allocate megabytes in malloc arenas of their own and free them
    // as the stream closes; glibc keeps those pages, so a stream per tone
    // grew the process by some 15 KiB a tone, without end
    // (docs/notes/2026-12-25-pipewire-memory.md). malloc_trim hands the free
    // pages of every arena back; it costs up to 10 ms, so at most once per
    // trim_interval, inside the close that the pool budgets.
    static constexpr double trim_interval = 1.0;
    double trimmed_at_ = 0;
    void give_back_freed_memory() {
        const double now = wall_clock();
        if (now - trimmed_at_ < trim_interval) return;
        trimmed_at_ = now;
        malloc_trim(0);
    }
};

portaudio_output portaudio;
output *installed = &portaudio;

}  // namespace

output &current_output() { return *installed; }

void set_output(output *replacement) { installed = replacement != nullptr ? replacement : &portaudio; }

}  // namespace sytone::detail
