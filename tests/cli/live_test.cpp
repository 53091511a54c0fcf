// sy-play playing live into the private sound server's null sink
// (tools/with-sound-server), recorded and compared with what -o renders.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"
#include "live.h"
#include "midi_file.h"
#include "process.h"
#include "wav.h"

using namespace sy_play_test;
using namespace sytone::test;

namespace {

// Within this much, two onsets or lengths are the same.
constexpr double same_time = 0.003;

// Notice for sy-play to start before its first note is due: a sanitized
// sy-play takes most of a second to start, and a note due before then is
// cut at its head.
constexpr double notice = 0.5 * host_slack;

std::string at_option(double time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", time);
    return text;
}

void sleep_until(double time) {
    const double left = time - SY_seconds_since_epoch();
    if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string> &more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// Starts one sy-play, then another `gap` seconds later, and records both
// to their ends; nothing (a failure) when either ends with a status other
// than 0.
std::optional<recording> play_apart(recorder &rec, const std::vector<std::string> &first_args,
                                    const std::vector<std::string> &second_args, double gap) {
    child first(first_args);
    std::this_thread::sleep_for(std::chrono::duration<double>(gap));
    child second(second_args);
    const finished a = first.wait();
    const finished b = second.wait();
    recording r = rec.stop();
    if (a.status != 0 || b.status != 0) {
        ADD_FAILURE() << "statuses " << a.status << " and " << b.status << "\n" << a.out << a.err << b.out << b.err;
        return std::nullopt;
    }
    return r;
}

TEST(live, plays_what_the_file_holds_when_due) {
    const std::vector<std::string> score{"A5:0.5", "r:0.5", "C6:0.25", "r:0.25", "E5:0.75", "r:0.5", "C5+E5+G5:0.5"};
    const std::vector<double> pitches{440.0, 1046.502, 659.2551, 0};   // 0: the chord
    scratch_dir dir;
    const finished rendered = run(with({"-o", dir.file("score.wav")}, score));
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const wav file = read_wav(dir.file("score.wav"));
    const std::vector<burst> expected = find_bursts(file.left);
    ASSERT_EQ(expected.size(), pitches.size());

    judge_take([&] {
        recorder rec;
        const double due = SY_seconds_since_epoch() + notice;
        // The machine's clock may be unsynchronised: the shim says it is, so
        // that the clip warning is the only line.
        const finished played =
            child(with({"-q", "--at", at_option(due)}, score), "", shimmed({"SY_TEST_CLOCK=synchronised:200:1500"}))
                .wait();
        const recording r = rec.stop();
        ASSERT_EQ(played.status, 0) << played.out << played.err;
        // The chord's three notes sum past full scale: said before playing, as -o says it.
        EXPECT_EQ(played.err.substr(0, played.err.find('\n') + 1),
                  rendered.err.substr(0, rendered.err.find('\n') + 1));   // one gain rule, live and offline
        // Nothing more said, unless a note was late.
        when([&] { EXPECT_EQ(played.err.find('\n'), played.err.size() - 1) << played.err; });

        expect_no_dropout(r.left);
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_EQ(heard.size(), expected.size());
        EXPECT_EQ(channel_difference(r), 0.0f);
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const double heard_at = (heard[i].onset - heard[0].onset) / record_rate;
            const double file_at = (expected[i].onset - expected[0].onset) / record_rate;
            when([&] {
                EXPECT_NEAR(heard_at, file_at, same_time * timing_slack) << "note " << i;
                EXPECT_NEAR(heard[i].length() / record_rate, expected[i].length() / record_rate,
                            same_time * timing_slack)
                    << "note " << i;
            });
            if (pitches[i] > 0) {
                EXPECT_NEAR(frequency(r.left, heard[i].onset, heard[i].end), pitches[i], pitches[i] * 0.01);
            }
        }
        expect_whole_tone(r.left, heard[0], 0.25, 440);
        // The library means a tone to sound 100 ms after it is due.
        const double late = r.time_of(heard[0].onset) - due;
        when([&] {
            EXPECT_GT(late, 0.0);
            EXPECT_LT(late, 0.15);
        });
        std::printf("first note heard %.1f ms after its --at time\n", late * 1000);
    });
}

// A MIDI file of four voices holding notes across each other's onsets,
// with a tempo change and drums, played in the shared mode, records as -o
// renders it. What was heard: each note's amplitude at its pitch, every
// 50 ms between its fades, as the render's. When: the offset at which the
// recording's first 50 ms of each note fit the render's best (the shared
// mode follows the device's clock, so notes may sit a few frames apart),
// the same for every note to within same_time.
TEST(live, a_midi_file_in_the_shared_mode_records_as_it_renders) {
    scratch_dir dir;
    std::vector<expected_note> notes;
    const bytes file = four_voices(&notes);
    std::ofstream(dir.file("tune.mid"), std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    // Sines, so that no note's harmonic lies on another's pitch.
    const finished rendered = run({"-g", "-12.0412", "-w", "sine", "-o", dir.file("tune.wav"), dir.file("tune.mid")});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const wav offline = read_wav(dir.file("tune.wav"));
    const std::vector<burst> expected = find_bursts(offline.left);
    ASSERT_FALSE(expected.empty());
    judge_take([&] {
        recorder rec;
        const finished played = run({"-q", "-g", "-12.0412", "-w", "sine", "--output-mode", "shared", dir.file("tune.mid")});
        const recording r = rec.stop();
        ASSERT_EQ(played.status, 0) << played.out << played.err;
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_FALSE(heard.empty());
        const auto origin = static_cast<std::ptrdiff_t>(heard[0].onset) - static_cast<std::ptrdiff_t>(expected[0].onset);
        // The best fit of the recording to the render over [from, to): how
        // far apart, as a share of the render's RMS, and at what offset.
        const auto fit = [&](std::size_t from, std::size_t to) {
            std::pair<double, std::ptrdiff_t> best{1e9, 0};
            for (std::ptrdiff_t shift = -220; shift <= 220; ++shift) {
                double squares = 0, signal = 0;
                for (std::size_t i = from; i < to; ++i) {
                    const std::ptrdiff_t at = origin + shift + static_cast<std::ptrdiff_t>(i);
                    const float live = at >= 0 && at < static_cast<std::ptrdiff_t>(r.left.size()) ? r.left[static_cast<std::size_t>(at)] : 0.0f;
                    squares += (live - offline.left[i]) * (live - offline.left[i]);
                    signal += offline.left[i] * offline.left[i];
                }
                best = std::min(best, {std::sqrt(squares / signal), shift});
            }
            return best;
        };
        // A note's amplitude at its pitch around a frame of the render (in
        // the recording, as far on from its first sound), over an 80 ms Hann
        // window: the same in both whatever the other notes do.
        const auto amplitude = [](const std::vector<float> &signal, double hz, std::ptrdiff_t centre) {
            return amplitude_around(signal, hz, static_cast<double>(centre));
        };
        std::vector<double> offsets;
        const auto window = static_cast<std::size_t>(0.05 * record_rate);
        for (const expected_note &n : notes) {
            const auto from = static_cast<std::size_t>(n.start * record_rate);
            offsets.push_back(static_cast<double>(fit(from, from + window).second) / record_rate);
            const double hz = 440 * std::pow(2.0, (n.key - 69) / 12.0);
            double worst = 0, worst_at = 0;
            for (double t = n.start + 0.1; t <= n.start + n.seconds - 0.1; t += 0.05) {
                const auto frame = static_cast<std::ptrdiff_t>(t * record_rate);
                const double render = amplitude(offline.left, hz, frame);
                const double live = amplitude(r.left, hz, frame + origin);
                if (std::fabs(live - render) / render > worst) worst_at = t;
                worst = std::max(worst, std::fabs(live - render) / render);
            }
            EXPECT_LT(worst, 0.03) << "the note of key " << n.key << " at " << n.start << " s is not as rendered";
            std::printf("key %d at %.2f s: its amplitude at most %.2f %% off the render's (at %.2f s), onset %+.2f ms\n",
                        n.key, n.start, worst * 100, worst_at, offsets.back() * 1000);
        }
        when([&] {
            for (std::size_t i = 1; i < offsets.size(); ++i) {
                EXPECT_NEAR(offsets[i], offsets[0], same_time * timing_slack)
                    << "the note of key " << notes[i].key << " at " << notes[i].start << " s";
            }
        });
    });
}

TEST(live, processes_started_apart_meet_at_the_same_time) {
    judge_take([] {
        recorder rec;
        const double due = SY_seconds_since_epoch() + 1.0;
        // At 240 BPM a beat is a quarter second: A5 at 0 and 1 s, C6 at 0.5 s.
        const std::optional<recording> taken =
            play_apart(rec, {"-q", "-t", "240", "--at", at_option(due), "A5", "r:3", "A5"},
                       {"-q", "-t", "240", "--at", at_option(due), "r:2", "C6"}, 0.3);
        ASSERT_TRUE(taken) << "a player failed";
        const recording &r = *taken;

        expect_no_dropout(r.left);
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_EQ(heard.size(), 3u);
        const double pitches[] = {440, 1046.502, 440};
        for (std::size_t i = 0; i < 3; ++i) {
            when([&] {
                EXPECT_NEAR((heard[i].onset - heard[0].onset) / record_rate, 0.5 * i, same_time * timing_slack)
                    << "note " << i;
            });
            EXPECT_NEAR(frequency(r.left, heard[i].onset, heard[i].end), pitches[i], pitches[i] * 0.01) << "note " << i;
        }
        std::printf("second process's note %.2f ms off its beat\n",
                    ((heard[1].onset - heard[0].onset) / record_rate - 0.5) * 1000);
    });
}

// --latency moves every note by the latency set: a note due 0.3 s later at
// latency 0 sounds with one due at latency 0.3, 0.3 s after the first's
// time (the monitor hands frames over some 10 ms early).
TEST(live, latency_moves_every_note_by_as_much) {
    judge_take([] {
        recorder rec;
        const double due = SY_seconds_since_epoch() + 1.0;
        child late({"-q", "--latency", "0.3", "--at", at_option(due), "A5:0.25"});
        child on_time({"-q", "--latency", "0", "--at", at_option(due + 0.3), "r:0.5", "C6:0.5"});
        const finished a = late.wait();
        const finished b = on_time.wait();
        const recording r = rec.stop();
        ASSERT_EQ(a.status, 0) << a.out << a.err;
        ASSERT_EQ(b.status, 0) << b.out << b.err;

        expect_no_dropout(r.left);
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_EQ(heard.size(), 2u);
        const double pitches[] = {440, 1046.502};
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_NEAR(frequency(r.left, heard[i].onset, heard[i].end), pitches[i], pitches[i] * 0.01) << "note " << i;
        }
        const double first_at = r.time_of(heard[0].onset) - due;
        when([&] {
            // At 120 BPM half a beat is 0.25 s: the second note follows the first by that.
            EXPECT_NEAR((heard[1].onset - heard[0].onset) / record_rate, 0.25, same_time * timing_slack);
            EXPECT_GT(first_at, 0.27);
            EXPECT_LT(first_at, 0.31);
        });
        std::printf("first note heard %.1f ms after its --at time at --latency 0.3; the second %.2f ms off\n",
                    first_at * 1000, ((heard[1].onset - heard[0].onset) / record_rate - 0.25) * 1000);
    });
}

// Two players on one clock: processes started apart, given one --at time,
// play a note each at the same instants, at different pitches. Their
// onsets agree as each process's placement against the wall clock does.
TEST(live, two_players_given_one_start_time_play_in_step) {
    constexpr int notes = 20;
    constexpr double note_spacing = 0.225;   // 400 BPM: a beat of 0.15 s, then a rest of half a beat
    constexpr double gain_db = -7;         // both together stay within full scale
    const double pitches[] = {500, 1500};  // multiples of 100 Hz, 1 kHz apart: each found by its frequency
    struct mode_case {
        const char *mode;
        double p95_bound;   // of the difference between the two players' onsets
        double max_bound;
    };
    // Through PulseAudio, shared: each process's stream places its tones by
    // its own line from mix frames to output times, so the two differ by
    // what their lines do: a constant of each line's placement (up to
    // 0.75 ms: the server's first estimates of one stream's delay against
    // the other's), and over these first seconds of each stream the slope
    // each takes from its own pace (p95 0.07-0.79 ms apart, max up to
    // 1.07 ms). Per tone: each note's own stream's estimate, as between the
    // notes of one process's chords (p95 0.16-1.02 ms, max up to 1.9 ms).
    // Through PipeWire's own plugin each stream's estimates are the
    // device's own, and both modes' players lie within a frame or three
    // (p95 at most 0.023 ms, max 0.068 ms, quiet and loaded). Figures:
    // docs/notes/2026-12-25-two-players.md,
    // docs/notes/2026-12-26-two-players-per-route.md.
    const bool pipewire = through_pipewire_plugin();
    const mode_case modes[] = {
        {"shared", (pipewire ? 0.0001 : 0.001) * timing_slack, (pipewire ? 0.0002 : 0.0015) * timing_slack},
        {"per-tone", (pipewire ? 0.0001 : 0.0015) * timing_slack, (pipewire ? 0.0002 : 0.004) * timing_slack},
    };
    std::vector<std::string> score;
    for (int i = 0; i < notes; ++i) {
        score.push_back("A5");
        score.push_back("r:0.5");
    }
    std::vector<std::string> heard_wrong;   // what was heard is never excused, in any take
    for (const mode_case &m : modes) {
        SCOPED_TRACE(m.mode);
        judge_take([&] {
            recorder rec;
            const double due = SY_seconds_since_epoch() + std::max(1.2, notice + 0.4);
            const auto player = [&](double hz) {
                char reference[32], gain[32];
                std::snprintf(reference, sizeof reference, "%g", hz);
                std::snprintf(gain, sizeof gain, "%g", gain_db);
                return with({"-q", "-t", "400", "-a", reference, "-g", gain, "--output-mode", m.mode, "--at",
                             at_option(due)},
                            score);
            };
            const std::optional<recording> taken = play_apart(rec, player(pitches[0]), player(pitches[1]), 0.4);
            ASSERT_TRUE(taken) << "a player failed";
            const recording &r = *taken;
            expect_no_dropout(r.left);

            const double level = std::pow(10, gain_db / 20);
            std::vector<double> apart, latency[2];
            for (int i = 0; i < notes; ++i) {
                // Each note's first frame reaches the output about 90 ms (as
                // the monitor times it) after its start time.
                const double start = due + i * note_spacing;
                double onset[2];
                for (int p = 0; p < 2; ++p) {
                    onset[p] = fade_edge(r.left, pitches[p], r.frame_at(start + 0.03), r.frame_at(start + 0.16), true);
                    char what[96];
                    std::snprintf(what, sizeof what, "%s: note %d at %g Hz", m.mode, i, pitches[p]);
                    if (!std::isfinite(onset[p])) {
                        heard_wrong.push_back(std::string(what) + " not heard");
                        continue;
                    }
                    latency[p].push_back(r.time_of(onset[p]) - start);
                    const double middle = envelope_at(r.left, pitches[p], onset[p] + 0.1 * record_rate);
                    if (std::fabs(middle - level) > 0.05 * level) {
                        heard_wrong.push_back(std::string(what) + ": level " + std::to_string(middle) + ", not " +
                                              std::to_string(level));
                    }
                }
                if (std::isfinite(onset[0]) && std::isfinite(onset[1])) {
                    apart.push_back((onset[1] - onset[0]) / record_rate);
                }
            }
            ASSERT_EQ(apart.size(), static_cast<std::size_t>(notes)) << "a note missing: not judged for time";
            const double p50 = quantile_of_magnitudes(apart, 0.5), p95 = quantile_of_magnitudes(apart, 0.95),
                         largest = quantile_of_magnitudes(apart, 1.0);
            // Each player's own latency, as the monitor hands the frames over.
            const auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                return v[v.size() / 2];
            };
            std::printf("%s: two players' onsets apart p50 %.3f, p95 %.3f, max %.3f ms (each %.2f and %.2f ms "
                        "after its start time)\n",
                        m.mode, p50 * 1000, p95 * 1000, largest * 1000, median(latency[0]) * 1000,
                        median(latency[1]) * 1000);
            const char *figures = "the players' figures per route and mode: docs/notes/2026-12-26-two-players-per-route.md";
            when([&] {
                EXPECT_LE(p95, m.p95_bound) << figures;
                EXPECT_LE(largest, m.max_bound) << figures;
            });
        });
    }
    for (const std::string &wrong : heard_wrong) ADD_FAILURE() << wrong;
}

// A note far beyond the feed window is queued when it comes near, and
// sounds on its beat.
TEST(live, notes_beyond_the_feed_window_keep_their_beat) {
    const double gap = 2 * sy_play::feed_ahead;
    const std::vector<std::string> score{"A5:0.5", "r:" + std::to_string(2 * gap - 0.5), "C6:0.5"};
    judge_take([&] {
        recorder rec;
        const finished played = run(with({"-q"}, score));
        const recording r = rec.stop();
        ASSERT_EQ(played.status, 0) << played.out << played.err;
        // Nothing said, unless a note was late.
        when([&] { EXPECT_EQ(played.err, ""); });
        expect_no_dropout(r.left);
        const std::vector<burst> heard = find_bursts(r.left);
        ASSERT_EQ(heard.size(), 2u);
        when([&] { EXPECT_NEAR((heard[1].onset - heard[0].onset) / record_rate, gap, same_time * timing_slack); });
        expect_whole_tone(r.left, heard[0], 0.25, 440);
        expect_whole_tone(r.left, heard[1], 0.25, 1046.502);
    });
}

// SIGINT: the playing tone fades out from where it is, with no step in the
// wave (its phase is kept), and the next one never starts.
TEST(live, interrupt_fades_the_playing_tone_without_a_click) {
    struct stop_case {
        const char *what;
        std::vector<std::string> options;
        double hz;
        bool whole_fade;   // interrupted at full level: the whole 50 ms fade-out follows
    };
    const stop_case cases[] = {
        {"at full level", {"A5:8", "C6:8"}, 440, true},
        {"a low note at full level", {"A3:8"}, 110, true},
        {"in its fade-in", {"--fade-in", "2", "A5:8"}, 440, false},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        judge_take([&] {
            recorder rec;
            const double due = SY_seconds_since_epoch() + notice;
            child player(with({"-q", "--at", at_option(due)}, c.options));
            sleep_until(due + 1.0);
            const double interrupted = SY_seconds_since_epoch();
            player.signal(SIGINT);
            const finished f = player.wait();
            const double ended = SY_seconds_since_epoch();
            const recording r = rec.stop();
            EXPECT_EQ(f.status, 130) << f.out << f.err;
            when([&] { EXPECT_LT(ended - interrupted, 0.5 * host_slack); });

            expect_no_dropout(r.left);
            const std::vector<burst> heard = find_bursts(r.left);
            ASSERT_EQ(heard.size(), 1u);
            const double stopped_after = r.time_of(heard[0].end) - interrupted;
            when([&] {
                EXPECT_GT(stopped_after, 0.0);
                EXPECT_LT(stopped_after, 0.3);
            });
            // A sine at hz moves at most 2 pi hz / rate between samples; the
            // jump to the fade-out adds no more than a sliver to that.
            const float natural = static_cast<float>(2 * M_PI * c.hz / record_rate);
            const float step = largest_step(r.left, static_cast<std::ptrdiff_t>(heard[0].onset),
                                            static_cast<std::ptrdiff_t>(heard[0].end));
            EXPECT_LT(step, natural * 1.25f + 0.005f);
            if (c.whole_fade) expect_fade_out(r.left, heard[0], c.hz);
            std::printf("%s: largest step %.4f (the wave's own %.4f); silent %.1f ms after SIGINT\n", c.what, step,
                        natural, stopped_after * 1000);
        });
    }
}

TEST(live, interrupt_before_the_start_plays_nothing) {
    recorder rec;
    child player({"-q", "--at", "+5", "A5"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    player.signal(SIGINT);
    const finished f = player.wait();
    const recording r = rec.stop();
    EXPECT_EQ(f.status, 130) << f.out << f.err;
    EXPECT_TRUE(find_bursts(r.left).empty());
}

}  // namespace
