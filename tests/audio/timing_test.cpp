// When scheduled tones reach the sound server: every tone's first frame
// should arrive the same fixed latency after its start time, with a host
// ticking about every millisecond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "fixture.h"

using namespace sytone::test;

namespace {

// About 0.3 ms at the 95th percentile and 0.5 ms at most on the development
// machine; loose enough for a busy CI machine.
const double p95_bound = 0.001 * timing_slack;
const double max_bound = 0.003 * timing_slack;

// Plays 50 tones one at a time and checks each onset against the typical
// latency.
void play_and_check() {
    constexpr int tones = 50;
    constexpr double seconds = 0.12;
    recorder rec;
    const tone_row row = play_tone_row(tones, seconds);
    const recording r = rec.stop();
    const std::vector<double> &starts = row.starts;
    const std::vector<float> &pitches = row.pitches;

    // Each tone heard whole, within half a second of its start time (the
    // same pitch comes again 0.75 s later).
    expect_no_dropout(r.left);
    std::vector<double> latency;
    for (int i = 0; i < tones; ++i) {
        SCOPED_TRACE(testing::Message() << "tone " << i);
        const double onset = fade_edge(r.left, pitches[i], r.frame_at(starts[i] - 0.05), r.frame_at(starts[i] + 0.5), true);
        ASSERT_TRUE(std::isfinite(onset)) << "tone " << i << " not heard";
        expect_heard_whole(r.left, pitches[i], onset, seconds, 1.0);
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
    const double error_p95 = quantile_of_magnitudes(error, 0.95), error_max = quantile_of_magnitudes(error, 1.0);
    std::printf("%d tones: latency %.2f ms (median, as the monitor hands frames over; %.2f to %.2f); "
                "error from it p50 %.3f, p95 %.3f, max %.3f ms; spacing error p50 %.3f, p95 %.3f, max %.3f ms\n",
                tones, typical * 1000, sorted.front() * 1000, sorted.back() * 1000,
                quantile_of_magnitudes(error, 0.5) * 1000, error_p95 * 1000, error_max * 1000,
                quantile_of_magnitudes(spacing_error, 0.5) * 1000, quantile_of_magnitudes(spacing_error, 0.95) * 1000,
                quantile_of_magnitudes(spacing_error, 1.0) * 1000);
    // The same figures for bench/run to read.
    std::printf("figures: onsets tones=%d error_p95=%.3f error_max=%.3f\n", tones, error_p95 * 1000, error_max * 1000);
    when([&] {
        EXPECT_LE(error_p95, p95_bound);
        EXPECT_LE(error_max, max_bound);
    });
}

}  // namespace

TEST(timing, tones_reach_the_output_a_fixed_latency_after_their_start_times) {
    init_player_once();
    judge_take(play_and_check);
}
