// More tones due at once than the sound server serves streams: one stream
// per tone plays 32 on time, the rest start as streams free up, late by the
// frames they missed; the shared stream plays all of them on time. Every
// tone ends on time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

constexpr float amplitude = 0.02f;   // 48 together stay below full scale

float quiet_sine(float time, float hz) { return amplitude * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

}  // namespace

TEST(burst, tones_beyond_the_stream_limit_start_late_and_end_on_time) {
    constexpr int tones = 48;
    const int served = shared_output() ? tones : 32;
    init_player_once();
    SY_queue *q = SY_get_queue();
    // The queue starts tones in the order enqueued: the first 32 get the
    // streams; they end one after another, freeing streams for the last 16.
    std::vector<float> pitches;
    std::vector<double> lengths;
    for (int i = 0; i < tones; ++i) {
        pitches.push_back(300.0f + 200.0f * static_cast<float>(i));
        lengths.push_back(i < served ? 0.3 + 0.02 * i : 1.5);
    }
    // Where the ticks spend longer than the notice opening the streams
    // (PulseAudio's plugin to PipeWire's pulse server: 32 opens at 40-77 ms
    // each), the last of the 32 cannot start on time; a miss there is
    // printed, not failed.
    constexpr double notice = 0.5;
    std::string not_judged;
    // Plays the burst and checks what was heard.
    const auto play_and_check = [&] {
        not_judged.clear();
        recorder rec;
        const double start = SY_seconds_since_epoch() + notice;
        std::vector<pa_tone_callback_data *> records;
        for (int i = 0; i < tones; ++i) {
            records.push_back(SY_enqueue_tone(quiet_sine, 44100, static_cast<float>(lengths[i]), pitches[i], start));
        }
        const double give_up = start + 10;
        double ticking = 0;   // in the ticks until the first tones are heard
        do {
            const double before = SY_seconds_since_epoch();
            SY_tick();
            if (before < start + 0.1) ticking += SY_seconds_since_epoch() - before;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (q->is_empty == 0 && SY_seconds_since_epoch() < give_up);
        EXPECT_TRUE(q->is_empty == 1 && q->sounds == nullptr) << "the queue did not empty within 10 s";
        for (pa_tone_callback_data *record : records) {
            EXPECT_EQ(rendered_frames(*record), record->sample_count);
            SY_release_tone(record);
        }
        const recording r = rec.stop();
        if (sanitized) return;   // a sanitizer's slowed threads miss the schedule: only its reports count there

        // The tones served at once start together, after the start time.
        std::vector<double> onset_latency;
        for (int i = 0; i < served; ++i) {
            const double onset = fade_edge(r.left, pitches[i], r.frame_at(start - 0.05), r.frame_at(start + 0.3), true);
            if (!std::isfinite(onset) && ticking > notice) {
                not_judged = not_judged_because(
                    "the ticks spent %.0f ms opening the burst's streams, longer than its %.0f ms of notice, and "
                    "%.0f Hz did not start on time",
                    ticking * 1000, notice * 1000, pitches[i]);
                return;
            }
            ASSERT_TRUE(std::isfinite(onset)) << pitches[i] << " Hz did not start on time";
            onset_latency.push_back(r.drift_corrected_time_of(onset) - start);
        }
        std::sort(onset_latency.begin(), onset_latency.end());
        const double latency = onset_latency[served / 2];
        const double first_end = start + latency + lengths[0];
        double worst_end = 0, earliest_late = 1e300, latest_late = 0;
        for (int i = 0; i < tones; ++i) {
            SCOPED_TRACE(pitches[i]);
            const double due_end = start + latency + lengths[i];
            const double end = fade_edge(r.left, pitches[i], r.frame_at(due_end - 0.05), r.frame_at(due_end + 0.05), false);
            ASSERT_TRUE(std::isfinite(end)) << "no fade-out near where the tone should end";
            worst_end = std::max(worst_end, std::fabs(r.drift_corrected_time_of(end) - due_end));
            if (i < served) continue;
            // Silent while the first 32 hold every stream; sounding at full
            // amplitude from some time after the first of them ended.
            EXPECT_LT(envelope_at(r.left, pitches[i], r.frame_at(first_end - 0.01)), amplitude * 0.1);
            EXPECT_NEAR(envelope_at(r.left, pitches[i], r.frame_at(due_end - 0.1)), amplitude, amplitude * 0.05);
            double frame = r.frame_at(first_end - 0.01);
            while (envelope_at(r.left, pitches[i], frame) < amplitude / 2 && frame < r.frame_at(due_end)) frame += 44;
            earliest_late = std::min(earliest_late, r.time_of(frame) - start - latency);
            latest_late = std::max(latest_late, r.time_of(frame) - start - latency);
        }
        EXPECT_LT(onset_latency.back() - onset_latency.front(), 0.005);
        EXPECT_LT(worst_end, 0.005);
        std::printf("%s: %d tones due at once: %d on time (onsets within %.3f ms)", shared_output() ? "shared" : "per-tone",
                    tones, served, (onset_latency.back() - onset_latency.front()) * 1000);
        if (served < tones) {
            std::printf(", the other %d started %.0f to %.0f ms late", tones - served, earliest_late * 1000,
                        latest_late * 1000);
        }
        std::printf("; every end within %.3f ms of its time\n", worst_end * 1000);
    };
    check_once_more_if_missed(play_and_check);
    if (!not_judged.empty()) GTEST_SKIP() << not_judged;
}
