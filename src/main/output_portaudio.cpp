// The output over PortAudio's default output device.
#include <portaudio.h>

#include <new>

#include "SY_functions.h"
#include "output.h"

namespace sytone::detail {

static_assert(output_device_unavailable == paDeviceUnavailable);

struct output_stream {
    PaStream *stream = nullptr;
    output_callback callback = nullptr;
    void *user = nullptr;
};

namespace {

int on_buffer(const void *, void *out, unsigned long frames, const PaStreamCallbackTimeInfo *time_info,
              PaStreamCallbackFlags, void *user) {
    const auto &s = *static_cast<const output_stream *>(user);
    const double output_time = time_info != nullptr && time_info->outputBufferDacTime > 0
                                   ? time_info->outputBufferDacTime
                                   : 0.0;
    return s.callback(static_cast<float *>(out), frames, output_time, s.user) ? paContinue : paComplete;
}

// Stereo float on the default device; its device is paNoDevice when there
// is none. The default device's low suggested latency would wake each
// stream four times as often for a shorter buffer; with one stream per tone
// that costs more than the tone's placement gains, since the pool places a
// tone within its buffer.
PaStreamParameters default_parameters() {
    PaStreamParameters parameters{};
    parameters.device = Pa_GetDefaultOutputDevice();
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

    double default_sample_rate() override { return Pa_GetDeviceInfo(Pa_GetDefaultOutputDevice())->defaultSampleRate; }

    int open(output_stream **stream, double sample_rate, output_callback callback, void *user) override {
        const PaStreamParameters parameters = default_parameters();
        if (parameters.device == paNoDevice) return paDeviceUnavailable;
        auto *s = new (std::nothrow) output_stream{nullptr, callback, user};
        if (s == nullptr) return paInsufficientMemory;
        const PaError result = Pa_OpenStream(&s->stream, nullptr, &parameters, sample_rate,
                                             paFramesPerBufferUnspecified, paNoFlag, on_buffer, s);
        if (result != paNoError) {
            delete s;
            return result;
        }
        *stream = s;
        return 0;
    }

    int start(output_stream *stream) override { return Pa_StartStream(stream->stream); }

    // Pa_CloseStream aborts a stream still playing.
    void close(output_stream *stream) override {
        Pa_CloseStream(stream->stream);
        delete stream;
    }

    int is_active(output_stream *stream) override { return Pa_IsStreamActive(stream->stream); }

    double stream_time(output_stream *stream) override { return Pa_GetStreamTime(stream->stream); }

    const char *error_text(int code) override { return Pa_GetErrorText(code); }
};

portaudio_output portaudio;
output *installed = &portaudio;

}  // namespace

output &current_output() { return *installed; }

void set_output(output *replacement) { installed = replacement != nullptr ? replacement : &portaudio; }

}  // namespace sytone::detail
