// The engine in the shared output mode over a fake output (no sound
// server): one stream at the device's rate mixes every tone; where each tone is
// heard, to the frame; chords on one frame; when the stream opens and
// closes; what a stopped or refused stream does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "SY_functions.h"
#include "fake_host.h"
#include "fake_output.h"
#include "in_child.h"
#include "reference_waves.h"
#include "timing.h"

using sytone::test::fake_output;
using sytone::test::fake_host;
using sytone::test::late_tone;
using sytone::test::latency_set;
using sytone::test::marker;
namespace timing = sytone::detail::timing;

namespace {

// For tones heard together: each adds its value, so a sum tells how many.
float constant(float, float value) { return value; }

// Heard to the mix frame nearest its time: within half a frame, and the
// resolution of a wall clock's double near 1e9 s.
double frame_tolerance(double rate) { return 0.5 / rate + 1e-6; }

// A tone heard where its start time, the frame it was started from and the
// fixed latency put it (a tick after the start time skips the frames
// already due).
void expect_on_time(const fake_output::stream &s, long index, double tone_frame, double start, double rate) {
    EXPECT_NEAR(s.time_of(static_cast<std::size_t>(index)),
                start + std::round(tone_frame) / rate + sytone::detail::timing::output_latency(), frame_tolerance(rate));
}

class SharedStream : public fake_host {
protected:
    void SetUp() override {
        ASSERT_EQ(SY_set_output_mode("shared"), 0);
        player_is_initialized = 1;   // no player: the fake is the only output
        tone_fade_in_duration = tone_fade_out_duration = 0;   // every frame at its value
    }
    void TearDown() override {
        settle();
        tone_fade_in_duration = tone_fade_out_duration = 0.05f;
    }




};

// The frame of the stream at which a tone of that marker value is first
// heard, and which frame of the tone that is; index -1 if never.
struct heard {
    const fake_output::stream *stream = nullptr;
    long index = -1;
    double tone_frame = 0;
    std::size_t frames = 0;
};
heard find(const fake_output &fake, float value, double rate, std::size_t from = 0) {
    heard h;
    const auto of_tone = [&](float v) { return v >= value && v < value + 0.125f; };
    for (const auto &s : fake.streams) {
        for (std::size_t i = from; i < s->left.size(); ++i) {
            if (!of_tone(s->left[i])) continue;
            h.stream = s.get();
            h.index = static_cast<long>(i);
            h.tone_frame = (s->left[i] - value) * 64.0 * rate;
            while (i < s->left.size() && of_tone(s->left[i])) ++i;
            h.frames = i - static_cast<std::size_t>(h.index);
            return h;
        }
    }
    return h;
}

// Frame 0 lands where its start time and the fixed latency put it, to half
// a frame (the mix frame nearest), whatever the buffers, the rate and the
// stream's age: opened seconds ahead, or in the tick that starts the tone.
// A tone at the device's rate is mixed frame for frame, not resampled.
TEST_F(SharedStream, FirstFrameLandsOnItsStartTimePlusTheLatency) {
    struct row {
        unsigned long buffer_frames;
        float rate;
        double notice;
    };
    const std::vector<row> rows = {
        {383, 44100, 1.0}, {383, 44100, 0.0005}, {64, 48000, 2.5},  {1024, 48000, 1.0},
        {512, 22050, 0.3}, {2048, 96000, 0.02},  {441, 44100, 0.7}, {1, 8000, 0.2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.buffer_frames << " frames per buffer at " << r.rate << " Hz, "
                                        << r.notice << " s notice");
        fake().buffer_frames = r.buffer_frames;
        fake().device_rate = r.rate;
        const double start = fake().now + r.notice + 0.000123;
        tone(0.25f, start, 0.1f, r.rate);
        host_runs_until(start);
        host_runs(0.5);
        const heard h = find(fake(), 0.25f, r.rate);
        ASSERT_NE(h.stream, nullptr);
        EXPECT_NEAR(h.tone_frame, 0, 0.1);
        expect_on_time(*h.stream, h.index, h.tone_frame, start, r.rate);
        EXPECT_EQ(h.frames, static_cast<std::size_t>(0.1f * r.rate));
        EXPECT_FALSE(h.stream->channels_differ);
        EXPECT_EQ(fake().opens, 1);
        settle();
        fake().opens = 0;
    }
}

// A late start skips the frames already due: the frame the tick chose is
// heard where the start time puts that frame.
TEST_F(SharedStream, LateStartsSkipExactly) {
    for (double late : {0.0123, 0.25}) {
        SCOPED_TRACE(late);
        const double start = fake().now - late;
        tone(0.5f, start, 0.4f, 48000);
        host_runs(0.6);   // the first tick 1 ms on
        const heard h = find(fake(), 0.5f, 48000);
        ASSERT_NE(h.stream, nullptr);
        const double frame = std::round(h.tone_frame);
        EXPECT_NEAR(frame, (late + 0.001) * 48000, 1.0);
        expect_on_time(*h.stream, h.index, h.tone_frame, start, 48000);
        EXPECT_EQ(h.frames, static_cast<std::size_t>(0.4f * 48000) - static_cast<std::size_t>(frame));
        settle();
    }
}

// At any latency the host sets, frame 0 is mixed where its start time and
// that latency put it, the tone whole; a chord's notes share that frame.
TEST_F(SharedStream, FirstFrameLandsOnItsStartTimePlusTheLatencySet) {
    for (const sytone::test::latency_case &r : sytone::test::latency_cases) {
        SCOPED_TRACE(testing::Message() << "latency " << r.latency << " s, " << r.buffer_frames
                                        << " frames per buffer at " << r.rate << " Hz, " << r.notice << " s notice");
        const latency_set set(r.latency);
        fake().buffer_frames = r.buffer_frames;
        fake().device_rate = r.rate;
        const double start = fake().now + r.notice + 0.000123;
        for (int i = 0; i < 4; ++i) tone(0.125f, start, 0.1f, r.rate, constant);
        host_runs_until(start + r.latency - timing::handoff_ahead);
        host_runs(0.5 + timing::handoff_ahead);
        ASSERT_EQ(fake().streams.size(), 1u);
        const fake_output::stream &s = *fake().streams[0];
        const std::size_t onset = s.first_sound();
        ASSERT_LT(onset, s.left.size());
        EXPECT_NEAR(s.time_of(onset), start + r.latency, frame_tolerance(r.rate));
        EXPECT_EQ(s.left[onset], 0.5f) << "not every note starts on the first frame";
        EXPECT_EQ(s.end_of_sound() - onset, static_cast<std::size_t>(0.1f * r.rate));
        settle();
    }
}

// At latency 0, a tone with less notice than the stream needs to mix it by
// its start (the output's 35 ms here; the open, when the tone opens the
// stream; the next callback, when it is open) starts late: it skips
// exactly the frames already due, and ends on time.
TEST_F(SharedStream, ShortNoticeAtLatencyZeroSkipsWhatWasDue) {
    const latency_set set(0);
    struct row {
        double notice;      // enqueued (and the first tick) this long before its start; negative: after
        double open_cost;   // of the stream, opened in that tick
        bool stream_open;   // already, for a tone 2 s later
    };
    const double ahead = fake().latency;   // a callback mixes frames that reach the output this much later
    const std::vector<row> rows = {
        {0.05, 0, false},   {ahead, 0, false}, {0.02, 0, false},    {0, 0, false},       {-0.0123, 0, false},
        {0.05, 0.03, false}, {-0.3, 0.01, false}, {0.02, 0, true}, {0.0005, 0, true}, {-0.0123, 0, true},
    };
    constexpr float rate = 48000, seconds = 0.5f;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.notice << " s notice, open " << r.open_cost << " s, stream open "
                                        << r.stream_open);
        if (r.stream_open) tone(0.75f, fake().now + 2.0, 0.1f, rate);
        host_runs(0.0503);   // between callbacks
        fake().open_cost = r.open_cost;
        const double start = fake().now + r.notice;
        tone(0.25f, start, seconds, rate);
        SY_tick();
        fake().open_cost = 0;
        const double handed_over = fake().now;   // after the open
        host_runs(1.0);
        ASSERT_EQ(fake().streams.size(), 1u);
        const fake_output::stream &s = *fake().streams[0];
        // The first frame the callback could mix: that of the first buffer
        // after the hand-off.
        std::size_t first = 0;
        while (s.time_of(first) < handed_over + ahead) first += fake().buffer_frames;
        const double skipped = std::max(0.0, s.time_of(first) - start);
        const heard h = find(fake(), 0.25f, rate);
        ASSERT_NE(h.stream, nullptr);
        expect_on_time(s, h.index, h.tone_frame, start, rate);
        EXPECT_NEAR(h.tone_frame, skipped * rate, 1.0);
        EXPECT_EQ(std::round(h.tone_frame) + static_cast<double>(h.frames), seconds * rate);
        settle();
    }
}

// The notes of a chord start on one frame, whether enqueued long ahead or
// in the last milliseconds, in ticks of their own; 256 of them too, on one
// stream, and every one retires.
TEST_F(SharedStream, NotesDueTogetherShareOneFrame) {
    struct row {
        int notes;
        std::vector<double> notices;   // enqueued this long ahead, in turn
    };
    const std::vector<row> rows = {{3, {1.0}}, {8, {1.0, 0.3, 0.005}}, {8, {0.005}}, {256, {0.5}}, {256, {0.0005}}};
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.notes << " notes, " << r.notices.size() << " notices from "
                                        << r.notices.front() << " s");
        fake().device_rate = 44100;
        const double start = fake().now + r.notices.front() + 0.000321;
        const float each = 1.0f / static_cast<float>(r.notes);   // a power of two: the sum is exact
        for (int i = 0; i < r.notes; ++i) {
            const double notice = r.notices[static_cast<std::size_t>(i) % r.notices.size()];
            if (fake().now < start - notice) host_runs_until(start - notice);
            tone(each, start, 0.05f, 44100, constant);
        }
        host_runs_until(start);
        host_runs(0.4);
        ASSERT_EQ(fake().streams.size(), 1u);
        const fake_output::stream &s = *fake().streams[0];
        const std::size_t onset = s.first_sound();
        ASSERT_LT(onset, s.left.size());
        EXPECT_NEAR(s.time_of(onset), start + timing::output_latency(), frame_tolerance(44100));
        EXPECT_EQ(s.left[onset], 1.0f) << "not every note starts on the first frame";
        EXPECT_EQ(s.end_of_sound() - onset, static_cast<std::size_t>(0.05f * 44100));
        EXPECT_EQ(queue.sounds, nullptr);
        settle();
    }
}

// SY_play_tone mixes the tone at once: heard timing::handoff_ahead after
// the call whatever the latency (the default latency, by default), from
// current_sample as the host left it.
TEST_F(SharedStream, PlayToneMixesAtOnce) {
    for (const double latency : {0.1, 0.0, 3.0}) {
        SCOPED_TRACE(latency);
        const latency_set set(latency);
        pa_tone_callback_data record = reference::hand_built_record(marker, 48000, 0.2f, 0.75f);
        record.current_sample = 960;
        const double played_at = fake().now;
        SY_play_tone(&record);
        host_runs(0.5);
        const heard h = find(fake(), 0.75f, 48000);
        ASSERT_NE(h.stream, nullptr);
        EXPECT_NEAR(h.tone_frame, 960, 0.1);
        EXPECT_NEAR(h.stream->time_of(static_cast<std::size_t>(h.index)), played_at + timing::handoff_ahead,
                    frame_tolerance(48000));
        EXPECT_EQ(record.current_sample, record.sample_count);
        settle();
    }
}

// A tone the stream can mix only after it was due (its open slower than
// the latency): fake_host::expect_late_tones_whole_skipped_or_said.
TEST_F(SharedStream, AToneTheOutputSoundsLateIsWholeSkippedOrSaid) {
    expect_late_tones_whole_skipped_or_said([this] {
        const heard h = find(fake(), late_tone_value, late_tone_rate);
        if (h.stream == nullptr) return late_tone{};
        return late_tone{true, h.stream->time_of(static_cast<std::size_t>(h.index)), h.tone_frame, h.frames};
    });
}

// A host whose first tick after a tone's start comes late:
// fake_host::expect_a_tick_past_a_tones_end_said.
TEST_F(SharedStream, AToneWhollyDueAtItsFirstTickIsSaid) {
    expect_a_tick_past_a_tones_end_said([this] {
        const heard h = find(fake(), late_tone_value, late_tone_rate);
        if (h.stream == nullptr) return late_tone{};
        return late_tone{true, h.stream->time_of(static_cast<std::size_t>(h.index)), h.tone_frame, h.frames};
    });
}

// The stream opens at the device's rate while a tone is coming (early
// enough to wake an idle sink), serves a whole melody and the tones of other
// rates (resampled into it), and closes timing::shared_linger after its
// last tone.
TEST_F(SharedStream, OneStreamAtTheDeviceRateOpensAheadAndClosesAfterItsLastTone) {
    const double start = fake().now + 2.0;
    for (int i = 0; i < 6; ++i) tone(0.25f + 0.125f * i, start + 0.3 * i, 0.1f, 48000);
    tone(-0.5f, start + 0.1, 0.1f, 44100, constant);   // below zero: apart from the markers
    tone(-0.75f, start + 0.4, 0.1f, 8000, constant);
    host_runs(0.1);
    ASSERT_EQ(fake().open_now(), 1) << "opened ahead";
    host_runs_until(start + 1.6);
    ASSERT_EQ(fake().opens, 1);
    const fake_output::stream &s = *fake().streams[0];
    EXPECT_EQ(s.sample_rate, 48000);
    for (int i = 0; i < 6; ++i) {
        const heard h = find(fake(), 0.25f + 0.125f * i, 48000);
        ASSERT_NE(h.stream, nullptr) << i;
        expect_on_time(*h.stream, h.index, h.tone_frame, start + 0.3 * i, 48000);
    }
    // The resampled steps cross half their height where they begin and end,
    // to half a frame of their own rate (their placement) and one of the mix.
    const auto crossing = [&s](double from, float level, bool falling) {
        auto i = static_cast<std::size_t>(std::llround((from - s.first_frame_time) * 48000));
        while (i + 1 < s.left.size() && (s.left[i + 1] <= level) != falling) ++i;
        return s.time_of(i) + (level - s.left[i]) / (s.left[i + 1] - s.left[i]) / 48000;
    };
    for (const auto &[at, rate, height] :
         {std::tuple{start + 0.1, 44100.0, -0.5f}, std::tuple{start + 0.4, 8000.0, -0.75f}}) {
        SCOPED_TRACE(rate);
        const double heard = at + timing::default_output_latency;
        const double tolerance = 0.5 / rate + 1.0 / 48000;
        // A tick after the start time skips the frames already due: the
        // onset lies that many whole frames of the tone's rate late.
        const double late = crossing(heard - 0.002, height / 2, true) - heard;
        EXPECT_NEAR(late, std::round(late * rate) / rate, tolerance);
        EXPECT_GE(late, -tolerance);
        EXPECT_LE(late, 0.001 + tolerance);
        EXPECT_NEAR(crossing(heard + 0.05, height / 2, false), heard + 0.1, tolerance);
        EXPECT_NEAR(s.left[static_cast<std::size_t>(std::llround((heard + 0.05 - s.first_frame_time) * 48000))],
                    height, 0.001f);
    }
    // The last tone ends at start + 1.6; it is mixed out shortly after.
    host_runs_until(start + 1.6 + timing::shared_linger - 0.1);
    EXPECT_EQ(fake().open_now(), 1) << "closed before the linger was over";
    host_runs(0.3);
    EXPECT_EQ(fake().open_now(), 0);
}

// A tone at a rate no stream could open at ends the process as a refused
// stream does; the shared stream stays at the device's rate.
TEST_F(SharedStream, ARateOutsideTheResamplersRangeEndsTheProcessWithTheDocumentedLine) {
    for (const float rate : {1.0f, 999.0f, 384001.0f, 1e9f}) {
        SCOPED_TRACE(rate);
        const auto [status, output] = in_child([this, rate] {
            tone(0.25f, fake().now + 0.01, 0.1f, rate);
            host_runs(0.1);
        });
        EXPECT_EQ(status, 1);
        EXPECT_EQ(output, "PortAudio error: -9997\n");
    }
}

// The slower the open, the longer the stream stays after its last tone
// (under PipeWire's PulseAudio server an open takes tens of milliseconds,
// which a tone enqueued at the last moment after a pause would wait for).
TEST_F(SharedStream, AStreamWhoseOpenWasSlowStaysLonger) {
    struct linger_case {
        double open_cost, linger;
    };
    for (const linger_case c : {linger_case{0, timing::shared_linger}, linger_case{0.002, timing::shared_linger},
                                linger_case{0.03, 6.0}, linger_case{0.5, timing::shared_linger_longest}}) {
        SCOPED_TRACE(c.open_cost);
        fake().open_cost = c.open_cost;
        const int opened = fake().opens;
        const double start = fake().now + 1.0;
        tone(0.5f, start, 0.1f, 48000);
        host_runs_until(start + 0.3);
        ASSERT_EQ(fake().opens, opened + 1);
        // Mixed out by start + 0.1; the linger runs from the tick after.
        host_runs_until(start + 0.1 + c.linger - 0.1);
        EXPECT_EQ(fake().open_now(), 1) << "closed before the linger was over";
        host_runs(0.3);
        EXPECT_EQ(fake().open_now(), 0);
    }
}

// The server stops the stream mid-tone: the tone is lost and retires (with
// a line on standard error), and the next tone gets a new stream.
TEST_F(SharedStream, AStoppedStreamRetiresItsTonesAndANewOneServesTheNext) {
    const double start = fake().now + 0.2;
    tone(0.25f, start, 1.0f);
    host_runs_until(start + 0.3);
    ASSERT_EQ(fake().streams.size(), 1u);
    fake().stop(*fake().streams[0]);
    testing::internal::CaptureStderr();
    host_runs(0.05);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("stopped before the tone ended"), std::string::npos) << said;
    EXPECT_EQ(queue.sounds, nullptr);
    const double next = fake().now + 0.1;
    tone(0.5f, next, 0.1f);
    host_runs_until(next);
    host_runs(0.3);
    ASSERT_EQ(fake().streams.size(), 2u);
    const heard h = find(fake(), 0.5f, 48000);
    ASSERT_EQ(h.stream, fake().streams[1].get());
    expect_on_time(*h.stream, h.index, h.tone_frame, next, 48000);
}

// The stream a due tone needs is refused: the process ends with the
// documented line, from a tick and from SY_play_tone. A refusal for coming
// tones only waits for their start.
TEST_F(SharedStream, ARefusedStreamEndsTheProcessWithTheDocumentedLine) {
    const auto [tick_status, tick_output] = in_child([this] {
        fake().open_results = {-9999, -9999};
        tone(0.25f, fake().now + 0.5);
        host_runs(0.4);   // refused ahead: not the end yet
        std::printf("still running\n");
        host_runs(0.2);
    });
    EXPECT_EQ(tick_status, 1);
    EXPECT_EQ(tick_output, "still running\nPortAudio error: -9999\n");

    const auto [play_status, play_output] = in_child([this] {
        fake().start_results = {-9998};
        pa_tone_callback_data record = reference::hand_built_record(marker, 48000, 0.01f, 0.25f);
        SY_play_tone(&record);
    });
    EXPECT_EQ(play_status, 1);
    EXPECT_EQ(play_output, "PortAudio error: -9998\n");
}

// The host switches modes while tones play: each tone finishes on the
// stream it began on, the next plays in the new mode, and the queue empties
// with every stream closed.
TEST_F(SharedStream, TonesPlayingFinishInTheModeTheyBeganIn) {
    ASSERT_EQ(SY_set_output_mode("per-tone"), 0);
    const double first = fake().now + 0.05;
    tone(0.25f, first, 0.3f);
    host_runs_until(first + 0.1);
    ASSERT_EQ(SY_set_output_mode("shared"), 0);
    const double second = fake().now + 0.05;
    tone(0.5f, second, 0.1f);
    host_runs_until(second + 0.5);
    const heard a = find(fake(), 0.25f, 48000), b = find(fake(), 0.5f, 48000);
    ASSERT_NE(a.stream, nullptr);
    ASSERT_NE(b.stream, nullptr);
    EXPECT_NE(a.stream, b.stream);
    EXPECT_EQ(a.frames, static_cast<std::size_t>(0.3f * 48000));
    EXPECT_EQ(b.frames, static_cast<std::size_t>(0.1f * 48000));
    expect_on_time(*a.stream, a.index, a.tone_frame, first, 48000);
    expect_on_time(*b.stream, b.index, b.tone_frame, second, 48000);
}

// An unknown mode is refused with a line, and the mode stays.
TEST_F(SharedStream, AnUnknownModeIsRefused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(SY_set_output_mode("mixed"), -1);
    EXPECT_EQ(SY_set_output_mode(nullptr), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("\"mixed\" is not an output mode"), std::string::npos) << said;
    const double start = fake().now + 0.1;
    tone(0.25f, start);
    host_runs_until(start + 0.3);
    EXPECT_EQ(fake().opens, 1);
    EXPECT_NE(find(fake(), 0.25f, 48000).stream, nullptr);
}

// A device whose clock runs 100 or 300 ppm fast or slow against the wall
// clock: over ten minutes of one stream, every tone is heard on the frame
// its start time and the latency put it at on the wall clock (within a
// frame), from the first tone, some 3 s after the open.
TEST_F(SharedStream, EveryToneOnItsWallClockFrameWhileTheDeviceClockRunsOff) {
    const double rate = 16000;
    for (const double ppm : {100.0, -100.0, 300.0, -300.0}) {
        SCOPED_TRACE(testing::Message() << "device clock " << ppm << " ppm fast");
        fake().clock_ppm = ppm;
        fake().device_rate = rate;
        std::vector<double> starts;
        // Every 0.75 s (the stream stays open), at every phase of a frame.
        for (double at = fake().now + timing::sink_wake_ahead + 0.5; starts.size() < 800; at += 0.75 + 0.0000137) {
            starts.push_back(at);
            tone(0.25f, at, 0.1f, rate);
        }
        // The host ticks every 10 ms, and at each start time.
        for (const double start : starts) {
            while (fake().now + 0.01 < start) host_runs(0.01, 0.01);
            host_runs_until(start);
        }
        host_runs(0.5);
        ASSERT_EQ(fake().streams.size(), 1u);
        const fake_output::stream &s = *fake().streams[0];
        int off = 0;
        for (const double start : starts) {
            const double tolerance = 1.0 / rate;
            const double expected = start + timing::output_latency();
            const auto index = static_cast<std::size_t>((expected - s.first_frame_time) * rate * s.speed);
            const heard h = find(fake(), 0.25f, rate, index - 20 - static_cast<std::size_t>(tolerance * rate));
            ASSERT_NE(h.stream, nullptr);
            EXPECT_EQ(h.frames, static_cast<std::size_t>(0.1f * rate));
            if (std::fabs(s.time_of(static_cast<std::size_t>(h.index)) - (expected + std::round(h.tone_frame) / rate)) >
                tolerance) {
                ++off;
                ADD_FAILURE() << "the tone at " << start - starts.front() << " s is heard "
                              << (s.time_of(static_cast<std::size_t>(h.index)) - expected) * 1e3 << " ms late";
            }
            if (off > 5) break;
        }
        settle();
    }
}

}  // namespace
