// Latency 0 (SY_set_latency): a tone enqueued with the notice its route
// needs reaches the output at its start time; a tone with less starts late,
// cut by the frames that were due, and ends where its schedule puts it.
// Times come from a line fitted through the recording's clock (the monitor
// hands frames over some milliseconds before they play, and its clock runs
// at its own rate): what is judged is how far each tone lies off that line,
// and where the line lies.
//
// The measurement behind each route's notice, minutes long, is
// latency.DISABLED_notice_a_tone_needs (./dev notice).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

float sine(float time, float hz) { return 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

struct scheduled_tone {
    double start = 0;
    double notice = 0;   // enqueued this long before its start
    double seconds = 0;
    float hz = 0;
};

// Enqueues each tone its notice before its start, ticking about every
// millisecond, until every tone has played out.
void play(const std::vector<scheduled_tone> &tones) {
    std::vector<const scheduled_tone *> order;
    for (const scheduled_tone &t : tones) order.push_back(&t);
    std::sort(order.begin(), order.end(),
              [](const auto *a, const auto *b) { return a->start - a->notice < b->start - b->notice; });
    std::vector<pa_tone_callback_data *> records;
    const SY_queue *q = SY_get_queue();
    std::size_t next = 0;
    do {
        const double now = SY_seconds_since_epoch();
        for (; next < order.size() && order[next]->start - order[next]->notice <= now; ++next) {
            const scheduled_tone &t = *order[next];
            records.push_back(SY_enqueue_tone(sine, 44100, static_cast<float>(t.seconds), t.hz, t.start));
        }
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (next < order.size() || q->is_empty == 0);
    for (pa_tone_callback_data *record : records) SY_release_tone(record);
}

// The recording's time of a start time: y = a + b (x - x0), fitted by least
// squares.
struct clock_line {
    double x0 = 0, a = 0, b = 1;
    double at(double x) const { return a + b * (x - x0); }
};

clock_line fit(const std::vector<double> &x, const std::vector<double> &y) {
    clock_line line;
    const double n = static_cast<double>(x.size());
    for (double v : x) line.x0 += v / n;
    double sxx = 0, sxy = 0, mean_y = 0;
    for (double v : y) mean_y += v / n;
    for (std::size_t i = 0; i < x.size(); ++i) {
        sxx += (x[i] - line.x0) * (x[i] - line.x0);
        sxy += (x[i] - line.x0) * (y[i] - mean_y);
    }
    line.a = mean_y;
    line.b = sxx > 0 ? sxy / sxx : 1;
    return line;
}

// The first burst that begins within [from, to) frames; null if none.
const burst *burst_from(const std::vector<burst> &bursts, double from, double to) {
    for (const burst &b : bursts) {
        if (static_cast<double>(b.onset) >= from && static_cast<double>(b.onset) < to) return &b;
    }
    return nullptr;
}

// A row of tones 150 ms apart plus up to 16 ms, so that the start times
// fall anywhere in the server's buffers, each enqueued `notice` ahead.
std::vector<scheduled_tone> spaced_row(int count, double notice, double first) {
    std::vector<scheduled_tone> row;
    for (int i = 0; i < count; ++i) {
        row.push_back({first + i * 0.15 + ((i * 7919) % 1601) / 100000.0, notice, 0.12, 400.0f * (1 + i % 5)});
    }
    return row;
}

// Where each tone's frame 0 lies in the recording (its fade-in's edge), in
// recorded seconds; NaN when not found.
std::vector<double> recorded_starts(const recording &r, const std::vector<scheduled_tone> &tones, double lead) {
    std::vector<double> found;
    for (const scheduled_tone &t : tones) {
        const double edge =
            fade_edge(r.left, t.hz, r.frame_at(t.start + lead - 0.05), r.frame_at(t.start + lead + 0.1), true);
        found.push_back(std::isfinite(edge) ? r.time_of(edge) : NAN);
    }
    return found;
}

// The notice a tone needs at latency 0 to play whole on this route and in
// this mode (docs/TIMING.md, "Latency 0": at most 50 ms shared, per tone
// 50 ms through PulseAudio, 70 ms through PipeWire's own route, 80 ms
// through its PulseAudio server, quiet and loaded), with a margin for a
// busier machine: twice as much.
double notice_needed() {
    if (shared_output()) return 0.1;
    const char *server = std::getenv("SYTONE_SOUND_SERVER");
    const std::string route = server != nullptr ? server : "pulseaudio";
    return route == "pipewire" ? 0.16 : route == "pipewire-native" ? 0.14 : 0.1;
}

}  // namespace

TEST(latency, at_zero_tones_with_notice_land_on_their_start_times_and_short_notice_is_cut) {
    init_player_once();
    ASSERT_EQ(SY_set_latency(0), 0);
    // Shared: one stream, placed from its fitted line (p95 0.01-0.03 ms
    // here on every route); per tone each stream's first frame goes where
    // that stream's estimate puts it (p95 0.02 ms through PipeWire's own
    // route, up to 1.0 ms through PulseAudio, 1.2-1.4 ms through
    // PipeWire's PulseAudio server).
    const double p95_bound = (shared_output() ? 0.0003 : 0.0015) * timing_slack;
    const double max_bound = 0.003 * timing_slack;
    const double notice = notice_needed();
    judge_take([&] {
        recorder rec;
        // The first tone opens the shared stream (20-460 ms through
        // PipeWire's PulseAudio server): it has a second's notice.
        const double first = SY_seconds_since_epoch() + 1.0;
        std::vector<scheduled_tone> tones = spaced_row(50, notice, first);
        tones.front().notice = 1.0;
        // Then tones enqueued at their start: each is cut by what its
        // stream could not sound in time (a stream's buffer at least), long
        // enough to be heard after the largest cut of any route.
        const double cut_first = tones.back().start + 0.5;
        std::vector<scheduled_tone> cut;
        for (int i = 0; i < 3; ++i) cut.push_back({cut_first + i * 1.0, 0, 0.8, 1000.0f + 600.0f * i});
        std::vector<scheduled_tone> all = tones;
        all.insert(all.end(), cut.begin(), cut.end());
        play(all);
        const recording r = rec.stop();

        std::vector<double> starts, heard;
        const std::vector<double> found = recorded_starts(r, tones, 0);
        for (std::size_t i = 0; i < tones.size(); ++i) {
            ASSERT_TRUE(std::isfinite(found[i])) << "tone " << i << " not found";
            starts.push_back(tones[i].start);
            heard.push_back(found[i]);
        }
        const clock_line line = fit(starts, heard);
        std::vector<double> error;
        for (std::size_t i = 0; i < tones.size(); ++i) error.push_back(heard[i] - line.at(starts[i]));
        const double p95 = quantile_of_magnitudes(error, 0.95), max = quantile_of_magnitudes(error, 1.0);
        // Where the line puts a start time: 0 plus the monitor's own offset
        // (it hands frames over some 10 ms early; 16 ms on PipeWire's
        // PulseAudio server), against 100 ms at the default latency.
        const double offset = line.a - line.x0;
        std::printf("latency 0, %.0f ms notice: %zu tones %.2f ms from their start times (the line's offset); "
                    "off the line p50 %.3f, p95 %.3f, max %.3f ms; the recording's clock %+.0f ppm\n",
                    notice * 1000, tones.size(), offset * 1000, quantile_of_magnitudes(error, 0.5) * 1000,
                    p95 * 1000, max * 1000, (line.b - 1) * 1e6);
        expect_no_dropout(r.left);
        when([&] {
            EXPECT_GT(offset, -0.03);
            EXPECT_LT(offset, 0.01);
            EXPECT_LE(p95, p95_bound);
            EXPECT_LE(max, max_bound);
        });

        // Cut: each begins after where its frame 0 lies on the line (by
        // more than a whole tone's first audible frame, 1-2 ms into its
        // fade), at its pitch, and ends where its schedule puts it.
        const std::vector<burst> bursts = find_bursts(r.left);
        for (const scheduled_tone &t : cut) {
            SCOPED_TRACE(testing::Message() << "tone enqueued at its start, " << t.hz << " Hz");
            const double due = r.frame_at(line.at(t.start));
            const burst *b = burst_from(bursts, due - 0.005 * record_rate, due + t.seconds * record_rate);
            ASSERT_NE(b, nullptr) << "not heard";
            const double cut_by = (static_cast<double>(b->onset) - due) / record_rate;
            const double end = fade_edge(r.left, t.hz, static_cast<double>(b->onset),
                                         static_cast<double>(b->end) + 0.01 * record_rate, false);
            ASSERT_TRUE(std::isfinite(end)) << "its fade-out not found";
            const double end_error = r.time_of(end) - line.at(t.start + t.seconds);
            std::printf("enqueued at its start: cut by %.1f ms, its end %.3f ms off its schedule\n", cut_by * 1000,
                        end_error * 1000);
            EXPECT_NEAR(frequency(r.left, b->onset, b->end), t.hz, t.hz * 0.01);
            when([&] {
                EXPECT_GT(cut_by, 0.003);
                EXPECT_LE(std::fabs(end_error), max_bound);
            });
        }
    });
    SY_set_latency(0.1);
}

// How much notice a tone needs at latency 0 to play whole: tones enqueued
// from 0 to 300 ms ahead, in a mixed order, each on its own (a stream per
// tone is a fresh one), among tones enqueued 1 s ahead
// that place the recording's clock. A tone counts as whole when it was
// heard as long as those (within 2 ms). Prints one line per notice.
TEST(latency, DISABLED_notice_a_tone_needs) {
    init_player_once();
    ASSERT_EQ(SY_set_latency(0), 0);
    const std::vector<double> notices = {0,    0.01, 0.02, 0.03, 0.04, 0.05, 0.06, 0.07,
                                         0.08, 0.1,  0.12, 0.14, 0.17, 0.2,  0.25, 0.3};
    constexpr int rounds = 2;
    // Per tone, far enough apart that no played-out stream is left for the
    // next tone (it waits for one 0.45 s after its start); shared, the one
    // stream stays open from tone to tone, as in any melody.
    // SYTONE_NOTICE_SPACING overrides it (a melody enqueued at the last
    // moment: tones 0.5 s apart leave played-out streams to reuse).
    const char *spacing_set = std::getenv("SYTONE_NOTICE_SPACING");
    const double spacing = spacing_set != nullptr ? std::atof(spacing_set) : shared_output() ? 0.45 : 0.8;
    constexpr double seconds = 0.2, hz = 1000;
    recorder rec;
    const double first = SY_seconds_since_epoch() + 1.1;
    std::vector<scheduled_tone> tones, references;
    std::size_t slot = 0;
    for (int k = 0; k < rounds; ++k) {
        for (std::size_t i = 0; i < notices.size(); ++i) {
            const double notice = notices[(i * 5 + static_cast<std::size_t>(k) * 3) % notices.size()];
            if (slot % 3 == 0) references.push_back({first + spacing * static_cast<double>(slot++), 1.0, seconds, hz});
            tones.push_back({first + spacing * static_cast<double>(slot++), notice, seconds, hz});
        }
    }
    std::vector<scheduled_tone> all = tones;
    all.insert(all.end(), references.begin(), references.end());
    play(all);
    const recording r = rec.stop();
    SY_set_latency(0.1);

    std::vector<double> starts, heard;
    const std::vector<double> found = recorded_starts(r, references, 0);
    for (std::size_t i = 0; i < references.size(); ++i) {
        if (!std::isfinite(found[i])) continue;
        starts.push_back(references[i].start);
        heard.push_back(found[i]);
    }
    ASSERT_GE(starts.size(), references.size() / 2) << "too few reference tones found";
    const clock_line line = fit(starts, heard);
    // How much of a tone was cut: its length less how long it was heard,
    // from its first audible frame to where its fade-out ends. Placement
    // moves neither (a tone that lands late ends late too), so the
    // recording's clock and the line's error do not enter it.
    const std::vector<burst> bursts = find_bursts(r.left);
    const auto unheard = [&](const scheduled_tone &t) {
        const double due = r.frame_at(line.at(t.start));
        const burst *b = burst_from(bursts, due - 0.01 * record_rate, due + t.seconds * record_rate);
        if (b == nullptr) return t.seconds;
        const double end = fade_edge(r.left, hz, static_cast<double>(b->onset),
                                     static_cast<double>(b->end) + 0.01 * record_rate, false);
        const double heard_to = std::isfinite(end) ? end : static_cast<double>(b->end);
        return t.seconds - (heard_to - static_cast<double>(b->onset)) / record_rate;
    };
    // A whole tone's: its first audible frame lies a little into its fade.
    std::vector<double> whole_unheard;
    for (const scheduled_tone &t : references) whole_unheard.push_back(unheard(t));
    std::sort(whole_unheard.begin(), whole_unheard.end());
    const double whole_offset = whole_unheard[whole_unheard.size() / 2];
    std::printf("reference tones (1 s notice): %zu, %.2f ms unheard (median: the fade's first inaudible frames)\n",
                whole_unheard.size(), whole_offset * 1000);
    // Whole: cut by less than 2 ms, where the quadratic fade-in is below
    // 0.2 % of full scale.
    constexpr double whole_within = 0.002;
    double needed = notices.front();
    for (std::size_t n = 0; n < notices.size(); ++n) {
        const double notice = notices[n];
        int whole = 0, count = 0;
        double most_cut = 0;
        for (const scheduled_tone &t : tones) {
            if (t.notice != notice) continue;
            ++count;
            const double cut = unheard(t) - whole_offset;
            if (cut < whole_within) ++whole;
            most_cut = std::max(most_cut, cut);
        }
        if (whole < count) needed = n + 1 < notices.size() ? notices[n + 1] : INFINITY;
        std::printf("notice %5.1f ms: whole %d of %d, cut by up to %.1f ms\n", notice * 1000, whole, count,
                    std::max(0.0, most_cut) * 1000);
    }
    std::printf("every tone whole from a notice of %.0f ms on (the first notice measured past the last cut)\n",
                needed * 1000);
}
