// A host over the fake output: it enqueues tones, ticks every millisecond
// as the fake's clock runs, and gives everything back at the end. The
// engine's tests, for either output mode, derive their fixtures from it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "fake_output.h"
#include "reference_waves.h"
#include "timing.h"

namespace sytone::test {

// value + t / 64 at t seconds into the tone: a frame heard tells which tone
// (values 1/8 apart, or 1/64 apart for tones under 0.25 s) and which of its
// frames it is.
inline float marker(float time, float value) { return value + time / 64.0f; }

// The output latency set for the scope; the default again afterwards.
class latency_set {
public:
    explicit latency_set(double seconds) { EXPECT_EQ(SY_set_latency(seconds), 0) << seconds; }
    ~latency_set() { SY_set_latency(0.1); }
    latency_set(const latency_set &) = delete;
    latency_set &operator=(const latency_set &) = delete;
};

// Latencies a host may set, each with buffers, a rate and a notice: both
// modes' tests of where frame 0 lands.
struct latency_case {
    double latency;
    unsigned long buffer_frames;
    float rate;
    double notice;   // how long before its start the tone is enqueued
};
inline const std::vector<latency_case> latency_cases = {
    {0, 383, 44100, 1.0},  {0, 512, 48000, 0.2},   {0, 64, 48000, 0.1},       {0.001, 1024, 48000, 0.7},
    {0.02, 441, 44100, 1}, {0.5, 512, 22050, 1.0}, {2.5, 383, 44100, 0.0005}, {10, 2048, 96000, 0.3},
};

// What was heard of a tone: where its first frame reached the output
// (wall clock), which frame of the tone that was, and how many in a row.
struct late_tone {
    bool heard = false;
    double time = 0;
    double tone_frame = 0;
    std::size_t frames = 0;
};

class fake_host : public ::testing::Test {
protected:
    fake_output &fake() { return output_.fake; }

    static constexpr float late_tone_value = 0.25f;
    static constexpr uint32_t late_tone_rate = 48000;

    // Tones (marker late_tone_value, at late_tone_rate) whose first frame
    // the output can sound only after it was due, the open being slower
    // than the latency: SY_play_tone's, and one enqueued with a negative
    // start time (no time to keep), are heard whole, late; one enqueued
    // for a start time skips what was due, so it ends on time, and one
    // that this leaves nothing of is not heard, and said so (not lost
    // without a word). find tells what the mode's streams hold of it.
    void expect_late_tones_whole_skipped_or_said(const std::function<late_tone()> &find) {
        enum how_played { played, enqueued_for_now, enqueued_without_time };
        struct row {
            how_played how;
            float seconds;
            bool said;   // a line says it is not heard
        };
        const row rows[] = {{played, 0.03f, false},           {played, 0.3f, false},
                            {enqueued_without_time, 0.03f, false}, {enqueued_for_now, 0.3f, false},
                            {enqueued_for_now, 0.03f, true}};
        constexpr double open_cost = 0.2, rate = late_tone_rate;
        // The first buffer reaches the output the open and the output's
        // latency after the call: past the tone's due time by this much.
        const double late = open_cost + fake().latency - detail::timing::handoff_ahead;
        const double within_a_buffer = static_cast<double>(fake().buffer_frames) / rate;
        for (const row &r : rows) {
            const char *const how[] = {"SY_play_tone", "enqueued for now", "enqueued with a negative start time"};
            SCOPED_TRACE(testing::Message() << how[r.how] << ", " << r.seconds << " s");
            fake().open_cost = open_cost;
            pa_tone_callback_data record =
                reference::hand_built_record(marker, late_tone_rate, r.seconds, late_tone_value);
            const double called = fake().now;
            testing::internal::CaptureStderr();
            if (r.how == played) {
                SY_play_tone(&record);
            } else {
                tone(late_tone_value, r.how == enqueued_for_now ? called : -1.0, r.seconds,
                     static_cast<float>(late_tone_rate));
            }
            host_runs(1.0);
            const std::string said = testing::internal::GetCapturedStderr();
            fake().open_cost = 0;
            EXPECT_EQ(queue.sounds, nullptr);
            EXPECT_EQ(said.find("is not heard") != std::string::npos, r.said) << said;
            const late_tone h = find();
            const double frames = record.sample_count;   // as SY_enqueue_tone counts them too
            if (r.said) {
                EXPECT_FALSE(h.heard);
            } else if (r.how != enqueued_for_now) {
                ASSERT_TRUE(h.heard) << "not heard";
                EXPECT_EQ(static_cast<double>(h.frames), frames);
                EXPECT_EQ(std::round(h.tone_frame), 0);
                // Handed over at the call (enqueued: at the next tick).
                EXPECT_NEAR(h.time, called + detail::timing::handoff_ahead + late, within_a_buffer);
            } else {
                ASSERT_TRUE(h.heard) << "not heard";
                // Each frame heard where its start time and the latency put it.
                EXPECT_NEAR(h.time, called + std::round(h.tone_frame) / rate + detail::timing::output_latency(),
                            0.5 / rate + 1e-6);
                EXPECT_NEAR(h.tone_frame / rate, late, within_a_buffer);
                EXPECT_EQ(std::round(h.tone_frame) + static_cast<double>(h.frames), frames);
            }
            settle();
        }
    }

    // A host whose first tick after a tone's start comes late (stalled on a
    // loaded machine): late by less than the tone, the rest is heard and
    // nothing said; late past its end, nothing can sound, and a line says
    // so rather than the tone retiring without a word. find tells what the
    // mode's streams hold of the tone (marker late_tone_value).
    void expect_a_tick_past_a_tones_end_said(const std::function<late_tone()> &find) {
        struct row {
            double late;   // the first tick after the start time
            bool heard;
        };
        for (const row r : {row{0.05, true}, row{0.25, false}}) {
            SCOPED_TRACE(r.late);
            tone(late_tone_value, fake().now - r.late, 0.1f, static_cast<float>(late_tone_rate));
            testing::internal::CaptureStderr();
            host_runs(1.0);
            const std::string said = testing::internal::GetCapturedStderr();
            EXPECT_EQ(queue.sounds, nullptr) << "the tone did not retire";
            EXPECT_EQ(find().heard, r.heard);
            EXPECT_EQ(said.find("is not heard") != std::string::npos, !r.heard) << said;
            settle();
        }
    }

    // The host ticks every millisecond for that long.
    void host_runs(double seconds, double tick = 0.001) {
        for (double t = 0; t < seconds - 1e-9; t += tick) {
            fake().advance(tick);
            SY_tick();
        }
    }

    // The host ticks every millisecond until time, and at time exactly.
    void host_runs_until(double time) {
        while (fake().now + 0.001 < time) host_runs(0.001);
        fake().advance(time - fake().now);
        SY_tick();
    }

    // Gives every record back and runs until the queue is empty and every
    // stream closed; then forgets the fake's streams.
    void settle() {
        for (pa_tone_callback_data *record : records_) SY_release_tone(record);
        records_.clear();
        for (int i = 0; i < 10000 && (queue.sounds != nullptr || fake().open_now() > 0); ++i) host_runs(0.001);
        ASSERT_EQ(queue.sounds, nullptr);
        ASSERT_EQ(fake().open_now(), 0);
        fake().streams.clear();
        fake().most_open = 0;
    }

    pa_tone_callback_data *tone(float value, double start_time, float duration = 0.1f, float rate = 48000,
                                SY_tone_generator generator = marker) {
        pa_tone_callback_data *record = SY_enqueue_tone(generator, rate, duration, value, start_time);
        records_.push_back(record);
        return record;
    }

private:
    installed_fake output_;
    std::vector<pa_tone_callback_data *> records_;
};

}  // namespace sytone::test
