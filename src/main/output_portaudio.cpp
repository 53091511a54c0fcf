// The output over PortAudio, on the device device.h chooses.
#include <malloc.h>
#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// PipeWire's ALSA plugin allocates some 17 MiB for each stream, most of it
// never touched, in blocks above malloc's mmap threshold. glibc raises that
// threshold to the size of each such block freed (up to 32 MiB), and the
// trim threshold to twice that; from then on those blocks come from the
// heap, and every page a stream once touched stays resident as streams
// come and go: a stream per tone held some 150 MiB in a dense score,
// against 54 MiB with both held (docs/notes/2026-12-25-pipewire-memory.md).
// So on that route both are held at glibc's starting values, large blocks
// mapped and unmapped whole, unless the host chose a threshold itself. The
// setting is the process's: the host's large blocks are mapped afresh each
// time as well.
void keep_large_blocks_mapped() {
    static const bool done = [] {
        const char *tunables = std::getenv("GLIBC_TUNABLES");
        const bool chosen = std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
                            (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr);
        constexpr int glibc_initial_threshold = 128 * 1024;
        if (!chosen) {
            mallopt(M_MMAP_THRESHOLD, glibc_initial_threshold);
            mallopt(M_TRIM_THRESHOLD, glibc_initial_threshold);
        }
        return true;
    }();
    static_cast<void>(done);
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
        s->watched = is_pipewire_route(parameters.device);
        if (s->watched) keep_large_blocks_mapped();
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
        Pa_CloseStream(stream->stream);
        delete stream;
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
};

portaudio_output portaudio;
output *installed = &portaudio;

}  // namespace

output &current_output() { return *installed; }

void set_output(output *replacement) { installed = replacement != nullptr ? replacement : &portaudio; }

}  // namespace sytone::detail
