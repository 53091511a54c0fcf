// A sound server whose streams are slow to open (PipeWire's took 26-85 ms
// each here): opening streams ahead must not hold back the tones that start
// around the opens.
// (stream_pool_test's OpensAndClosesOnlyWhereTheirCostFits plays the same
// melody over the fake output, whose opens take as long, to the frame.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "fixture.h"

using namespace sytone::test;

// Every stream takes 40 ms longer to open than this server needs.
extern "C" PaError Pa_OpenStream(PaStream **stream, const PaStreamParameters *input,
                                 const PaStreamParameters *output, double rate, unsigned long frames,
                                 PaStreamFlags flags, PaStreamCallback *callback, void *user_data) {
    using open_function = PaError (*)(PaStream **, const PaStreamParameters *, const PaStreamParameters *, double,
                                      unsigned long, PaStreamFlags, PaStreamCallback *, void *);
    static const auto real_open = reinterpret_cast<open_function>(dlsym(RTLD_NEXT, "Pa_OpenStream"));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return real_open(stream, input, output, rate, frames, flags, callback, user_data);
}

TEST(slow_opens, tones_start_on_time_around_streams_opened_ahead) {
    init_player_once();
    judge_take([] {
        // A melody: each tone's stream is opened in the gaps, while the one
        // before plays. Too far apart for a stream to be reused, so every
        // tone needs an open.
        constexpr int tones = 16;
        constexpr double seconds = 0.12;
        recorder rec;
        const tone_row row = play_tone_row(tones, seconds);
        const recording r = rec.stop();
        const std::vector<double> &starts = row.starts;
        const std::vector<float> &pitches = row.pitches;

        expect_no_dropout(r.left);
        std::vector<double> latency, length;
        for (int i = 0; i < tones; ++i) {
            SCOPED_TRACE(testing::Message() << "tone " << i);
            const double from = r.frame_at(starts[i] - 0.05), to = r.frame_at(starts[i] + 0.5);
            const double onset = fade_edge(r.left, pitches[i], from, to, true);
            const double end = fade_edge(r.left, pitches[i], onset, to, false);
            ASSERT_TRUE(std::isfinite(onset) && std::isfinite(end)) << "tone " << i << " not heard";
            expect_heard_whole(r.left, pitches[i], onset, seconds, 1.0);
            latency.push_back(r.drift_corrected_time_of(onset) - starts[i]);
            length.push_back((end - onset) / record_rate);
        }
        std::vector<double> sorted = latency;
        std::sort(sorted.begin(), sorted.end());
        const double typical = sorted[tones / 2];
        std::vector<double> error;
        for (double l : latency) error.push_back(l - typical);
        const auto [shortest, longest] = std::minmax_element(length.begin(), length.end());
        std::printf("%d tones, 40 ms per open: latency %.2f ms; error from it max %.3f ms; lengths %.1f to %.1f ms\n",
                    tones, typical * 1000, quantile_of_magnitudes(error, 1.0) * 1000, *shortest * 1000,
                    *longest * 1000);
        // A tone held back by an open starts that much late, its first
        // frames skipped: it is heard late and short.
        when([&] {
            EXPECT_LE(quantile_of_magnitudes(error, 1.0), 0.003 * timing_slack);
            EXPECT_NEAR(*shortest, seconds, 0.002 * timing_slack);
            EXPECT_NEAR(*longest, seconds, 0.002 * timing_slack);
        });
    });
}
