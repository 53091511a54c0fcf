// A long run of the scheduler through the private sound server: thousands of
// tones of mixed lengths, up to 16 sounding at once, some late, some due at
// the next tick, some far in the future and withdrawn with SY_release_tone.
// Every tone retires, and the process gives back what it took: resident
// memory, heap, descriptors and threads end where they stood after a
// warm-up, the library's own heap too, and its audio callbacks allocate
// nothing.
//   soak_test [--tones=N] [gtest options]      (default 400)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

int tone_total = 400;

constexpr std::size_t most_at_once = 16;

// Under a sanitizer, freed memory is held back (ASan's quarantine) and
// shadow memory is mapped as it is touched: resident size says nothing
// about leaks there, LeakSanitizer does.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool resident_size_counts = false;
#else
constexpr bool resident_size_counts = true;
#endif
constexpr double rate = 44100;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

struct usage {
    long rss_kib;
    int descriptors, threads;
    std::size_t heap;
    std::ptrdiff_t cpp_heap;
    long cpp_heap_calls_off_thread;
};

usage measure() {
    return {resident_kib(), open_descriptors(), thread_count(), heap_in_use(), cpp_heap_in_use(),
            cpp_heap_calls_off_the_test_thread()};
}

struct counts {
    int on_time = 0;       // due within 50 ms of being queued
    int late = 0;          // start time in the past, part of the tone left
    int too_late = 0;      // start time so far past that nothing is left
    int next_tick = 0;     // negative start time
    int withdrawn = 0;     // far in the future, released before it started
    int played = 0;        // rendered to the end and given back
    int stuck = 0;         // never rendered to the end
    double longest_tick = 0;
};

// Queues tones in a mix, ticks about every millisecond and gives each
// record back once its tone is over (or withdrawn), until all of them have
// retired and the queue is empty.
counts run(int tones, std::mt19937 &random) {
    std::uniform_real_distribution<double> unit(0, 1);
    SY_queue *q = SY_get_queue();
    counts c;
    struct tone {
        pa_tone_callback_data *record;
        double give_up;   // the tone should be over long before
    };
    std::vector<tone> playing;
    struct waiting {
        pa_tone_callback_data *record;
        int ticks_left;
    };
    std::vector<waiting> withdrawing;
    int queued = 0;
    do {
        const double tick_start = SY_seconds_since_epoch();
        SY_tick();
        const double now = SY_seconds_since_epoch();
        c.longest_tick = std::max(c.longest_tick, now - tick_start);

        while (playing.size() < most_at_once && queued < tones) {
            ++queued;
            // 5 ms to 0.5 s, evenly on a log scale.
            const double seconds = 0.005 * std::pow(100.0, unit(random));
            const float hz = static_cast<float>(200 + 800 * unit(random));
            const double kind = unit(random);
            if (kind < 0.1) {
                const double start = now + 1000 + 1000 * unit(random);
                withdrawing.push_back({SY_enqueue_tone(SY_sine_wave_generator, rate, static_cast<float>(seconds), hz, start),
                                       static_cast<int>(unit(random) * 50)});
                continue;
            }
            double start = now + 0.05 * unit(random);
            if (kind < 0.25) {
                // Up to 1.2 tone lengths late: some with nothing left to play.
                const double lateness = 1.2 * seconds * unit(random);
                start = now - lateness;
                ++(lateness >= seconds ? c.too_late : c.late);
            } else if (kind < 0.3) {
                start = -1;
                ++c.next_tick;
            } else {
                ++c.on_time;
            }
            pa_tone_callback_data *record =
                SY_enqueue_tone(SY_sine_wave_generator, rate, static_cast<float>(seconds), hz, start);
            EXPECT_NE(record, nullptr);
            if (record != nullptr) playing.push_back({record, now + seconds + 10});
        }

        std::erase_if(playing, [&](const tone &t) {
            const bool over = rendered_frames(*t.record) >= t.record->sample_count;
            if (!over && now < t.give_up) return false;
            ++(over ? c.played : c.stuck);
            SY_release_tone(t.record);   // freed by the library once it retires
            return true;
        });
        std::erase_if(withdrawing, [&](waiting &w) {
            if (w.ticks_left-- > 0) return false;
            EXPECT_EQ(rendered_frames(*w.record), 0u);
            SY_release_tone(w.record);
            ++c.withdrawn;
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (queued < tones || !playing.empty() || !withdrawing.empty() || q->is_empty == 0);
    EXPECT_EQ(q->sounds, nullptr);
    return c;
}

}  // namespace

TEST(soak, thousands_of_tones_retire_and_the_process_gives_back_what_it_took) {
    init_player_once();
    std::mt19937 random(20240601);
    // PortAudio and the sound server's client allocate for good with their
    // first streams.
    run(200, random);
    const usage before = measure();
    const double began = SY_seconds_since_epoch();
    const counts c = run(tone_total, random);
    const double wall = SY_seconds_since_epoch() - began;
    const usage after = measure();

    EXPECT_EQ(c.stuck, 0);
    EXPECT_EQ(c.played + c.withdrawn, tone_total);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    const long cpp_heap_growth = static_cast<long>(after.cpp_heap - before.cpp_heap);
    EXPECT_LT(cpp_heap_growth, 16 * 1024);
    EXPECT_EQ(after.cpp_heap_calls_off_thread, before.cpp_heap_calls_off_thread)
        << "the audio callbacks allocate nothing";
    const long rss_growth = after.rss_kib - before.rss_kib;
    const long heap_growth = static_cast<long>(after.heap) - static_cast<long>(before.heap);
    // The resident size on every route: on PipeWire's own, where the
    // plugin's blocks would otherwise stay resident, the library holds
    // malloc's mmap threshold (without it: +15 MiB over 400 tones, +33 MiB
    // over 10,000).
    if (resident_size_counts) {
        EXPECT_LT(rss_growth, 2048);
    }
    if (process_memory_judged()) {
        EXPECT_LT(heap_growth, 256 * 1024);
    } else {
        not_judged_because("the process's heap (%+ld bytes): the plugin's client keeps memory of its own",
                           heap_growth);
    }

    std::printf("%d tones in %.1f s: %d played (%d on time, %d late, %d with nothing left, %d at the next tick), "
                "%d withdrawn, %d stuck; longest tick %.1f ms\n",
                tone_total, wall, c.played, c.on_time, c.late, c.too_late, c.next_tick, c.withdrawn, c.stuck,
                c.longest_tick * 1000);
    std::printf("RSS %ld -> %ld KiB (%+ld), descriptors %d -> %d, threads %d -> %d, heap %zu -> %zu bytes (%+ld), "
                "through operator new %+ld\n",
                before.rss_kib, after.rss_kib, rss_growth, before.descriptors, after.descriptors, before.threads,
                after.threads, before.heap, after.heap, heap_growth, cpp_heap_growth);

    // The library still plays a whole tone afterwards (a recording: once
    // more if missed, as every recorded check).
    judge_take(expect_a_queued_tone_heard_whole);
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--tones=", 8) == 0) {
            tone_total = std::atoi(argv[i] + 8);
        } else {
            std::fprintf(stderr, "usage: %s [--tones=N] [gtest options]\n", argv[0]);
            return 2;
        }
    }
    if (tone_total <= 0) {
        std::fprintf(stderr, "soak_test: --tones needs a positive count\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
