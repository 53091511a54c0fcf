// The scheduler through PortAudio into the sound server's null sink: tones
// enqueued for wall-clock times, a host ticking about every millisecond.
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

TEST(scheduled_playback, tones_start_on_schedule_and_a_late_one_ends_on_time) {
    struct scheduled {
        double delay, seconds;
        float hz;
    };
    // Three whole tones 0.4 s apart, after a one-second tone whose start
    // was missed by half a second.
    const scheduled schedule[] = {{-0.5, 1.0, 330}, {0.7, 0.3, 440}, {1.1, 0.3, 554.37f}, {1.5, 0.3, 659.26f}};
    init_player_once();
    SY_queue *q = SY_get_queue();
    const auto play_and_check = [&] {
        recorder rec;
        const double now = SY_seconds_since_epoch();
        std::vector<pa_tone_callback_data *> records;
        for (const scheduled &s : schedule) {
            records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, s.seconds, s.hz, now + s.delay));
        }
        tick_until_empty(q);
        EXPECT_EQ(q->sounds, nullptr);
        for (pa_tone_callback_data *record : records) SY_release_tone(record);
        const recording r = rec.stop();
        expect_no_dropout(r.left);
        const std::vector<burst> bursts = find_bursts(r.left);
        EXPECT_EQ(channel_difference(r), 0.0f);
        ASSERT_EQ(bursts.size(), std::size(schedule));

        const burst &late = bursts[0];
        EXPECT_NEAR(frequency(r.left, late.onset, late.end - 0.05 * record_rate), schedule[0].hz, schedule[0].hz * 0.01);
        // It starts mid-tone at full amplitude, and fades out whole.
        EXPECT_GT(amplitude_at(r.left, late.onset + 0.005 * record_rate), 0.95f);
        expect_fade_out(r.left, late, schedule[0].hz);

        for (std::size_t i = 1; i < std::size(schedule); ++i) {
            SCOPED_TRACE(i);
            expect_whole_tone(r.left, bursts[i], schedule[i].seconds, schedule[i].hz);
        }
        // Against the whole tones' onsets, every edge is where the schedule
        // puts it: within 2 ms, or about 6 ms when the sound server reports
        // an underrun while streams overlap.
        const auto seconds_after_first = [&bursts](std::size_t frame) {
            return (static_cast<double>(frame) - static_cast<double>(bursts[1].onset)) / record_rate;
        };
        const double late_error = seconds_after_first(late.end) - (schedule[0].delay + 1.0 - schedule[1].delay);
        const double heard_after = r.time_of(bursts[1].onset) - (now + schedule[1].delay);
        when([&] {
            // The late tone plays the half second left of it.
            EXPECT_NEAR(late.length() / record_rate, 0.5, 0.005 * timing_slack);
            EXPECT_NEAR(late_error, 0, 0.008 * timing_slack);
            for (std::size_t i = 2; i < std::size(schedule); ++i) {
                EXPECT_NEAR(seconds_after_first(bursts[i].onset), schedule[i].delay - schedule[1].delay,
                            0.008 * timing_slack);
            }
            EXPECT_GT(heard_after, 0.0);
            EXPECT_LT(heard_after, 0.2);
        });
        std::printf("late tone %.2f ms long, ends %+.2f ms off; onsets %+.2f, %+.2f ms off 0.4 s steps; "
                    "first heard %.1f ms after its start time\n",
                    late.length() / record_rate * 1000, late_error * 1000,
                    (seconds_after_first(bursts[2].onset) - 0.4) * 1000,
                    (seconds_after_first(bursts[3].onset) - 0.8) * 1000, heard_after * 1000);
    };
    judge_take(play_and_check);
}

TEST(scheduled_playback, many_overlapping_tones_retire_and_give_everything_back) {
    // With at most 160 ms each, 8 sound at once. Each stream also plays
    // some 0.3 s of silence around its tone, so this rate keeps well within
    // the 32 streams the library opens at most.
    constexpr double spacing = 0.02;
    init_player_once();
    SY_queue *q = SY_get_queue();
    int most_threads = 0, most_descriptors = 0;
    double longest_tick = 0;

    // Enqueues count tones of 40 to 160 ms from 0.3 s on and ticks until the
    // queue is empty, giving each record back once played. Returns how many
    // were given back and when the schedule ends.
    const auto play = [&](int count, double &first, double &last_end) {
        first = SY_seconds_since_epoch() + 0.3;
        last_end = 0;
        std::vector<pa_tone_callback_data *> playing;
        for (int i = 0; i < count; ++i) {
            const double start = first + i * spacing;
            const double seconds = 0.04 + 0.12 * ((i * 37) % 41) / 40.0;
            last_end = std::max(last_end, start + seconds);
            playing.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, static_cast<float>(seconds),
                                              300.0f + (i * 53) % 600, start));
        }
        int released = 0;
        do {
            const double before = SY_seconds_since_epoch();
            SY_tick();
            longest_tick = std::max(longest_tick, SY_seconds_since_epoch() - before);
            // Freed by the library when it retires.
            std::erase_if(playing, [&released](pa_tone_callback_data *record) {
                if (rendered_frames(*record) < record->sample_count) return false;
                SY_release_tone(record);
                ++released;
                return true;
            });
            most_threads = std::max(most_threads, thread_count());
            most_descriptors = std::max(most_descriptors, open_descriptors());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (q->is_empty == 0);
        for (pa_tone_callback_data *record : playing) SY_release_tone(record);
        return released;
    };

    // The first streams of a process set up PortAudio's and the sound
    // server's client for good, so count from after a first round.
    double first = 0, last_end = 0;
    EXPECT_EQ(play(100, first, last_end), 100);
    const int descriptors = open_descriptors();
    const int threads = thread_count();
    const std::size_t heap = heap_in_use();
    const std::ptrdiff_t cpp_heap = cpp_heap_in_use();
    const long cpp_heap_calls_off_thread = cpp_heap_calls_off_the_test_thread();

    constexpr int tones = 500;
    const auto play_and_check = [&] {
        recorder rec;
        EXPECT_EQ(play(tones, first, last_end), tones);
        EXPECT_EQ(q->sounds, nullptr);
        EXPECT_EQ(open_descriptors(), descriptors);
        EXPECT_EQ(thread_count(), threads);
        // The library keeps nothing of a tone it gave back (a leaked record
        // alone is over 100 bytes); the sound server's client keeps a few
        // small blocks per round.
        const long cpp_heap_growth = static_cast<long>(cpp_heap_in_use() - cpp_heap);
        EXPECT_LT(cpp_heap_growth, 16 * 1024);
        const long heap_growth = static_cast<long>(heap_in_use()) - static_cast<long>(heap);
        if (process_memory_judged()) {
            EXPECT_LT(heap_growth, 64 * 1024);
        } else {
            not_judged_because("the process's heap (%+ld bytes): the plugin's client keeps memory of its own",
                               heap_growth);
        }
        const recording r = rec.stop();
        // Every tone fades out: none is cut off.
        expect_no_dropout(r.left);

        // The round overlaps into one sound as long as its schedule, within a
        // loose bound: the monitor hands over more frames than elapse while
        // streams come and go (some 20 ms more over these 500 tones, where
        // 100 tones start and end within 4 ms of their times), and with this
        // many streams the sound server's underruns shift single tones by
        // several milliseconds. A host thread slowed by a sanitizer leaves
        // gaps between late tones.
        const std::vector<burst> bursts = find_bursts(r.left);
        for (std::size_t i = 1; i < bursts.size(); ++i) {
            std::printf("gap of %.1f ms at %.3f s\n", (bursts[i].onset - bursts[i - 1].end) / record_rate * 1000,
                        (bursts[i].onset - bursts[0].onset) / record_rate);
        }
        ASSERT_FALSE(bursts.empty()) << "nothing heard";
        const double span = (bursts.back().end - bursts.front().onset) / record_rate;
        when([&] {
            EXPECT_EQ(bursts.size(), 1u);
            EXPECT_NEAR(span, last_end - first, 0.04 * timing_slack);
        });
        std::printf("%d tones over %.4f s (scheduled %.4f s); threads %d, at most %d; descriptors %d, at most %d; "
                    "heap %+ld bytes (through operator new %+ld); longest tick %.1f ms\n",
                    tones, span, last_end - first, threads, most_threads, descriptors, most_descriptors, heap_growth,
                    cpp_heap_growth, longest_tick * 1000);
    };
    judge_take(play_and_check);
    EXPECT_EQ(cpp_heap_calls_off_the_test_thread(), cpp_heap_calls_off_thread)
        << "the audio callbacks allocate nothing";
}
