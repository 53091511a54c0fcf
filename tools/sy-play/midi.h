// Standard MIDI Files (types 0 and 1) read into a score: every note at
// its own start and length through the file's tempo map, its velocity as
// its loudness and its channel's program as its wave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "score.h"

namespace sy_play {

// MIDI channels 1-16 as bits 0-15. Channel 10 holds drums, which have no
// pitch to play: left out unless asked for.
constexpr uint16_t default_channels = 0xffff & ~(1u << 9);

// "1-9,11,12" or "all" as channel bits; throws std::invalid_argument
// with the reason.
uint16_t channels_named(std::string_view text);

struct midi_settings {
    unsigned rate = 44100;
    double reference = 440;            // Hz of key 69, the A above middle C
    uint16_t channels = default_channels;
    int wave = -1;                     // a wave_index for every note; -1: by program
};

// A file's bytes are MIDI when they open with "MThd".
bool is_midi(std::span<const unsigned char> head);

// The wave each General MIDI program family plays with (programs 1-8,
// 9-16, ... 121-128), documented in docs/sy-play.1.
wave_index wave_of_program(unsigned program);

// A file that is no well-formed type 0 or 1 MIDI file: what() is one line
// naming the fault and its byte offset.
struct midi_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What reading left out, besides the channels not chosen: notes of no
// length (on and off at one tick) and keys at or above half the rate.
struct midi_report {
    std::size_t empty = 0;
    std::size_t too_high = 0;
    std::size_t channel_notes[16] = {};   // notes each channel holds, chosen or not
};

// Reads the whole file; the notes come in plays_before order. Memory: the file, 16 bytes a note played and a
// tempo change, and a fixed table of the keys held; more than max_notes
// notes or tempo changes is a midi_error.
score read_midi(std::span<const unsigned char> file, const midi_settings &settings, midi_report &report);

}  // namespace sy_play
