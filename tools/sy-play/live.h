// Live play: the score through the library's queue at wall-clock times.
#pragma once

#include <csignal>

#include "SY_functions.h"
#include "score.h"

namespace sy_play {

struct live_settings {
    pitch_settings pitch;     // the rate and the reference (the master gain: waves.h)
    double start_time = -1;   // seconds since the epoch; negative: once the output runs
    bool progress = false;    // the one-line display on standard error
    bool say_start = false;   // a start beyond a second from now: one line saying when
};

// How far ahead of its start a note is queued: the queue holds only what
// is about to sound, so each tick's work follows that, not the score's length.
constexpr double feed_ahead = 3.0;

// Set by the signal handler; play() and the renderer stop early once it is
// non-zero.
extern volatile std::sig_atomic_t stop_signal;
// SIGINT, SIGTERM and SIGHUP set stop_signal; a second one ends the process.
void install_stop_handlers();

// Plays the score and returns the exit status: 0, 1 when the whole score
// lies before now (nothing left to play) or the audio cannot be initialised ("PortAudio error: N" on standard output, as the
// library reports a stream that cannot be opened), 128 + the signal when
// stopped early: the tones playing then fade out from where they are,
// keeping their phase, and the rest are dropped.
int play(const score &s, const live_settings &settings);

}  // namespace sy_play
