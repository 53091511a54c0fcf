// A host over the fake output: it enqueues tones, ticks every millisecond
// as the fake's clock runs, and gives everything back at the end. The
// engine's tests, for either output mode, derive their fixtures from it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "SY_functions.h"
#include "fake_output.h"

namespace sytone::test {

// value + t / 64 at t seconds into the tone: a frame heard tells which tone
// (values 1/8 apart, or 1/64 apart for tones under 0.25 s) and which of its
// frames it is.
inline float marker(float time, float value) { return value + time / 64.0f; }

// The output latency set for the scope; the default again afterwards.
class latency_set {
public:
    explicit latency_set(double seconds) { EXPECT_EQ(SY_set_latency(seconds), 0) << seconds; }
    ~latency_set() { SY_set_latency(0.1); }
    latency_set(const latency_set &) = delete;
    latency_set &operator=(const latency_set &) = delete;
};

// Latencies a host may set, each with buffers, a rate and a notice: both
// modes' tests of where frame 0 lands.
struct latency_case {
    double latency;
    unsigned long buffer_frames;
    float rate;
    double notice;   // how long before its start the tone is enqueued
};
inline const std::vector<latency_case> latency_cases = {
    {0, 383, 44100, 1.0},  {0, 512, 48000, 0.2},   {0, 64, 48000, 0.1},       {0.001, 1024, 48000, 0.7},
    {0.02, 441, 44100, 1}, {0.5, 512, 22050, 1.0}, {2.5, 383, 44100, 0.0005}, {10, 2048, 96000, 0.3},
};

class fake_host : public ::testing::Test {
protected:
    fake_output &fake() { return output_.fake; }

    // The host ticks every millisecond for that long.
    void host_runs(double seconds, double tick = 0.001) {
        for (double t = 0; t < seconds - 1e-9; t += tick) {
            fake().advance(tick);
            SY_tick();
        }
    }

    // The host ticks every millisecond until time, and at time exactly.
    void host_runs_until(double time) {
        while (fake().now + 0.001 < time) host_runs(0.001);
        fake().advance(time - fake().now);
        SY_tick();
    }

    // Gives every record back and runs until the queue is empty and every
    // stream closed; then forgets the fake's streams.
    void settle() {
        for (pa_tone_callback_data *record : records_) SY_release_tone(record);
        records_.clear();
        for (int i = 0; i < 10000 && (queue.sounds != nullptr || fake().open_now() > 0); ++i) host_runs(0.001);
        ASSERT_EQ(queue.sounds, nullptr);
        ASSERT_EQ(fake().open_now(), 0);
        fake().streams.clear();
        fake().most_open = 0;
    }

    pa_tone_callback_data *tone(float value, double start_time, float duration = 0.1f, float rate = 48000,
                                SY_tone_generator generator = marker) {
        pa_tone_callback_data *record = SY_enqueue_tone(generator, rate, duration, value, start_time);
        records_.push_back(record);
        return record;
    }

private:
    installed_fake output_;
    std::vector<pa_tone_callback_data *> records_;
};

}  // namespace sytone::test
