// Live play: the schedule through the library's queue at wall-clock times.
#pragma once

#include <csignal>

#include "SY_functions.h"
#include "score.h"

namespace sy_play {

struct live_settings {
    SY_tone_generator wave = SY_sine_wave_generator;
    unsigned rate = 44100;
    double start_time = -1;   // seconds since the epoch; negative: right away
    bool progress = false;    // the one-line display on standard error
};

// Set by the signal handler; play() stops early once it is non-zero.
extern volatile std::sig_atomic_t stop_signal;
// SIGINT and SIGTERM set stop_signal; a second one ends the process.
void install_stop_handlers();

// Plays the schedule and returns the exit status: 0, 1 when the audio
// cannot be initialised ("PortAudio error: N" on standard output, as the
// library reports a stream that cannot be opened), 128 + the signal when
// stopped early.
int play(const std::vector<timed_event> &timed, const live_settings &settings);

}  // namespace sy_play
