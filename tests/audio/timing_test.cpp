// When scheduled tones reach the sound server: every tone's first frame
// should arrive the same fixed latency after its start time, with a host
// ticking about every millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

TEST(timing, tones_reach_the_output_a_fixed_latency_after_their_start_times) {
    constexpr int tones = 50;
    constexpr double seconds = 0.12;
    init_player_once();
    recorder rec;
    SY_queue *q = SY_get_queue();
    // One tone at a time, 150 ms apart plus up to 16 ms, so that the start
    // times fall anywhere in the sound server's buffers.
    const double first = SY_seconds_since_epoch() + 0.3;
    std::vector<double> starts;
    std::vector<float> pitches;
    std::vector<pa_tone_callback_data *> records;
    for (int i = 0; i < tones; ++i) {
        starts.push_back(first + i * 0.15 + ((i * 7919) % 1601) / 100000.0);
        pitches.push_back(400.0f * static_cast<float>(1 + i % 5));
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, seconds, pitches.back(), starts.back()));
    }
    do {
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (q->is_empty == 0);
    for (pa_tone_callback_data *record : records) SY_release_tone(record);
    const recording r = rec.stop();

    std::vector<double> latency;
    for (int i = 0; i < tones; ++i) {
        const double onset = fade_edge(r.left, pitches[i], r.frame_at(starts[i] - 0.05), r.frame_at(starts[i] + 0.25), true);
        ASSERT_TRUE(std::isfinite(onset)) << "tone " << i << " not found";
        latency.push_back(r.drift_corrected_time_of(onset) - starts[i]);
    }
    std::vector<double> sorted = latency;
    std::sort(sorted.begin(), sorted.end());
    const double typical = sorted[tones / 2];
    std::vector<double> error, spacing_error;
    for (int i = 0; i < tones; ++i) {
        error.push_back(latency[i] - typical);
        if (i > 0) spacing_error.push_back(latency[i] - latency[i - 1]);
    }
    std::printf("%d tones: latency %.2f ms (median, as the monitor hands frames over; %.2f to %.2f); "
                "error from it p50 %.3f, p95 %.3f, max %.3f ms; spacing error p50 %.3f, p95 %.3f, max %.3f ms\n",
                tones, typical * 1000, sorted.front() * 1000, sorted.back() * 1000,
                quantile_of_magnitudes(error, 0.5) * 1000, quantile_of_magnitudes(error, 0.95) * 1000,
                quantile_of_magnitudes(error, 1.0) * 1000, quantile_of_magnitudes(spacing_error, 0.5) * 1000,
                quantile_of_magnitudes(spacing_error, 0.95) * 1000, quantile_of_magnitudes(spacing_error, 1.0) * 1000);
    // About 0.3 ms at the 95th percentile and 0.5 ms at most on the
    // development machine; loose enough for a busy CI machine.
    EXPECT_LE(quantile_of_magnitudes(error, 0.95), 0.001 * timing_slack);
    EXPECT_LE(quantile_of_magnitudes(error, 1.0), 0.003 * timing_slack);
}
