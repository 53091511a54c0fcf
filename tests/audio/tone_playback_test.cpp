// SY_play_tone through PortAudio into the sound server's null sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "SY_functions.h"
#include "fixture.h"
#include "reference_waves.h"

using namespace sytone::test;

namespace {

pa_tone_callback_data sine_tone(float seconds, float hz) {
    return reference::hand_built_record(SY_sine_wave_generator, 44100, seconds, hz);
}

// Plays the tone and ticks (which closes finished streams) until the
// callback has rendered all of it, then linger seconds more.
void play_out(pa_tone_callback_data &tone, double linger) {
    SY_play_tone(&tone);
    while (rendered_frames(tone) < tone.sample_count) tick_for(0.001);
    tick_for(linger);
}

}  // namespace

TEST(tone_playback, one_tone_is_heard_whole_in_both_channels) {
    init_player_once();
    judge_take([] {
        recorder rec;
        pa_tone_callback_data tone = sine_tone(0.3, 440);
        const double played_at = SY_seconds_since_epoch();
        play_out(tone, 0.3);
        const recording r = rec.stop();

        const std::vector<burst> bursts = find_bursts(r.left);
        ASSERT_EQ(bursts.size(), 1u);
        expect_whole_tone(r.left, bursts[0], 0.3, 440);
        EXPECT_EQ(channel_difference(r), 0.0f);
        // Due when played, meant to sound 100 ms later; the monitor hands frames
        // over a little ahead of that.
        const double heard_after = r.time_of(bursts[0].onset) - played_at;
        when([&] {
            EXPECT_GT(heard_after, 0.0);
            EXPECT_LT(heard_after, 0.25);
        });
        std::printf("tone: %.2f ms long, heard %.1f ms after SY_play_tone\n", bursts[0].length() / record_rate * 1000,
                    heard_after * 1000);
    });
}

TEST(tone_playback, tones_one_after_another_give_back_their_streams) {
    constexpr int tones = 200;
    constexpr double seconds = 0.03;
    init_player_once();
    judge_take([&] {
        recorder rec;
        // The first stream of a process sets up PortAudio's and the server's
        // client for good; count from after it.
        pa_tone_callback_data first = sine_tone(seconds, 440);
        const double first_played = SY_seconds_since_epoch();
        play_out(first, 0.3);
        const int descriptors = open_descriptors();
        const int threads = thread_count();
        int most_threads = threads;

        // A stream reads its record until it closes, after the tone is over.
        std::vector<pa_tone_callback_data> records(tones, sine_tone(seconds, 440));
        std::vector<double> played_at{first_played};
        for (int i = 1; i < tones; ++i) {
            played_at.push_back(SY_seconds_since_epoch());
            // The callback renders well ahead of the output: wait until the
            // tone has sounded, so that the next one is heard apart from it.
            play_out(records[i], 0.06);
            most_threads = std::max(most_threads, thread_count());
        }
        tick_for(0.3);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(thread_count(), threads);

        const recording r = rec.stop();
        expect_no_dropout(r.left);
        // Each tone is the sound that begins between its call and the next
        // (a call waits until the tone before has been rendered, which is
        // before it sounds): one tone lost and another heard in two pieces
        // do not make up the count.
        std::vector<std::vector<burst>> heard(tones);
        for (const burst &b : find_bursts(r.left)) {
            const auto next = std::upper_bound(played_at.begin(), played_at.end(), r.time_of(b.onset));
            if (next == played_at.begin()) {
                ADD_FAILURE() << "a sound " << b.onset / record_rate << " s into the recording, before the first call";
                continue;
            }
            heard[next - played_at.begin() - 1].push_back(b);
        }
        int heard_once = 0;
        for (int i = 0; i < tones; ++i) {
            EXPECT_EQ(heard[i].size(), 1u) << "tone " << i << " of " << tones << ", played "
                                           << played_at[i] - played_at[0] << " s after the first, heard in "
                                           << heard[i].size() << " pieces";
            heard_once += heard[i].size() == 1 ? 1 : 0;
        }
        ASSERT_EQ(heard_once, tones);
        double shortest = 1, longest = 0, earliest = 1, latest = 0;
        for (int i = 0; i < tones; ++i) {
            const double length = heard[i][0].length() / record_rate;
            const double heard_after = r.time_of(heard[i][0].onset) - played_at[i];
            shortest = std::min(shortest, length);
            longest = std::max(longest, length);
            earliest = std::min(earliest, heard_after);
            latest = std::max(latest, heard_after);
        }
        // The fades of a 30 ms tone meet in its middle; each end stays below the
        // threshold for about a millisecond.
        EXPECT_GT(shortest, seconds - 0.003);
        EXPECT_LE(longest, seconds);
        // Every stream's lead puts its tone the same time after SY_play_tone.
        when([&] { EXPECT_LT(latest - earliest, 0.01); });
        std::printf("%d tones: %.2f to %.2f ms long, heard %.1f to %.1f ms after SY_play_tone; "
                    "threads %d (at most %d), descriptors %d\n",
                    tones, shortest * 1000, longest * 1000, earliest * 1000, latest * 1000, threads, most_threads,
                    descriptors);
    });
}
