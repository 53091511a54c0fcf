// The score of sy-play: tokens NOTE[:BEATS], chords NOTE+NOTE..., rests r,
// and their times at a tempo.
#pragma once

#include <cstddef>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sy_play {

// A token and where it came from; line is 0 for a token of the command line.
struct source_token {
    std::string text;
    std::size_t line = 0;
};

std::vector<source_token> tokens_from_args(const std::vector<std::string> &args);
// Whitespace-separated tokens; '#' comments out the rest of its line.
std::vector<source_token> tokens_from_stream(std::istream &in);

struct pitch_settings {
    double reference = 440;   // Hz of A in the library's octave 5
    bool spn = false;         // octaves in scientific pitch notation (A4 = reference)
    double tempo = 120;       // beats per minute
    unsigned rate = 44100;    // frames per second
};

// One token: a note, a chord (frequencies in Hz) or a rest (none).
struct event {
    std::string text;
    double beats = 1;
    std::vector<double> frequencies;
};

struct score_error : std::runtime_error {
    score_error(std::size_t position, const source_token &token, const std::string &reason);
    std::size_t position;   // 1-based, counting every token
    source_token token;
    std::string reason;
};

// Reads every token; throws score_error at the first bad one. Besides the
// notation, a note must lie below half the rate and a token's length must
// fit a tone record.
std::vector<event> parse_score(const std::vector<source_token> &tokens, const pitch_settings &settings);

// The library's octave of a note written in scientific pitch notation:
// SPN octaves turn at C, the library's at A.
unsigned library_octave_of_spn(char letter, unsigned spn_octave);

// An event placed in time: start in seconds from the first beat, duration
// as the library takes it.
struct timed_event {
    const event *source;
    double start = 0;
    float duration = 0;
};

std::vector<timed_event> schedule(const std::vector<event> &events, double tempo);
double total_seconds(const std::vector<timed_event> &timed);

}  // namespace sy_play
