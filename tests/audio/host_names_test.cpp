// A host that defines an unrelated `iterator` and `tone_callback` of its
// own (host_names.c): the dynamic linker hands the host's out for those
// names, yet the library's own tick still reaches its own definitions, and
// the host hears its tone whole.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SY_functions.h"
#include "fixture.h"

extern "C" int host_iterator_calls;
extern "C" int host_tone_callback_calls;

using namespace sytone::test;

TEST(host_names, a_host_iterator_does_not_take_over_the_tick) {
    // The host's definition is the one every caller outside libsy gets.
    void *library = dlopen("libsy.so.1", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    ASSERT_NE(dlsym(RTLD_DEFAULT, "iterator"), dlsym(library, "iterator"))
        << "the host's iterator does not interpose: this test shows nothing";
    dlclose(library);

    init_player_once();
    judge_take([] {
        recorder rec;
        const double start = SY_seconds_since_epoch() + 0.1;
        pa_tone_callback_data *tone = SY_enqueue_tone(SY_sine_wave_generator, 44100, 0.3f, 440, start);
        ASSERT_NE(tone, nullptr);
        const SY_queue *q = SY_get_queue();
        do {
            SY_tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (q->is_empty == 0 && SY_seconds_since_epoch() < start + 5);
        EXPECT_EQ(q->is_empty, 1) << "the queue has not emptied 5 s after the tone was due";
        EXPECT_EQ(rendered_frames(*tone), tone->sample_count);
        SY_release_tone(tone);
        const recording r = rec.stop();
        const std::vector<burst> bursts = find_bursts(r.left);
        ASSERT_EQ(bursts.size(), 1u);
        expect_whole_tone(r.left, bursts[0], 0.3, 440);
    });
    EXPECT_EQ(host_iterator_calls, 0);
    EXPECT_EQ(host_tone_callback_calls, 0);
}
