// What the scheduler tests share: a player of the test's own (the library
// must use it instead of the real one) and elements carrying a sample-player
// sound, which start and retire without an audio device.
#pragma once

#include <cstdint>
#include <vector>

#include "LN_functions.h"
#include "SY_functions.h"

// Counts the calls; initialises no audio.
extern int player_init_calls;

// A sample-player element due at start_time, whose sound is sample_count
// frames long; the host appends it to the queue's list.
struct player_sound {
    SY_sound element{};
    pa_callback_data sound{};

    player_sound(double start_time, uint32_t sample_count, double rate = 44100) {
        element.sound_data = &sound;
        element.start_time = start_time;
        element.sample_rate = rate;
        sound.sample_count = sample_count;
    }
    void append_to_queue() {
        LN_append(queue.sounds, &element);
        queue.sounds = &element;
    }
    void finish() { sound.current_sample = static_cast<float>(sound.sample_count); }
};

// A start time no test reaches.
inline double far_future() { return SY_seconds_since_epoch() + 1e6; }

// Empties the queue between tests that share a process.
void reset_queue();
