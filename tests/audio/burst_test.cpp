// More tones due at once than the sound server serves streams: one stream
// per tone plays 32 on time, the rest start as streams free up, late by the
// frames they missed; the shared stream plays all of them on time. Every
// tone ends on time.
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
    // A late tone starts at full amplitude, with a click that spreads over
    // its neighbours' frequencies (up to a fifth of a tone 200 Hz away, in
    // the 10 ms window that judges the served tones whole): the late tones
    // lie 1200 Hz and more above the served ones, where it is 2.5%.
    std::vector<float> pitches;
    std::vector<double> lengths;
    for (int i = 0; i < tones; ++i) {
        pitches.push_back(300.0f + 200.0f * static_cast<float>(i) + (i < served ? 0.0f : 1000.0f));
        lengths.push_back(i < served ? 0.3 + 0.02 * i : 1.5);
    }
    constexpr double notice = 0.5;
    // Plays the burst and checks what was heard.
    const auto play_and_check = [&] {
        recorder rec;
        const double start = SY_seconds_since_epoch() + notice;
        std::vector<pa_tone_callback_data *> records;
        for (int i = 0; i < tones; ++i) {
            records.push_back(SY_enqueue_tone(quiet_sine, 44100, static_cast<float>(lengths[i]), pitches[i], start));
        }
        const double give_up = start + 10;
        do {
            SY_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (q->is_empty == 0 && SY_seconds_since_epoch() < give_up);
        EXPECT_TRUE(q->is_empty == 1 && q->sounds == nullptr) << "the queue did not empty within 10 s";
        for (pa_tone_callback_data *record : records) {
            EXPECT_EQ(rendered_frames(*record), record->sample_count);
            SY_release_tone(record);
        }
        const recording r = rec.stop();
        expect_no_dropout(r.left);

        // The tones served at once start together, after the start time,
        // and sound whole.
        std::vector<double> onset_latency;
        for (int i = 0; i < served; ++i) {
            SCOPED_TRACE(pitches[i]);
            const double onset = fade_edge(r.left, pitches[i], r.frame_at(start - 0.05), r.frame_at(start + 0.6), true);
            ASSERT_TRUE(std::isfinite(onset)) << pitches[i] << " Hz not heard";
            expect_heard_whole(r.left, pitches[i], onset, lengths[i], amplitude);
            onset_latency.push_back(r.drift_corrected_time_of(onset) - start);
        }
        std::sort(onset_latency.begin(), onset_latency.end());
        const double latency = onset_latency[served / 2];
        const double first_end = start + latency + lengths[0];
        double worst_end = 0, earliest_late = 1e300, latest_late = 0;
        for (int i = 0; i < tones; ++i) {
            SCOPED_TRACE(pitches[i]);
            const double due_end = start + latency + lengths[i];
            const double end = fade_edge(r.left, pitches[i], r.frame_at(due_end - 0.15), r.frame_at(due_end + 0.15), false);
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
        when([&] {
            EXPECT_LT(onset_latency.back() - onset_latency.front(), 0.005 * timing_slack);
            EXPECT_LT(worst_end, 0.005 * timing_slack);
        });
        std::printf("%s: %d tones due at once: %d on time (onsets within %.3f ms)", shared_output() ? "shared" : "per-tone",
                    tones, served, (onset_latency.back() - onset_latency.front()) * 1000);
        if (served < tones) {
            std::printf(", the other %d started %.0f to %.0f ms late", tones - served, earliest_late * 1000,
                        latest_late * 1000);
        }
        std::printf("; every end within %.3f ms of its time\n", worst_end * 1000);
    };
    judge_take(play_and_check);
}
