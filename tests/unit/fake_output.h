// An output with no sound server behind it: the test drives its wall
// clock, and every started stream consumes frames by that clock, calling
// its callback for each buffer as a device would (after libsoundio's dummy
// backend, but on the test's own thread and exactly on time). What each
// stream wrote is kept with the time each frame reached the output, so a
// test can tell to the frame where a tone was heard.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "output.h"

namespace sytone::test {

class fake_output final : public detail::output {
public:
    struct stream {
        double sample_rate = 0;
        double speed = 1;              // the device's frames per wall-clock second, over sample_rate
        detail::output_callback callback = nullptr;
        void *user = nullptr;
        // The stream's clock reads wall clock minus clock_offset: each
        // stream's origin is its own, as a device's is.
        double clock_offset = 0;
        bool started = false;
        bool closed = false;
        bool stopped = false;          // by the test (a server that went away) or on completion
        double stops_at = 1e300;       // wall clock: after its last buffer has played out
        double started_at = 0;         // wall clock
        double next_buffer = 0;        // wall clock of the next callback
        // Every frame written (left channel; the right is checked equal),
        // from the first, which reached the output at first_frame_time
        // (wall clock).
        double first_frame_time = 0;
        std::vector<float> left;
        bool channels_differ = false;
        uint64_t buffers = 0;

        // Wall-clock time at which frame i reached the output.
        double time_of(std::size_t i) const {
            return first_frame_time + static_cast<double>(i) / (sample_rate * speed);
        }
        // The first frame that is not silent, or left.size() if none.
        std::size_t first_sound(std::size_t from = 0) const;
        // The last frame that is not silent plus one, or 0.
        std::size_t end_of_sound() const;
    };

    // What the test sets.
    double now = 1.0e9;              // the wall clock, seconds since the epoch
    unsigned long buffer_frames = 512;
    double latency = 0.035;          // output_time minus the stream clock at the callback
    bool reports_output_time = true; // false: output_time 0, as some host APIs give
    bool device = true;
    double device_rate = 48000;
    // The device's clock runs this many parts per million fast against the
    // wall clock (and the streams' clocks, which are the system's): each
    // stream opened from now on consumes its frames that much faster.
    double clock_ppm = 0;
    double open_cost = 0;            // seconds of the host's thread per open (callbacks run meanwhile)
    double close_cost = 0;
    std::deque<int> open_results;    // what the next opens return (0 or a negative code); empty: 0
    std::deque<int> start_results;

    // Moves the clock on by seconds, running every callback due meanwhile
    // in the order of their times.
    void advance(double seconds);
    // The sound server stops the stream: no more callbacks, is_active 0.
    void stop(stream &s) {
        s.stopped = true;
        s.stops_at = now;
    }

    // Every stream ever opened, in order (closed ones too).
    std::vector<std::unique_ptr<stream>> streams;
    int opens = 0, closes = 0, refusals = 0;
    int most_open = 0;              // the most streams open at once
    int open_now() const;           // streams open and not closed

    // detail::output
    double wall_clock() override { return now; }
    bool has_device() override { return device; }
    double default_sample_rate() override { return device_rate; }
    int open(detail::output_stream **stream, double sample_rate, detail::output_callback callback,
             void *user) override;
    int start(detail::output_stream *stream) override;
    void close(detail::output_stream *stream) override;
    int is_active(detail::output_stream *stream) override;
    double stream_time(detail::output_stream *stream) override;
    const char *error_text(int code) override;

private:
    void run_until(double time);
    void run_buffer(stream &s);
};

// Installs a fake output for the scope; PortAudio's again afterwards.
class installed_fake {
public:
    installed_fake() { detail::set_output(&fake); }
    ~installed_fake() { detail::set_output(nullptr); }
    installed_fake(const installed_fake &) = delete;
    installed_fake &operator=(const installed_fake &) = delete;
    fake_output fake;
};

}  // namespace sytone::test
