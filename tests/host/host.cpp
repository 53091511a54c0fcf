// A C++ host of the installed library: a generator of its own (a lambda),
// a tone scheduled a little ahead on the wall clock, and the headers' C++
// face (extern "C", noexcept).
#include <LN_functions.h>
#include <PL_functions.h>
#include <SY_functions.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

static_assert(noexcept(SY_tick()) && noexcept(SY_enqueue_tone(nullptr, 0, 0, 0, 0)));

int main() {
    constexpr float rate = 48000;
    constexpr float seconds = 0.2f;
    // A fresh server's sink is idle, and holds a new stream's buffers back
    // for up to 2 s: a tone with less notice than 3 s may not be heard
    // (the library says so on standard error). The first enqueue also
    // starts the audio system, which eats into those 3 s: with 3 s, one run
    // beside other work heard nothing.
    constexpr double lead = 5.0;
    const SY_tone_generator fifth = [](float time, float hz) {
        return 0.5f * std::sin(6.2831853f * hz * time) + 0.25f * std::sin(6.2831853f * 1.5f * hz * time);
    };
    SY_queue *const queue_state = SY_get_queue();
    const double start = SY_seconds_since_epoch() + lead;
    pa_tone_callback_data *const tone = SY_enqueue_tone(fifth, rate, seconds, 330, start);
    if (tone == nullptr) {
        std::fprintf(stderr, "host-cpp: SY_enqueue_tone returned null\n");
        return 1;
    }
    do {
        SY_tick();
        if (SY_seconds_since_epoch() > start + 10) {
            std::fprintf(stderr, "host-cpp: the queue has not run dry 10 s after the tone was due\n");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (queue_state->is_empty == 0);
    const double over = SY_seconds_since_epoch();

    std::printf("host-cpp: %u of %u frames at %u Hz, over %.3f s after the start time\n", tone->current_sample,
                tone->sample_count, tone->sample_rate, over - start);
    bool ok = tone->sample_rate == 48000 && tone->sample_count == 9600 && tone->current_sample >= tone->sample_count;
    if (!ok) std::fprintf(stderr, "host-cpp: expected 9600 of 9600 frames at 48000 Hz\n");
    // A tone due later cannot be over before its due time plus its length.
    if (over < start + seconds) {
        std::fprintf(stderr, "host-cpp: the queue ran dry before the tone could have played\n");
        ok = false;
    }
    SY_release_tone(tone);
    return ok ? 0 : 1;
}
