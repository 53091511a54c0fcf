// The sound queue without an audio device: tones due far in the future,
// sample-player elements, and a player of the test's own.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>

#include "scheduler_support.h"

int player_init_calls = 0;
extern "C" int PL_init_player(void) noexcept {
    ++player_init_calls;
    return 0;
}

// Read before any test runs.
const uint8_t is_empty_at_load = queue.is_empty;
const bool player_initialized_at_load = player_is_initialized != 0;

void reset_queue() {
    std::vector<SY_sound *> all;
    LN_iterate(queue.sounds, &all, [](void *e, void *all) {
        static_cast<std::vector<SY_sound *> *>(all)->push_back(static_cast<SY_sound *>(e));
    });
    for (SY_sound *e : all) {
        if (e->tone_data != nullptr) {
            SY_release_tone(e->tone_data);   // withdraws the library's waiting tones
        } else {
            LN_drop(e);
        }
    }
    queue.sounds = nullptr;
    SY_tick();
}

namespace {

class Scheduler : public ::testing::Test {
protected:
    void SetUp() override { reset_queue(); }
    void TearDown() override { reset_queue(); }

    // Host elements live as long as the test, past its last tick.
    player_sound &sound(double start_time, uint32_t sample_count) {
        return sounds_.emplace_back(start_time, sample_count);
    }

private:
    std::deque<player_sound> sounds_;
};

TEST(SchedulerAtLoad, QueueIsNotEmptyAndPlayerNotInitialized) {
    EXPECT_EQ(is_empty_at_load, 0);
    EXPECT_FALSE(player_initialized_at_load);
}

TEST_F(Scheduler, PlayerIsInitialisedOnceOnFirstEnqueue) {
    player_is_initialized = 0;
    const int before = player_init_calls;
    SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    EXPECT_EQ(player_init_calls, before + 1);
    EXPECT_EQ(player_is_initialized, 1);

    // A host that sets the flag itself is never initialised by the library.
    reset_queue();
    player_is_initialized = 1;
    const int after = player_init_calls;
    SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    EXPECT_EQ(player_init_calls, after);
}

TEST_F(Scheduler, EnqueueFillsRecordAndElement) {
    struct row {
        float rate, duration;
        uint32_t record_rate, sample_count;
    };
    for (const row &r : {row{44100, 1.0f, 44100, 44100}, row{22050.75f, 2.0f, 22050, 44101},
                         row{48000, 0.0f, 48000, 0}, row{8000, 0.0001f, 8000, 0}}) {
        const double start = far_future();
        pa_tone_callback_data *record = SY_enqueue_tone(SY_square_wave_generator, r.rate, r.duration, 440, start);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->tone_generator, SY_square_wave_generator);
        EXPECT_EQ(record->sample_rate, r.record_rate);
        EXPECT_EQ(record->sample_count, r.sample_count);
        EXPECT_EQ(record->current_sample, 0u);
        EXPECT_EQ(record->duration, r.duration);
        EXPECT_EQ(record->value, 440.0f);
        EXPECT_EQ(record->left_amplitude, 1.0f);
        EXPECT_EQ(record->right_amplitude, 1.0f);
        SY_sound *element = queue.sounds;
        ASSERT_NE(element, nullptr);
        EXPECT_EQ(element->tone_data, record);
        EXPECT_EQ(element->sound_data, nullptr);
        EXPECT_EQ(element->is_started, 0);
        EXPECT_EQ(element->start_time, start);
        EXPECT_EQ(element->sample_rate, static_cast<double>(r.rate));   // not truncated
    }
}

TEST_F(Scheduler, CountsTruncateAndSaturate) {
    player_is_initialized = 1;
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct row {
        float rate, duration;
        uint32_t record_rate, sample_count;
    };
    const row rows[] = {
        // The rate: toward zero, its low 32 bits, saturating at 2^63 - 1
        // and -2^63 first; the count: toward zero, held to 0 .. 2^32 - 1.
        {44100.9f, 0.5f, 44100, 22050},
        {5e9f, 1.0f, 705032704, 0xFFFFFFFFu},
        {nan, 1.0f, 0, 0},
        {inf, 1.0f, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {-inf, 1.0f, 0, 0},
        {-44100.5f, 1.0f, 4294923196u, 0},
        {44100, -1.0f, 44100, 0},
        {-44100, -1.0f, 4294923196u, 44100},
    };
    for (const row &r : rows) {
        pa_tone_callback_data *record = SY_enqueue_tone(SY_sine_wave_generator, r.rate, r.duration, 1, far_future());
        EXPECT_EQ(record->sample_rate, r.record_rate) << r.rate;
        EXPECT_EQ(record->sample_count, r.sample_count) << r.rate << " x " << r.duration;
    }
}

TEST_F(Scheduler, TickOnEmptyQueueSetsIsEmpty) {
    queue.is_empty = 0;
    SY_tick();
    EXPECT_EQ(queue.is_empty, 1);
    EXPECT_EQ(queue.sounds, nullptr);
}

TEST_F(Scheduler, WaitingElementStartsAtItsTime) {
    player_sound &later = sound(SY_seconds_since_epoch() + 0.05, 100);
    later.append_to_queue();
    SY_tick();
    EXPECT_EQ(later.element.is_started, 0);
    while (SY_seconds_since_epoch() < later.element.start_time) {}
    SY_tick();
    EXPECT_EQ(later.element.is_started, 1);
    // On time: within what the loop overshoots, which on a loaded machine
    // (or under a sanitizer) can be a millisecond or more.
    EXPECT_LT(later.sound.current_sample, 0.01f * 44100);
}

TEST_F(Scheduler, LateAndNegativeStarts) {
    const double now = SY_seconds_since_epoch();
    player_sound &late = sound(now - 0.1, 100000);
    player_sound &at_next_tick = sound(-5, 100000);
    player_sound &nan_start = sound(std::nan(""), 100000);
    late.append_to_queue();
    at_next_tick.append_to_queue();
    nan_start.append_to_queue();
    SY_tick();
    // 0.1 s late at 44100 frames per second: the frames already due are skipped.
    EXPECT_EQ(late.element.is_started, 1);
    EXPECT_GE(late.sound.current_sample, 4409.9f);   // the epoch time carries ~0.2 us of rounding
    EXPECT_LT(late.sound.current_sample, 4410.0f + 0.01f * 44100);
    // A negative start time starts from the beginning.
    EXPECT_EQ(at_next_tick.element.is_started, 1);
    EXPECT_EQ(at_next_tick.sound.current_sample, 0.0f);
    // A NaN start time never comes.
    EXPECT_EQ(nan_start.element.is_started, 0);
}

TEST_F(Scheduler, FinishedElementsLeaveAndTheQueueReportsEmptyOneTickLater) {
    player_sound &a = sound(-1, 0);   // over as soon as it starts
    player_sound &b = sound(-1, 10);
    a.append_to_queue();
    b.append_to_queue();
    SY_tick();   // starts both; nothing is tested for completion in that pass
    EXPECT_EQ(a.element.is_started, 1);
    EXPECT_EQ(queue.sounds, &b.element);
    SY_tick();   // a is over
    EXPECT_EQ(queue.sounds, &b.element);
    EXPECT_EQ(queue.is_empty, 0);
    SY_tick();   // b still short of its end
    EXPECT_EQ(queue.sounds, &b.element);
    b.sound.current_sample = 9.5f;
    SY_tick();
    EXPECT_EQ(queue.sounds, &b.element);
    b.finish();
    SY_tick();   // removes the last element but leaves is_empty at 0
    EXPECT_EQ(queue.sounds, nullptr);
    EXPECT_EQ(queue.is_empty, 0);
    SY_tick();
    EXPECT_EQ(queue.is_empty, 1);
}

TEST_F(Scheduler, RemovingTheNamedElementKeepsTheOthersQueued) {
    player_sound &first = sound(-1, 10);
    player_sound &named = sound(-1, 10);
    first.append_to_queue();
    named.append_to_queue();
    SY_tick();
    named.finish();
    SY_tick();
    // queue.sounds named the finished element; it now names one still queued.
    EXPECT_EQ(queue.sounds, &first.element);
    player_sound &joined = sound(-1, 10);
    joined.append_to_queue();
    SY_tick();
    EXPECT_EQ(joined.element.is_started, 1);
    first.finish();
    joined.finish();
    SY_tick();
    EXPECT_EQ(queue.sounds, nullptr);
}

// A host may step elements itself with iterator, outside a tick: the one
// queue.sounds names may leave, one element at a time, and the others stay
// queued and reached.
TEST_F(Scheduler, AHostsOwnStepsRemoveTheNamedElementAndKeepTheOthers) {
    player_sound &first = sound(-1, 10);
    player_sound &second = sound(-1, 10);
    player_sound &named = sound(-1, 10);
    for (player_sound *p : {&first, &second, &named}) p->append_to_queue();
    SY_tick();
    for (int i = 0; i < 2; ++i) {
        SY_sound *was_named = queue.sounds;
        was_named->sound_data->current_sample = static_cast<float>(was_named->sound_data->sample_count);
        iterator(was_named, nullptr);
        ASSERT_NE(queue.sounds, was_named) << "names a removed element";
        ASSERT_NE(queue.sounds, nullptr);
    }
    player_sound &joined = sound(-1, 10);
    joined.append_to_queue();
    SY_tick();
    EXPECT_EQ(joined.element.is_started, 1) << "joined the others";
    for (player_sound *p : {&first, &second, &named, &joined}) p->finish();
    SY_tick();
    EXPECT_EQ(queue.sounds, nullptr);
}

TEST_F(Scheduler, ElementWithoutPayloadNeverFinishes) {
    player_sound &empty = sound(-1, 0);
    empty.element.sound_data = nullptr;
    empty.append_to_queue();
    for (int i = 0; i < 5; ++i) SY_tick();
    EXPECT_EQ(empty.element.is_started, 1);
    EXPECT_EQ(queue.sounds, &empty.element);
    EXPECT_EQ(queue.is_empty, 0);
}

TEST_F(Scheduler, GetQueueReportsEmptyUntilTheNextTick) {
    SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    SY_queue *q = SY_get_queue();
    EXPECT_EQ(q, &queue);
    EXPECT_EQ(q->is_empty, 1);
    SY_tick();
    EXPECT_EQ(q->is_empty, 0);
}

TEST_F(Scheduler, ReleasingAWaitingToneWithdrawsIt) {
    player_is_initialized = 1;
    pa_tone_callback_data *first = SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    pa_tone_callback_data *last = SY_enqueue_tone(SY_sine_wave_generator, 44100, 1, 440, far_future());
    SY_release_tone(last);   // the element queue.sounds names
    ASSERT_NE(queue.sounds, nullptr);
    EXPECT_EQ(queue.sounds->tone_data, first);
    SY_release_tone(first);
    EXPECT_EQ(queue.sounds, nullptr);
    SY_release_tone(nullptr);
    SY_tick();
    EXPECT_EQ(queue.is_empty, 1);
}

TEST_F(Scheduler, ReleaseIgnoresRecordsItDidNotMake) {
    pa_tone_callback_data own{};
    SY_release_tone(&own);   // not from SY_enqueue_tone: left alone
    SUCCEED();
}

TEST(Clock, IsTheWallClock) {
    const double before = static_cast<double>(time(nullptr));
    const double now = SY_seconds_since_epoch();
    EXPECT_GE(now, before);
    EXPECT_LT(now, before + 2);
}

}  // namespace
