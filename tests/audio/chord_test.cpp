// Chords: tones due at the same wall-clock time reach the sound server
// together, whether their streams could be opened ahead or had to be opened
// in the tick that starts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

// Quiet enough that eight notes together stay below full scale.
float quiet_sine(float time, float hz) { return 0.1f * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

// Pitches at least 400 Hz apart, multiples of 100 Hz, so that each note's
// onset is found by its frequency alone.
const std::vector<float> triad = {400, 1500, 3600};
const std::vector<float> octet = {300, 700, 1100, 1600, 2100, 2700, 3300, 3900};

struct chord {
    double enqueue_at, start;
    const std::vector<float> *pitches;
};

}  // namespace

TEST(chords, notes_due_together_reach_the_output_together) {
    constexpr double seconds = 0.25;
    struct round {
        const char *name;
        double notice;   // how long before its start a chord is enqueued
    };
    // Long notice: every stream is opened ahead and has settled. Short
    // notice: most of an octet's streams are opened in the tick that starts
    // it.
    const round rounds[] = {{"enqueued 1 s ahead", 1.0}, {"enqueued 5 ms ahead", 0.005}};
    init_player_once();
    SY_queue *q = SY_get_queue();
    // Loose bounds: on a quiet machine the p95 figures run 0.2-0.5 ms for
    // chords enqueued ahead and 0.4-0.6 ms for the others, up to 0.9 ms
    // while other work loads it; the test prints them.
    static constexpr double p95_bound = 0.0015 * timing_slack, max_bound = 0.004 * timing_slack;
    // Through PipeWire's own plugin a new stream's first frame reaches the
    // output 65-130 ms after its open, so with one stream per tone a note
    // whose stream is opened at its chord's start often comes too late for
    // its first frames, which the library skips: the onset found in its cut
    // fade-in lies up to this far off (docs/TIMING.md, "Known limits").
    static constexpr double cut_fade_bound = 0.010 * timing_slack;
    // Plays eight chords with the round's notice and checks their onsets.
    const auto play_and_check = [&](const round &round) {
        recorder rec;
        const double first = SY_seconds_since_epoch() + std::max(0.3, round.notice);
        std::vector<chord> chords;
        for (int k = 0; k < 8; ++k) {
            const double start = first + k * 0.4 + ((k * 7919) % 1601) / 100000.0;
            chords.push_back({start - round.notice, start, k % 2 == 0 ? &triad : &octet});
        }
        std::vector<pa_tone_callback_data *> records;
        std::size_t next = 0;
        double longest_tick = 0;
        do {
            const double now = SY_seconds_since_epoch();
            for (; next < chords.size() && chords[next].enqueue_at <= now; ++next) {
                for (float hz : *chords[next].pitches) {
                    records.push_back(SY_enqueue_tone(quiet_sine, 44100, seconds, hz, chords[next].start));
                }
            }
            SY_tick();
            longest_tick = std::max(longest_tick, SY_seconds_since_epoch() - now);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (next < chords.size() || q->is_empty == 0);
        for (pa_tone_callback_data *record : records) SY_release_tone(record);
        const recording r = rec.stop();

        // Every note heard whole near its chord's start (the next chord, of
        // other pitches, comes 0.4 s later).
        expect_no_dropout(r.left);
        std::vector<double> latency, spread;
        for (const chord &c : chords) {
            std::vector<double> notes;
            for (float hz : *c.pitches) {
                SCOPED_TRACE(testing::Message() << hz << " Hz of the chord at " << c.start - first << " s");
                const double onset =
                    fade_edge(r.left, hz, r.frame_at(c.start - 0.05), r.frame_at(c.start + 0.35), true);
                ASSERT_TRUE(std::isfinite(onset)) << "not heard";
                expect_heard_whole(r.left, hz, onset, seconds, 0.1);
                notes.push_back(r.drift_corrected_time_of(onset) - c.start);
            }
            const double earliest = *std::min_element(notes.begin(), notes.end());
            for (double note : notes) spread.push_back(note - earliest);
            latency.insert(latency.end(), notes.begin(), notes.end());
        }
        std::vector<double> sorted = latency;
        std::sort(sorted.begin(), sorted.end());
        const double typical = sorted[sorted.size() / 2];
        std::vector<double> error;
        for (double l : latency) error.push_back(l - typical);
        const double spread_p95 = quantile_of_magnitudes(spread, 0.95), spread_max = quantile_of_magnitudes(spread, 1.0);
        const double error_p95 = quantile_of_magnitudes(error, 0.95), error_max = quantile_of_magnitudes(error, 1.0);
        std::printf("%s: %zu notes, latency %.2f ms; note after its chord's first p95 %.3f, max %.3f ms; "
                    "error from the latency p95 %.3f, max %.3f ms; longest tick %.1f ms\n",
                    round.name, latency.size(), typical * 1000, spread_p95 * 1000, spread_max * 1000,
                    error_p95 * 1000, error_max * 1000, longest_tick * 1000);
        // The same figures for bench/run to read.
        std::printf("figures: chords notice=%g spread_p95=%.3f spread_max=%.3f error_p95=%.3f error_max=%.3f\n",
                    round.notice, spread_p95 * 1000, spread_max * 1000, error_p95 * 1000, error_max * 1000);
        const bool cut_fade_ins = round.notice < 0.1 && through_pipewire_plugin() && !shared_output();
        const double p95 = cut_fade_ins ? cut_fade_bound : p95_bound, max = cut_fade_ins ? cut_fade_bound : max_bound;
        when([&] {
            EXPECT_LE(spread_p95, p95);
            EXPECT_LE(spread_max, max);
            EXPECT_LE(error_p95, p95);
            EXPECT_LE(error_max, max);
        });
    };
    for (const round &round : rounds) {
        SCOPED_TRACE(round.name);
        judge_take([&] { play_and_check(round); });
    }
}
