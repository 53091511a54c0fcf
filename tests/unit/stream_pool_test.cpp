// The engine and its pool of tone streams over a fake output (no sound
// server): where each tone is heard, to the frame; when streams are reused,
// opened, closed and given up; when elements retire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "LN_functions.h"
#include "SY_functions.h"
#include "in_child.h"
#include "fake_host.h"
#include "fake_output.h"
#include "reference_waves.h"
#include "timing.h"

using sytone::test::fake_output;
using sytone::test::fake_host;
using sytone::test::late_tone;
using sytone::test::latency_set;
using sytone::test::marker;
namespace timing = sytone::detail::timing;

namespace {


struct heard {
    const fake_output::stream *stream = nullptr;
    std::size_t first = 0;    // index in the stream's recording
    std::size_t frames = 0;   // heard in a row from there
    double time = 0;          // when its first frame reached the output
    double tone_frame = 0;    // which frame of the tone that was
};

// Where the tone of that value was heard; stream null if nowhere. width:
// the spacing of the values.
heard find(const fake_output &fake, float value, double rate, float width = 0.125f) {
    heard h;
    const auto is_of_tone = [&](float v) { return v >= value && v < value + width; };
    for (const auto &s : fake.streams) {
        const std::vector<float> &left = s->left;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!is_of_tone(left[i])) continue;
            h.stream = s.get();
            h.first = i;
            h.time = s->time_of(i);
            h.tone_frame = (left[i] - value) * 64.0 * rate;
            while (i < left.size() && is_of_tone(left[i])) ++i;
            h.frames = i - h.first;
            return h;
        }
    }
    return h;
}

// A frame of a tone heard where its start time, its frame and the fixed
// latency put it: to within half a frame (the pool rounds the lead to whole
// frames).
void expect_on_time(const heard &h, double start, double rate) {
    ASSERT_NE(h.stream, nullptr) << "not heard";
    EXPECT_NEAR(h.time, start + std::round(h.tone_frame) / rate + timing::output_latency(), 0.5 / rate + 1e-7);
}

class StreamPool : public fake_host {
protected:
    void SetUp() override {
        player_is_initialized = 1;   // no player: the fake is the only output
        // The pool's own mode, whatever SYTONE_OUTPUT says.
        SY_set_output_mode("per-tone");
        // No fades: every frame of a tone is heard at its marker.
        tone_fade_in_duration = tone_fade_out_duration = 0;
        // The silent stream's rate, which no tone here has.
        fake().device_rate = silent_rate;
    }
    void TearDown() override {
        settle();
        tone_fade_in_duration = tone_fade_out_duration = 0.05f;
    }

    static constexpr double silent_rate = 11025;


    // The streams opened for tones, in order.
    std::vector<const fake_output::stream *> tone_streams() {
        std::vector<const fake_output::stream *> found;
        for (const auto &s : fake().streams) {
            if (s->sample_rate != silent_rate) found.push_back(s.get());
        }
        return found;
    }
    const fake_output::stream *silent_stream() {
        for (const auto &s : fake().streams) {
            if (s->sample_rate == silent_rate) return s.get();
        }
        return nullptr;
    }



};

// Frame 0 lands exactly where its start time and the fixed latency put it,
// whatever the buffers, the rate and the stream's age at the start.
TEST_F(StreamPool, FirstFrameLandsOnItsStartTimePlusTheLatency) {
    struct row {
        unsigned long buffer_frames;
        float rate;
        double notice;   // how long before its start the tone is enqueued
    };
    const std::vector<row> rows = {
        {383, 44100, 1.0}, {383, 44100, 0.0005}, {64, 48000, 1.0},  {1024, 48000, 1.0},
        {512, 22050, 0.3}, {2048, 96000, 0.02},  {441, 44100, 0.7}, {1, 8000, 0.2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.buffer_frames << " frames per buffer at " << r.rate << " Hz, "
                                        << r.notice << " s notice");
        fake().buffer_frames = r.buffer_frames;
        // A start time that falls anywhere within a buffer.
        const double start = fake().now + r.notice + 0.000123;
        tone(0.25f, start, 0.1f, r.rate);
        host_runs_until(start);
        host_runs(0.5);
        const heard h = find(fake(), 0.25f, r.rate);
        expect_on_time(h, start, r.rate);
        EXPECT_NEAR(h.tone_frame, 0, 0.1);
        EXPECT_EQ(h.frames, static_cast<std::size_t>(0.1f * r.rate));
        EXPECT_FALSE(h.stream->channels_differ);
        settle();
    }
}

// At any latency the host sets, frame 0 lands that long after its start
// time, the tone whole; its element starts as its tone is handed to its
// stream, timing::handoff_ahead before that frame is due at the output.
TEST_F(StreamPool, FirstFrameLandsOnItsStartTimePlusTheLatencySet) {
    for (const sytone::test::latency_case &r : sytone::test::latency_cases) {
        SCOPED_TRACE(testing::Message() << "latency " << r.latency << " s, " << r.buffer_frames
                                        << " frames per buffer at " << r.rate << " Hz, " << r.notice << " s notice");
        const latency_set set(r.latency);
        fake().buffer_frames = r.buffer_frames;
        const double start = fake().now + r.notice + 0.000123;
        tone(0.25f, start, 0.1f, r.rate);
        const SY_sound &element = *queue.sounds;
        const double handoff = start + r.latency - timing::handoff_ahead;
        host_runs_until(handoff - 0.0005);
        EXPECT_EQ(element.is_started, 0);
        host_runs_until(handoff);
        EXPECT_EQ(element.is_started, 1);
        host_runs(0.5 + timing::handoff_ahead);
        const heard h = find(fake(), 0.25f, r.rate);
        expect_on_time(h, start, r.rate);
        EXPECT_NEAR(h.tone_frame, 0, 0.1);
        EXPECT_EQ(h.frames, static_cast<std::size_t>(0.1f * r.rate));
        settle();
    }
}

// At latency 0, a tone with less notice than its stream needs to sound by
// its start (the output's 35 ms here, and the open) starts late: it skips
// exactly the frames already due, and ends on time.
TEST_F(StreamPool, ShortNoticeAtLatencyZeroSkipsWhatWasDue) {
    const latency_set set(0);
    struct row {
        double notice;      // enqueued (and the first tick) this long before its start; negative: after
        double open_cost;   // of its stream, opened in that tick
        double skipped;     // seconds of the tone not heard
    };
    const double ahead = fake().latency;   // a callback writes frames that reach the output this much later
    const std::vector<row> rows = {
        {0.05, 0, 0},          {ahead, 0, 0},       {0.02, 0, ahead - 0.02}, {0, 0, ahead},
        {-0.0123, 0, 0.0123 + ahead}, {0.05, 0.03, 0.03 + ahead - 0.05}, {-0.3, 0.01, 0.3 + 0.01 + ahead},
    };
    constexpr float rate = 48000, seconds = 0.5f;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.notice << " s notice, open " << r.open_cost << " s");
        fake().open_cost = r.open_cost;
        const double start = fake().now + r.notice;
        tone(0.25f, start, seconds, rate);
        SY_tick();
        fake().open_cost = 0;
        host_runs(1.0);
        const heard h = find(fake(), 0.25f, rate);
        expect_on_time(h, start, rate);
        EXPECT_NEAR(h.tone_frame, r.skipped * rate, 1.0);
        EXPECT_EQ(std::round(h.tone_frame) + static_cast<double>(h.frames), seconds * rate);
        settle();
    }
}

// SY_play_tone plays at once, whole, whatever the latency: heard
// timing::handoff_ahead after the call.
TEST_F(StreamPool, PlayToneIsHeardTheHandOffAfterTheCallAtAnyLatency) {
    for (const double latency : {0.0, 0.1, 3.0}) {
        SCOPED_TRACE(latency);
        const latency_set set(latency);
        pa_tone_callback_data record = reference::hand_built_record(marker, 48000, 0.1f, 0.25f);
        const double played_at = fake().now;
        SY_play_tone(&record);
        host_runs(0.5);
        const heard h = find(fake(), 0.25f, 48000);
        ASSERT_NE(h.stream, nullptr);
        EXPECT_NEAR(h.time, played_at + timing::handoff_ahead, 0.5 / 48000 + 1e-7);
        EXPECT_EQ(h.frames, 4800u);
        settle();
    }
}

// A latency that is negative, not finite or over 10 s is refused with a
// line, and the latency stays: tones land where it puts them.
TEST_F(StreamPool, ALatencyOutOfRangeIsRefused) {
    const latency_set set(0.25);
    testing::internal::CaptureStderr();
    for (const double bad : {-0.001, -1e300, 10.000001, 1e300, HUGE_VAL, -HUGE_VAL, double(NAN)}) {
        EXPECT_NE(SY_set_latency(bad), 0) << bad;
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("sytone: SY_set_latency: -0.001 s is not a latency (0 to 10 s)"), std::string::npos) << said;
    EXPECT_EQ(timing::output_latency(), 0.25);
    const double start = fake().now + 0.5;
    tone(0.25f, start);
    host_runs_until(start + 0.5);
    expect_on_time(find(fake(), 0.25f, 48000), start, 48000);
    EXPECT_NEAR(find(fake(), 0.25f, 48000).time, start + 0.25, 1e-4);
    EXPECT_EQ(SY_set_latency(10), 0);
    EXPECT_EQ(SY_set_latency(0), 0);
}

// SYTONE_LATENCY is read when the first tone is surveyed, once;
// SY_set_latency overrides it; a value that is not a latency is said, and
// the default kept.
TEST(Latency, TheEnvironmentsUntilTheHostSets) {
    struct row {
        const char *value;   // null: unset
        const char *read;    // what the probe prints
        const char *said;    // on standard error; null: nothing
    };
    const std::vector<row> rows = {
        {"0", "0\n0\n0.5\n", nullptr},
        {"0.25", "0.25\n0.25\n0.5\n", nullptr},
        {"10", "10\n10\n0.5\n", nullptr},
        {"", "0.1\n0.1\n0.5\n", nullptr},
        {nullptr, "0.1\n0.1\n0.5\n", nullptr},
        {"-0.1", "0.1\n0.1\n0.5\n",
         "sytone: SYTONE_LATENCY=-0.1 is not a latency in seconds (0 to 10); playing at 0.1 s\n"},
        {"11", "0.1\n0.1\n0.5\n", "sytone: SYTONE_LATENCY=11 is not a latency"},
        {"nan", "0.1\n0.1\n0.5\n", "sytone: SYTONE_LATENCY=nan is not a latency"},
        {"0.1s", "0.1\n0.1\n0.5\n", "sytone: SYTONE_LATENCY=0.1s is not a latency"},
        {"fast", "0.1\n0.1\n0.5\n", "sytone: SYTONE_LATENCY=fast is not a latency"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value != nullptr ? r.value : "(unset)");
        const auto [status, output] = in_child([&] {
            dup2(STDOUT_FILENO, STDERR_FILENO);
            if (r.value != nullptr) {
                setenv("SYTONE_LATENCY", r.value, 1);
            } else {
                unsetenv("SYTONE_LATENCY");
            }
            execl(LATENCY_PROBE, LATENCY_PROBE, "0.5", nullptr);
            _exit(127);
        });
        EXPECT_EQ(status, 0);
        EXPECT_NE(output.find(r.read), std::string::npos) << output;
        if (r.said != nullptr) {
            EXPECT_NE(output.find(r.said), std::string::npos) << output;
        } else {
            EXPECT_EQ(output.find("sytone:"), std::string::npos) << output;
        }
    }
}

// An output that gives no output time (some host APIs): the tone follows
// timing::fallback_lead of silence from the first buffer after it starts.
TEST_F(StreamPool, WithoutAnOutputTimeAToneFollowsAShortLead) {
    fake().reports_output_time = false;
    constexpr double rate = 44100;
    const auto lead = static_cast<std::size_t>(timing::fallback_lead * rate);
    for (const unsigned long buffer_frames : {383ul, 512ul}) {
        for (const double notice : {0.0005, 1.0}) {
            SCOPED_TRACE(testing::Message() << buffer_frames << " frames per buffer, " << notice << " s notice");
            fake().buffer_frames = buffer_frames;
            const double start = fake().now + notice;
            tone(0.25f, start, 0.1f, static_cast<float>(rate));
            host_runs_until(start);
            host_runs(0.5);
            const heard h = find(fake(), 0.25f, rate);
            ASSERT_NE(h.stream, nullptr);
            EXPECT_NEAR(h.tone_frame, 0, 0.1);
            // From a buffer's start, the first after the tone started.
            EXPECT_EQ((h.first - lead) % buffer_frames, 0u);
            EXPECT_LE(h.time - start,
                      static_cast<double>(buffer_frames) / rate + timing::fallback_lead + fake().latency);
            settle();
        }
    }
    fake().reports_output_time = true;
}

// A tone started late skips the frames already due, by the tick (which
// finds it late) or by its stream (whose first buffer comes too late, when
// the open took longer than the latency), and still ends on time.
TEST_F(StreamPool, LateStartsSkipExactly) {
    struct row {
        double tick_late;   // the first tick at or after the start comes this late
        double open_cost;   // the open of its stream, in the tick that starts it
        double skipped;     // seconds of the tone not heard, to within a buffer
    };
    const std::vector<row> rows = {
        {0.0123, 0, 0.0123}, {0.5, 0, 0.5}, {0, 0.15, 0.15 + 0.035 - 0.1}, {0.3, 0.12, 0.3 + 0.12 + 0.035 - 0.1},
    };
    constexpr float rate = 48000, seconds = 1.0f;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "tick " << r.tick_late << " s late, open " << r.open_cost << " s");
        fake().open_cost = r.open_cost;
        const double start = fake().now + 0.0001;
        tone(0.25f, start, seconds, rate);
        fake().advance(start + r.tick_late - fake().now);
        SY_tick();
        host_runs(1.5);
        const heard h = find(fake(), 0.25f, rate);
        expect_on_time(h, start, rate);
        if (r.open_cost == 0) {
            EXPECT_EQ(std::round(h.tone_frame), std::floor(r.tick_late * rate));
        } else {
            EXPECT_NEAR(h.tone_frame / rate, r.skipped, fake().buffer_frames / rate);
        }
        // Heard to its last frame, so it ends on time.
        EXPECT_EQ(std::round(h.tone_frame) + static_cast<double>(h.frames), seconds * rate);
        fake().open_cost = 0;
        settle();
    }
}

// A tone whose stream can sound it only after it was due (an open slower
// than the latency): fake_host::expect_late_tones_whole_skipped_or_said.
TEST_F(StreamPool, AToneTheOutputSoundsLateIsWholeSkippedOrSaid) {
    expect_late_tones_whole_skipped_or_said([this] {
        const heard h = find(fake(), late_tone_value, late_tone_rate);
        return late_tone{h.stream != nullptr, h.time, h.tone_frame, h.frames};
    });
}

// A host whose first tick after a tone's start comes late:
// fake_host::expect_a_tick_past_a_tones_end_said.
TEST_F(StreamPool, AToneWhollyDueAtItsFirstTickIsSaid) {
    expect_a_tick_past_a_tones_end_said([this] {
        const heard h = find(fake(), late_tone_value, late_tone_rate);
        return late_tone{h.stream != nullptr, h.time, h.tone_frame, h.frames};
    });
}

// A stream whose tone has played out plays its tail, then waits for the
// next tone of its rate for timing::reuse_window; it is not reused for a
// tone that starts once it has run for timing::longest_reuse.
TEST_F(StreamPool, ReuseWithinTheWindowAndNotPastIt) {
    struct row {
        double first_notice;   // of the first tone: 1 s opens its stream 0.6 s ahead
        double gap;            // from the first tone's start to the second's
        float second_rate;
        bool reused;
        // How long before its start the second tone is enqueued; negative:
        // after, so that it is due at once.
        double second_notice = -0.0005;
    };
    // The first tone (0.1 s) reaches the output 0.1 s after its start; the
    // callback renders 35 ms ahead, so its stream is idle from about 0.27 s
    // after the start and stops about 0.15 s later.
    const std::vector<row> rows = {
        {0.0005, 0.20, 48000, false},   // still in its tail
        {0.0005, 0.30, 48000, true},   {0.0005, 0.38, 48000, true},
        {0.0005, 0.50, 48000, false},   // stopped
        {0.0005, 0.30, 44100, false},   // another rate
        {1.0, 0.30, 48000, true},       // 0.9 s old at the second start
        {1.0, 0.405, 48000, false},     // 1.005 s old: its clock estimate is no longer trusted
        // Enqueued ahead: a coming tone takes a stream that is idle, and
        // keeps it past the window; while the first still plays, it gets
        // a stream opened ahead for it.
        {0.0005, 0.50, 48000, true, 0.12},
        {0.0005, 0.30, 48000, false, 0.2},
        {0.0005, 0.60, 48000, false, 0.1},   // enqueued once it had stopped
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.first_notice << " s notice, " << r.gap << " s apart, " << r.second_rate
                                        << " Hz, the second enqueued " << r.second_notice << " s ahead");
        const double start = fake().now + r.first_notice, second_start = start + r.gap;
        tone(0.25f, start);
        host_runs_until(start);
        host_runs_until(second_start - r.second_notice);
        tone(0.5f, second_start, 0.1f, r.second_rate);
        host_runs(0.8 + r.second_notice);
        const heard first = find(fake(), 0.25f, 48000), second = find(fake(), 0.5f, r.second_rate);
        expect_on_time(first, start, 48000);
        expect_on_time(second, second_start, r.second_rate);
        EXPECT_EQ(first.stream == second.stream, r.reused);
        EXPECT_EQ(tone_streams().size(), r.reused ? 1u : 2u);
        settle();
    }
}

// Each stream plays timing::tail_length of silence after its tone, and the
// element retires only once its stream has played that out and closed (or
// passed on to another tone).
TEST_F(StreamPool, RetiresOnlyAfterTheTailHasPlayedOut) {
    for (const unsigned long buffer_frames : {64ul, 512ul, 2048ul}) {
        SCOPED_TRACE(testing::Message() << buffer_frames << " frames per buffer");
        fake().buffer_frames = buffer_frames;
        const double start = fake().now + 0.2;
        tone(0.25f, start, 0.2f);
        double retired_at = 0;
        host_runs_until(start);
        while (queue.sounds != nullptr && fake().now < start + 5) {
            host_runs(0.001);
            if (queue.sounds == nullptr) retired_at = fake().now;
        }
        ASSERT_GT(retired_at, 0) << "never retired";
        ASSERT_EQ(tone_streams().size(), 1u);
        const fake_output::stream &s = *tone_streams()[0];
        const double tone_end = s.time_of(s.end_of_sound());
        EXPECT_NEAR(tone_end, start + 0.2 + timing::output_latency(), 1 / 48000.0);
        // The tail, then the wait for another tone, in silence.
        EXPECT_GE(s.left.size() - s.end_of_sound(), (timing::tail_length + timing::reuse_window) * 48000);
        EXPECT_TRUE(s.closed);
        EXPECT_GE(retired_at, s.time_of(s.left.size()));
        settle();
    }
}

// A tone in an element and record the host built itself plays and
// retires like the library's own; a record the host plays again itself
// after its element retired, and then gives back, is freed once that
// stream lets it go.
TEST_F(StreamPool, HostElementsAndRecordsPlayedAgain) {
    pa_tone_callback_data own = reference::hand_built_record(marker, 48000, 0.1f, 0.25f);
    SY_sound element{};
    element.tone_data = &own;
    const double start = fake().now + 0.2;
    element.start_time = start;
    element.sample_rate = 48000;
    LN_append(queue.sounds, &element);
    queue.sounds = &element;
    host_runs_until(start);
    while (queue.sounds != nullptr && fake().now < start + 3) host_runs(0.001);
    EXPECT_EQ(queue.sounds, nullptr) << "the host's element retired";
    expect_on_time(find(fake(), 0.25f, 48000), start, 48000);

    pa_tone_callback_data *record = tone(0.5f, fake().now + 0.05);
    host_runs(0.05);
    while (queue.sounds != nullptr && fake().now < start + 6) host_runs(0.001);
    ASSERT_EQ(queue.sounds, nullptr);
    record->current_sample = 0;
    SY_play_tone(record);
    SY_release_tone(record);   // freed once its stream closes (ASan watches)
    host_runs(1.0);
    EXPECT_EQ(fake().open_now(), 0);
}

// A stream opened ahead for a tone whose element the host then took out
// of the queue itself plays silence until timing::longest_wait after the
// tone was due, and is closed then.
TEST_F(StreamPool, AStreamPreparedForAToneTheHostTookAwayCloses) {
    const double start = fake().now + 0.5;
    tone(0.25f, start);
    host_runs(0.05);
    ASSERT_EQ(tone_streams().size(), 1u) << "opened ahead";
    LN_drop(queue.sounds);
    queue.sounds = nullptr;
    host_runs_until(start + timing::longest_wait - 0.002);
    const fake_output::stream &s = *tone_streams()[0];
    EXPECT_FALSE(s.closed);
    host_runs(0.004);
    EXPECT_TRUE(s.closed);
    EXPECT_EQ(s.first_sound(), s.left.size()) << "nothing heard";
}

// A stream the sound server stops mid-tone is closed and its tone retired
// with a line on standard error; the next tone gets a new stream.
TEST_F(StreamPool, ALostStreamRetiresItsTone) {
    const double start = fake().now + 0.1;
    tone(0.25f, start, 2.0f);
    host_runs_until(start + 0.5);
    ASSERT_EQ(tone_streams().size(), 1u);
    testing::internal::CaptureStderr();
    fake().stop(*fake().streams[fake().streams[0]->sample_rate == silent_rate ? 1 : 0]);
    host_runs(0.01);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(queue.sounds, nullptr);
    EXPECT_NE(said.find("stopped before the tone ended"), std::string::npos) << said;

    const double next = fake().now + 0.05;
    tone(0.5f, next);
    host_runs_until(next);
    host_runs(0.4);
    expect_on_time(find(fake(), 0.5f, 48000), next, 48000);
    EXPECT_EQ(tone_streams().size(), 2u);
}

// At most 32 streams: tones due past the limit wait and start as streams
// free up, with the frames already due skipped, so that they still end on
// time; the silent stream gives way to a due tone.
TEST_F(StreamPool, ThirtyTwoStreamsAtMostAndTheSilentStreamGivesWay) {
    // 36 tones due at once: the first 32 enqueued start on time; the other
    // 4, long enough to be heard after waiting, when streams free up.
    struct kind {
        int count;
        float seconds, first_value, spacing;
    };
    const kind on_time{32, 0.3f, 1 / 40.0f, 1 / 40.0f}, waiting{4, 2.0f, 0.84f, 0.04f};
    const double start = fake().now + 2.0;
    std::vector<pa_tone_callback_data *> records;
    for (const kind &k : {on_time, waiting}) {
        for (int i = 0; i < k.count; ++i) records.push_back(tone(k.first_value + i * k.spacing, start, k.seconds));
    }
    host_runs(1.0);
    ASSERT_NE(silent_stream(), nullptr);
    const fake_output::stream &silent = *silent_stream();
    EXPECT_FALSE(silent.closed) << "held while tones are coming";
    host_runs_until(start);
    EXPECT_TRUE(silent.closed) << "gave way to the due tones";
    host_runs(3.0);
    EXPECT_LE(fake().most_open, static_cast<int>(timing::max_open_streams));

    std::size_t n = 0;
    for (const kind *kp : {&on_time, &waiting}) {
        const kind &k = *kp;
        for (int i = 0; i < k.count; ++i, ++n) {
            SCOPED_TRACE(testing::Message() << "tone " << n);
            const heard h = find(fake(), k.first_value + i * k.spacing, 48000, k.spacing);
            expect_on_time(h, start, 48000);
            // Every one ends on time.
            EXPECT_EQ(std::round(h.tone_frame) + static_cast<double>(h.frames), records[n]->sample_count);
            if (kp == &on_time) {
                EXPECT_EQ(std::round(h.tone_frame), 0);
            } else {
                EXPECT_GT(h.tone_frame / 48000, 0.2) << "waited for a stream";
            }
        }
    }
}

// The silent stream is held while a tone is due within
// timing::sink_wake_ahead, and closed once none is coming.
TEST_F(StreamPool, TheSilentStreamIsHeldWhileAToneIsComing) {
    const double start = fake().now + timing::sink_wake_ahead + 0.5;
    tone(0.25f, start);
    host_runs(0.4);
    EXPECT_EQ(fake().opens, 0) << "nothing is coming within its reach yet";
    host_runs(0.2);
    ASSERT_NE(silent_stream(), nullptr);
    host_runs_until(start - 0.002);
    EXPECT_FALSE(silent_stream()->closed);
    host_runs_until(start);
    EXPECT_TRUE(silent_stream()->closed) << "no tone is coming";
}

// Streams are opened and closed ahead only where the call's recent cost
// fits before the next start: slow opens (PipeWire's take 26-85 ms) and
// closes start no tone of a melody late.
TEST_F(StreamPool, OpensAndClosesOnlyWhereTheirCostFits) {
    struct row {
        double open_cost, close_cost;
    };
    for (const row &r : {row{0, 0}, row{0.04, 0}, row{0.085, 0.01}, row{0.04, 0.04}}) {
        SCOPED_TRACE(testing::Message() << "open " << r.open_cost << " s, close " << r.close_cost << " s");
        fake().open_cost = r.open_cost;
        fake().close_cost = r.close_cost;
        // Most too far apart for a stream to be reused, so they need opens,
        // each made in a gap while the one before plays.
        constexpr int tones = 16;
        std::vector<double> starts;
        double start = fake().now + 0.3;
        for (int i = 0; i < tones; ++i) {
            starts.push_back(start);
            tone(0.125f + i / 64.0f, start, 0.12f);
            start += 0.15 + 0.001 * (i % 17);
        }
        host_runs(start - fake().now + 0.6);
        for (int i = 0; i < tones; ++i) {
            SCOPED_TRACE(testing::Message() << "tone " << i);
            const heard h = find(fake(), 0.125f + i / 64.0f, 48000, 1 / 64.0f);
            expect_on_time(h, starts[i], 48000);
            // Within the tick: a tick held up by a call would start it late.
            EXPECT_LT(h.tone_frame, 0.001 * 48000) << "started late";
        }
        settle();
    }
    fake().open_cost = fake().close_cost = 0;
}

// A stalled server makes every open slow: a tick waits for one such open
// at most, and the other tones due with it start from the next ticks (late,
// the frames already due skipped), all heard.
TEST_F(StreamPool, ATickWaitsForOneSlowOpenAtMost) {
    fake().open_cost = 0.3;
    const double start = fake().now + 0.0005;   // no time to open ahead for all
    const float values[] = {0.125f, 0.25f, 0.375f, 0.5f};
    for (float value : values) tone(value, start, 2.0f);
    double longest_tick = 0;
    for (int i = 0; i < 3000; ++i) {
        fake().advance(0.001);
        const double before = fake().now;
        SY_tick();
        longest_tick = std::max(longest_tick, fake().now - before);
    }
    EXPECT_LT(longest_tick, fake().open_cost + 0.001);
    for (float value : values) EXPECT_NE(find(fake(), value, 48000).stream, nullptr) << value << " not heard";
    fake().open_cost = 0;
}

// A stream the output refuses (its open or its start) ends the process at
// the C boundary with the documented line, from every exported call that
// opens streams: a tick starting a due tone or opening ahead for a coming
// one, a host's own walk with iterator, SY_play_tone.
TEST_F(StreamPool, ARefusedStreamEndsTheProcessWithTheDocumentedLine) {
    enum class by { tick_due, tick_ahead, host_walk, play_tone };
    struct row {
        const char *what;
        by call;
        std::deque<int> open_results, start_results;
        bool device;
        int code;
    };
    const int no_device = sytone::detail::output_device_unavailable;
    const std::vector<row> rows = {
        {"open refused, due tone", by::tick_due, {-9999}, {}, true, -9999},
        {"start refused, due tone", by::tick_due, {}, {-9986}, true, -9986},
        {"open refused ahead", by::tick_ahead, {-9996}, {}, true, -9996},
        {"open refused, host's walk", by::host_walk, {-9999}, {}, true, -9999},
        {"no device, SY_play_tone", by::play_tone, {}, {}, false, no_device},
        {"start refused, SY_play_tone", by::play_tone, {}, {-9986}, true, -9986},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const auto [status, said] = in_child([&] {
            fake().open_results = r.open_results;
            fake().start_results = r.start_results;
            fake().device = r.device;
            switch (r.call) {
            case by::tick_due:
                tone(0.25f, fake().now);
                host_runs(0.01);
                break;
            case by::tick_ahead:
                tone(0.25f, fake().now + 0.3);
                host_runs(0.1);
                break;
            case by::host_walk:
                tone(0.25f, fake().now);
                fake().advance(0.001);
                LN_iterate(queue.sounds, nullptr, iterator);
                break;
            case by::play_tone: {
                pa_tone_callback_data record = reference::hand_built_record(marker, 48000, 0.01f);
                SY_play_tone(&record);
                break;
            }
            }
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said, "PortAudio error: " + std::to_string(r.code) + "\n");
    }
}

}  // namespace
