// The five waves by wave_index, and the generators notes play with: the
// wave scaled by the master gain (-g) and the note's velocity.
#pragma once

#include "SY_functions.h"
#include "score.h"

namespace sy_play {

extern const SY_tone_generator waves[wave_count];

// The master gain, linear; set before the first tone is queued and never
// while tones play (the generators read it on the audio threads).
void set_master_gain(float gain);

// A note's level: the master gain times its velocity's gain.
float note_level(unsigned velocity);

// The generator of a note of this wave and velocity: the plain wave at a
// level of 1, else one that scales it (a function for each wave and
// velocity, since a generator carries no context).
SY_tone_generator generator_for(unsigned wave, unsigned velocity);

}  // namespace sy_play
