// Records a sink's monitor as raw stereo float at 44100 Hz into FILE and
// writes to FILE.times, now and then, "frames wall_time ahead": the
// wall-clock time (seconds since the epoch) at which the sink plays the
// frame with that index, from the server's timing of the stream rather than
// from when frames arrive, and how many seconds before that the monitor
// handed it over. A monitor hands frames over before the sink plays them
// (its latency is negative), by up to seconds on an idle sink.
//   monitor_recorder SOURCE FILE [LATENCY_MS]
// With LATENCY_MS the recording holds the sink at that latency, as a busy
// desktop's clients do; without, it asks for none. Ends on SIGTERM.
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t stopping = 0;

double wall_clock() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

[[noreturn]] void die(const char *what, pa_context *context) {
    std::fprintf(stderr, "monitor_recorder: %s: %s\n", what,
                 context != nullptr ? pa_strerror(pa_context_errno(context)) : "");
    std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: monitor_recorder SOURCE FILE [LATENCY_MS]\n");
        return 2;
    }
    const char *source = argv[1];
    const std::string path = argv[2];
    const int latency_ms = argc == 4 ? std::atoi(argv[3]) : 0;
    signal(SIGTERM, [](int) { stopping = 1; });

    FILE *frames_file = std::fopen(path.c_str(), "wb");
    FILE *times_file = std::fopen((path + ".times").c_str(), "w");
    if (frames_file == nullptr || times_file == nullptr) die("cannot write the recording", nullptr);

    pa_mainloop *loop = pa_mainloop_new();
    pa_context *context = pa_context_new(pa_mainloop_get_api(loop), "monitor_recorder");
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) die("cannot connect", context);
    while (pa_context_get_state(context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) die("cannot connect", context);
        pa_mainloop_iterate(loop, 1, nullptr);
    }

    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 44100, 2};
    pa_stream *stream = pa_stream_new(context, "record", &format, nullptr);
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.fragsize = latency_ms > 0 ? static_cast<uint32_t>(pa_usec_to_bytes(latency_ms * 1000ULL, &format))
                                         : static_cast<uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
    if (latency_ms > 0) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream, source, &attributes, flags) < 0) die("cannot record", context);
    while (pa_stream_get_state(stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) die("cannot record", context);
        pa_mainloop_iterate(loop, 1, nullptr);
    }

    uint64_t frames = 0;
    while (stopping == 0) {
        if (pa_mainloop_iterate(loop, 1, nullptr) < 0) break;
        const void *data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
            if (data != nullptr) {
                std::fwrite(data, 1, bytes, frames_file);
            } else {
                // A hole: silence in its place keeps the frames' count.
                static const float zeros[2 * 256] = {};
                for (size_t left = bytes; left > 0;) {
                    const size_t n = left < sizeof zeros ? left : sizeof zeros;
                    std::fwrite(zeros, 1, n, frames_file);
                    left -= n;
                }
            }
            pa_stream_drop(stream);
            frames += bytes / pa_frame_size(&format);
            // The frame read last was captured latency ago, or, from a
            // monitor, is played latency from now.
            pa_usec_t latency = 0;
            int negative = 0;
            if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
                const double seconds = static_cast<double>(latency) / 1e6;
                const double ahead = negative != 0 ? seconds : -seconds;
                std::fprintf(times_file, "%llu %.6f %.6f\n", static_cast<unsigned long long>(frames),
                             wall_clock() + ahead, ahead);
            }
        }
        std::fflush(frames_file);
        std::fflush(times_file);
    }
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    std::fclose(frames_file);
    std::fclose(times_file);
    return 0;
}
