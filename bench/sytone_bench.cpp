// Benchmarks of the generators, the renderer (beside a plain evaluation of
// the same arithmetic), the shared mode's mixer and the scheduler's queue.
//
//   sytone_bench [benchmark flags] [--table=FILE]
//
// With --table, a Markdown table of the medians is written to FILE; the
// speed-ups in it come from this one run.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "mixer.h"
#include "reference_waves.h"

namespace {

// Times the tone generators, buffer rendering, the mixer and the scheduler's queue, and can turn
// the results into a Markdown table. main measures heap use per queued tone first, then runs the
// benchmarks that register_all named. Each benchmark leaves a per_iteration counter, by which the
// medians reporter divides the time of an iteration to get nanoseconds per item. write_table finds
// those figures again by rebuilding the registered names, so a name changed in one place must
// change in the other. The queue benchmarks share the process-wide queue and hand back the records
// they enqueue.
const auto &waves = reference::builtin_waves;

constexpr uint32_t rate = 44100;
constexpr float tone_seconds = 10.0f;
constexpr float fade_seconds = 0.05f;

// ---- Generators ----

void bm_generator(benchmark::State &state, SY_tone_generator generator) {
    constexpr int samples = 1024;
    uint32_t frame = rate;   // from one second in
    for (auto _ : state) {
        for (int i = 0; i < samples; ++i) {
            // The division is done in double and rounded to float once, so the time passed in
            // carries no error accumulated from frame to frame.
            benchmark::DoNotOptimize(generator(static_cast<float>(frame / double(rate)), 440.0f));
            ++frame;
        }
        // Checked once per batch of 1024, so the last batch may run slightly past nine seconds:
        // frame goes from 44100 to 397380 in 345 batches, then returns to one second.
        if (frame > 9 * rate) frame = rate;
    }
    state.counters["per_iteration"] = samples;
}

// ---- Rendering ----

// Where each buffer starts: the middle of the tone, or its two fades.
std::vector<uint32_t> buffer_starts(bool fades, unsigned long frames) {
    // Only whole buffers inside the chosen region are listed. A fade is 0.05 * 44100 = 2205
    // frames, so 512-frame buffers start at 0, 512, 1024 and 1536, and four more start from 441000
    // - 2205 = 438795. A buffer longer than 2205 frames would leave the fades list empty.
    std::vector<uint32_t> starts;
    const uint32_t fade_frames = static_cast<uint32_t>(fade_seconds * rate);
    const uint32_t count = static_cast<uint32_t>(tone_seconds * rate);
    if (fades) {
        for (uint32_t s = 0; s + frames <= fade_frames; s += frames) starts.push_back(s);
        for (uint32_t s = count - fade_frames; s + frames <= count; s += frames) starts.push_back(s);
    } else {
        for (uint32_t s = rate; s + frames <= 9 * rate; s += frames) starts.push_back(s);
    }
    return starts;
}

// Both instantiations use the same record, starts and buffer size, so the render and plain figures
// differ by the rendering code alone. The list of starts must not be empty, since its first entry
// is read without a check; the registered sizes, 64 and 512, both fit in a fade.
template <bool plain>
void bm_render(benchmark::State &state, const reference::wave *w, bool fades, unsigned long frames) {
    // The callback reads its fade lengths from these globals, so they must match the fade_seconds
    // from which buffer_starts worked out the regions.
    tone_fade_in_duration = tone_fade_out_duration = fade_seconds;
    pa_tone_callback_data record = reference::hand_built_record(w->generator, rate, tone_seconds, 440.0f);
    const std::vector<uint32_t> starts = buffer_starts(fades, frames);
    std::vector<float> buffer(2 * frames);
    size_t next = 0;
    for (auto _ : state) {
        // Rendering moves the position on, so it is set anew for each buffer; otherwise the tone
        // would run to its end and the chosen region would be left behind.
        record.current_sample = starts[next];
        if (++next == starts.size()) next = 0;
        if constexpr (plain) {
            reference::plain_render(record, buffer.data(), frames, w->reference);
        } else {
            tone_callback(nullptr, buffer.data(), frames, nullptr, 0, &record);
        }
        // Together these two calls make the compiler treat the buffer as read, so the rendering
        // cannot be removed as dead stores.
        benchmark::DoNotOptimize(buffer.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_iteration"] = static_cast<double>(frames);
}

// ---- The queue ----

constexpr double far_future = 4.0e9;   // seconds since the epoch, past 2096

// Start times lie one second apart from far_future on, so no tone comes due while it is being
// measured. The caller must give the records back, normally through release_all.
std::vector<pa_tone_callback_data *> enqueue_waiting(size_t n) {
    std::vector<pa_tone_callback_data *> records;
    records.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, rate, 1.0f, 440.0f, far_future + i));
    }
    return records;
}

// Clearing the vector keeps released pointers from being released twice, and keeps its capacity
// for the next batch.
void release_all(std::vector<pa_tone_callback_data *> &records) {
    for (pa_tone_callback_data *r : records) SY_release_tone(r);
    records.clear();
}

// No tone is ever due, so the timed ticks find the same waiting tones each time. Enqueueing and
// releasing stay outside the timed loop.
void bm_tick(benchmark::State &state) {
    const size_t waiting = static_cast<size_t>(state.range(0));
    std::vector<pa_tone_callback_data *> records = enqueue_waiting(waiting);
    for (auto _ : state) SY_tick();
    release_all(records);
    state.counters["per_iteration"] = static_cast<double>(waiting);
}

void bm_enqueue(benchmark::State &state) {
    constexpr size_t batch = 4096;
    std::vector<pa_tone_callback_data *> records;
    records.reserve(batch);
    double start = far_future;
    for (auto _ : state) {
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, rate, 1.0f, 440.0f, start));
        start += 1;
        // Emptying the vector at 4096 records keeps it within its reserved capacity, so no
        // reallocation falls into the timed part. The releases themselves are excluded by pausing
        // the timer.
        if (records.size() == batch) {
            state.PauseTiming();
            release_all(records);
            state.ResumeTiming();
        }
    }
    // Gives back the last, partly filled batch.
    release_all(records);
    state.counters["per_iteration"] = 1;
}

// Heap bytes per queued tone, over many enqueues, in a queue that has not
// been used before (the scheduler's tables keep their size once grown).
double bytes_per_tone() {
    constexpr size_t tones = 100000;
    std::vector<pa_tone_callback_data *> records;
    // Reserved before the first heap reading, so that the vector's own storage is not counted as
    // part of the tones.
    records.reserve(tones);
    const size_t before = mallinfo2().uordblks;
    for (size_t i = 0; i < tones; ++i) {
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, rate, 1.0f, 440.0f, far_future + i));
    }
    const size_t after = mallinfo2().uordblks;
    release_all(records);
    return static_cast<double>(after - before) / tones;
}

// ---- The shared mode's mixer ----

// The callback of a shared stream at 44100 Hz with `voices` sine tones
// sounding, spread over the first `rates` of these rates (44100 Hz, the
// mix's own, first: mixed frame for frame; the others resampled, one
// resampler per rate), one 512-frame buffer per iteration. Items: voice
// frames.
void bm_mix(benchmark::State &state, int voices, int rates) {
    static const uint32_t rate_list[] = {44100, 48000, 22050, 32000, 16000, 96000, 11025, 88200};
    std::vector<uint32_t> all(rate_list, rate_list + 8);
    // Adds 56 rates, 8000, 11761, 15522 and so on up to 214855. None equals one of the eight
    // above, so 64 voices over 64 rates really use 64 different rates.
    for (uint32_t r = 8000; all.size() < 64; r += 3761) all.push_back(r);
    constexpr unsigned long frames = 512;
    sytone::detail::mixer m(rate);
    std::vector<pa_tone_callback_data> records;
    // The mixer is given addresses of elements of this vector, so it must not reallocate while the
    // voices are added.
    records.reserve(static_cast<std::size_t>(voices));
    for (int k = 0; k < voices; ++k) {
        // Voices take the rates in turn: 64 voices over 8 rates put 8 on each, and with one rate
        // all are at 44100 Hz. rates must lie between 1 and 64.
        const uint32_t r = all[static_cast<std::size_t>(k % rates)];
        records.push_back(reference::hand_built_record(SY_sine_wave_generator, r, 1000.0f, 200.0f + 10.0f * k));
        m.arm(&records.back(), 0);
    }
    m.publish();
    std::vector<float> out(2 * frames);
    for (auto _ : state) {
        m.mix(out.data(), frames, 0);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["per_iteration"] = static_cast<double>(voices) * frames;
}

// ---- The table ----

// Medians of the repetitions, by benchmark name (the aggregate suffix
// removed); nanoseconds per item.
struct medians : benchmark::ConsoleReporter {
    std::map<std::string, double> ns_per_item;
    // Stays NaN until main stores the separate heap measurement, which is not a registered
    // benchmark.
    double bytes_per_tone = NAN;

    // With repetitions, the library reports the single runs and then their aggregates, of which
    // the median is kept; without them there is no aggregate, so the single run stands in. Failed
    // runs leave no entry.
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            if (!median && !single) continue;
            const std::string name = run.run_name.str();
            const auto per = run.counters.find("per_iteration");
            const double items = per == run.counters.end() ? 1.0 : per->second.value;
            // The adjusted time is per iteration, in nanoseconds by default. A mix of 64 voices
            // counts 64 * 512 = 32768 items, so an iteration of 65536 ns is stored as 2 ns.
            ns_per_item[name] = run.GetAdjustedCPUTime() / items;
        }
        // The base class still prints the usual console report.
        ConsoleReporter::ReportRuns(runs);
    }
};

// A benchmark that was filtered out or failed yields NaN, which also carries through the ratios,
// so its table cells show nan and not a misleading zero.
double lookup(const std::map<std::string, double> &m, const std::string &key) {
    const auto it = m.find(key);
    return it == m.end() ? NAN : it->second;
}

void write_table(const medians &m, FILE *f) {
    std::fprintf(f, "### Generators (one call through the exported function)\n\n");
    std::fprintf(f, "| generator | ns per sample |\n|---|---:|\n");
    for (const reference::wave &w : waves) {
        std::fprintf(f, "| %s | %.1f |\n", w.name, lookup(m.ns_per_item, std::string("generator/") + w.name));
    }
    std::fprintf(f, "\n### Rendering (ns per frame, 44100 Hz, 0.05 s fades)\n\n");
    std::fprintf(f, "| generator | frames | buffer | tone_callback | plain loop | speed-up |\n");
    std::fprintf(f, "|---|---|---:|---:|---:|---:|\n");
    for (const reference::wave &w : waves) {
        for (const char *region : {"middle", "fades"}) {
            for (const int frames : {64, 512}) {
                // Must spell the same name as the tail built in register_all, region word
                // included.
                const std::string tail = std::string(w.name) + "/" + region + "/" + std::to_string(frames);
                const double fast = lookup(m.ns_per_item, "render/" + tail);
                const double plain = lookup(m.ns_per_item, "plain/" + tail);
                // The speed-up is the plain time over the callback's: 12 ns against 3 ns gives
                // 4.0.
                std::fprintf(f, "| %s | %s | %d | %.2f | %.2f | %.1f× |\n", w.name, region, frames, fast, plain,
                             plain / fast);
            }
        }
    }
    std::fprintf(f, "\n### The shared mode's mix (ns per voice per frame, 44100 Hz, buffers of 512)\n\n");
    std::fprintf(f, "| voices | at 44100 Hz | over 8 rates | ratio |\n|---:|---:|---:|---:|\n");
    for (const int voices : {8, 64, 256}) {
        const double one = lookup(m.ns_per_item, "mix/" + std::to_string(voices) + "/1");
        const double eight = lookup(m.ns_per_item, "mix/" + std::to_string(voices) + "/8");
        // Here the ratio is a cost, not a gain: 2 ns at one rate and 3 ns over eight gives 1.50.
        std::fprintf(f, "| %d | %.2f | %.2f | %.2f× |\n", voices, one, eight, eight / one);
    }
    std::fprintf(f, "| 64, over 64 rates | | %.2f | |\n", lookup(m.ns_per_item, "mix/64/64"));
    std::fprintf(f, "\n### The queue (tones waiting far in the future)\n\n");
    std::fprintf(f, "| measure | value | target |\n|---|---:|---:|\n");
    for (const int n : {10, 1000, 100000}) {
        std::fprintf(f, "| SY_tick, ns per waiting element, %d queued | %.1f | %s |\n", n,
                     lookup(m.ns_per_item, "tick/" + std::to_string(n)), n == 100000 ? "≤ 40" : "");
    }
    std::fprintf(f, "| SY_enqueue_tone, ns | %.1f | < 200 |\n", lookup(m.ns_per_item, "enqueue"));
    std::fprintf(f, "| heap bytes per queued tone | %.1f | < 160 |\n", m.bytes_per_tone);
}

void register_all() {
    for (const reference::wave &w : waves) {
        benchmark::RegisterBenchmark((std::string("generator/") + w.name).c_str(), bm_generator, w.generator);
    }
    for (const reference::wave &w : waves) {
        for (const bool fades : {false, true}) {
            for (const unsigned long frames : {64ul, 512ul}) {
                const std::string tail = std::string(w.name) + (fades ? "/fades/" : "/middle/") + std::to_string(frames);
                // The address of w stays good until the benchmarks run, because waves refers to
                // the table itself and the loop variable is a reference into it.
                benchmark::RegisterBenchmark(("render/" + tail).c_str(), bm_render<false>, &w, fades, frames);
                benchmark::RegisterBenchmark(("plain/" + tail).c_str(), bm_render<true>, &w, fades, frames);
            }
        }
    }
    for (const auto &[voices, rates] : {std::pair{8, 1}, std::pair{8, 8}, std::pair{64, 1}, std::pair{64, 8},
                                       std::pair{256, 1}, std::pair{256, 8}, std::pair{64, 64}}) {
        benchmark::RegisterBenchmark(("mix/" + std::to_string(voices) + "/" + std::to_string(rates)).c_str(), bm_mix,
                                     voices, rates);
    }
    // Each Arg is appended to the name, giving tick/10, tick/1000 and tick/100000, and reaches
    // bm_tick as state.range(0).
    benchmark::RegisterBenchmark("tick", bm_tick)->Arg(10)->Arg(1000)->Arg(100000);
    benchmark::RegisterBenchmark("enqueue", bm_enqueue);
}

}  // namespace

int main(int argc, char **argv) {
    // No audio is initialised: the queue's tones never start.
    player_is_initialized = 1;
    register_all();
    // Removes the flags the benchmark library recognises from argv and lowers argc, so the loop
    // below sees just what is left.
    benchmark::Initialize(&argc, argv);
    const char *table_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--table=", 8) == 0) {
            table_path = argv[i] + 8;
        } else {
            std::fprintf(stderr, "sytone_bench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    medians reporter;
    // Must come before the benchmarks run: they use the same queue, and tables already grown by
    // them would hide part of the memory a tone costs.
    reporter.bytes_per_tone = bytes_per_tone();
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (table_path != nullptr) {
        FILE *f = std::fopen(table_path, "w");
        // The file is opened after the run, so a path that cannot be opened ends the program with
        // status 1 once the console report is already out.
        if (f == nullptr) {
            std::perror(table_path);
            return 1;
        }
        write_table(reporter, f);
        std::fclose(f);
    }
    return 0;
}
