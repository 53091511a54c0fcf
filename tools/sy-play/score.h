// The score of sy-play: tokens NOTE[:BEATS], chords NOTE+NOTE..., rests r,
// held compactly (8 bytes a note), and their times at a tempo.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sy_play {

struct pitch_settings {
    double reference = 440;   // Hz of A in the library's octave 5
    bool spn = false;         // octaves in scientific pitch notation (A4 = reference)
    double tempo = 120;       // beats per minute
    unsigned rate = 44100;    // frames per second
};

// A pitch as written: letter, modifier and octave packed in 11 bits, so a
// score keeps no text. rest_pitch stands for a rest.
using pitch_code = uint16_t;
constexpr pitch_code rest_pitch = 0x7ff;

// One note of a score. A token is a run of notes: its first note, then the
// other notes of its chord, each marked in_chord.
struct note {
    float beats;          // the token's length in beats
    pitch_code pitch;
    uint16_t in_chord;    // 1: sounds with the note before it
};

struct score {
    std::vector<note> notes;
    std::size_t tokens = 0;
    std::size_t largest_chord = 0;   // the most notes of one token
    double beats = 0;                // the whole score's
};

// Limits on what a score's text may hold: a token, a line.
constexpr std::size_t max_token_length = 256;
constexpr std::size_t max_line_length = 1 << 20;

// A bad token: what() reads "token 3 "H5": unknown note letter 'H'".
struct score_error : std::runtime_error {
    score_error(std::size_t position, std::string token, std::size_t line, const std::string &reason);
    std::size_t position;   // 1-based, counting every token
    std::string token;
    std::size_t line;       // 0 for a token of the command line
    std::string reason;
};

// Text that is no score at all (binary data, a line or token past the
// limits): what() says what is wrong, line where.
struct text_error : std::runtime_error {
    text_error(std::size_t line, const std::string &reason);
    std::size_t line;
};

// Parses tokens into a score, one at a time; throws score_error at the
// first bad one. Besides the notation, a note must lie below half the rate
// and a token's length must fit a tone record.
class score_parser {
public:
    explicit score_parser(const pitch_settings &settings) : settings_(settings) {}
    void add(std::string_view token, std::size_t line);
    score take() { return std::move(score_); }

private:
    pitch_settings settings_;
    score score_;
};

// Whitespace-separated tokens of the command line's arguments.
void parse_args(const std::vector<std::string> &args, score_parser &parser);

// Score text fed in pieces, as read: whitespace-separated tokens, '#'
// comments out the rest of its line. Memory stays bounded by the limits
// above whatever the input; binary data (a control character other than
// white space) is a text_error.
class text_reader {
public:
    explicit text_reader(score_parser &parser) : parser_(parser) {}
    void feed(std::string_view bytes);
    void finish();   // the end of the input

private:
    void end_token();
    score_parser &parser_;
    std::string token_;
    std::size_t line_ = 1;
    std::size_t line_length_ = 0;
    bool in_comment_ = false;
};

void parse_text(std::string_view text, score_parser &parser);

// The library's octave of a note written in scientific pitch notation:
// SPN octaves turn at C, the library's at A.
unsigned library_octave_of_spn(char letter, unsigned spn_octave);

// The note's name as written ("F#5"; "r" for a rest).
std::string pitch_name(pitch_code pitch);
// A token's text from its notes ("C5+E5+G5:2"); beats of 1 are left out.
std::string token_text(std::span<const note> token);

// Frequencies of every pitch code at the settings' reference and octaves.
class pitch_table {
public:
    explicit pitch_table(const pitch_settings &settings);
    double hz(pitch_code pitch) const { return hz_[pitch]; }

private:
    std::vector<double> hz_;
};

// Walks a score token by token: each token's notes, start (seconds from
// the first beat) and duration as the library takes it.
class score_cursor {
public:
    score_cursor(const score &s, double tempo);
    bool done() const { return next_ >= notes_.size(); }
    std::span<const note> token() const { return notes_.subspan(next_, count_); }
    double start() const { return beat_ * seconds_per_beat_; }
    float duration() const { return static_cast<float>(notes_[next_].beats * seconds_per_beat_); }
    void next();

private:
    void measure();
    std::span<const note> notes_;
    double seconds_per_beat_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
    double beat_ = 0;
};

double total_seconds(const score &s, double tempo);

}  // namespace sy_play
