// The score of sy-play: notes with their own start times, lengths,
// loudness and wave, held compactly (16 bytes a note) and in order of
// their start. Written as text (tokens NOTE[:BEATS], chords NOTE+NOTE...,
// rests r, voices, tempo and option directives) or read from a MIDI file
// (midi.h).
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

// The five waves, in the order of waves[] (waves.h).
enum wave_index : uint8_t { sine_wave, square_wave, triangle_wave, saw_wave, layered_wave };
constexpr unsigned wave_count = 5;
// The wave's name as --wave takes it; -1 for an unknown name.
int wave_named(std::string_view name);
const char *wave_name(unsigned wave);

// Loudness of a note, as MIDI gives it: 1 to 127, 127 at full scale.
constexpr uint8_t full_velocity = 127;

// One note: a pitch in semitones from the reference A (the library's A5,
// SPN's A4), so that every notation and a MIDI key come to one number.
struct note {
    double start;        // seconds from the score's beginning
    float seconds;       // the tone's length, as SY_enqueue_tone takes it
    int8_t semitones;
    uint8_t velocity;    // 1..127
    uint8_t wave;        // a wave_index
    uint8_t spare = 0;
};

// The order of a score's notes: by start, then pitch, length, velocity
// and wave; a total order, so sorting needs no stable (allocating) sort.
bool plays_before(const note &a, const note &b);

struct score {
    std::vector<note> notes;   // by start
    double seconds = 0;        // to the end of the last note or rest
    std::size_t tokens = 0;    // of a text score, directives included
    std::size_t voices = 1;
};

// Limits on what a score's text may hold: a token, a line; and on any
// score, its notes (16 MiB of them).
constexpr std::size_t max_token_length = 256;
constexpr std::size_t max_line_length = 1 << 20;
constexpr std::size_t max_notes = 1 << 20;
// A tone's frame count is a 32-bit field; stay well inside it.
constexpr double max_frames = 2147483648.0;

// Input text as a message may show it: bytes that are no printable UTF-8
// (control bytes, invalid sequences, a BOM, C1 and direction controls)
// escaped as \xNN or \uNNNN, and cut after max_characters with "..."
// added. No byte of input that a terminal would
// act on passes through it.
std::string escaped(std::string_view text, std::size_t max_characters = SIZE_MAX);
// escaped() in double quotes, cut after 40 characters: a token in a message.
std::string quoted(std::string_view text);

// A bad token: what() reads "token 3 "H5": unknown note letter 'H'".
struct score_error : std::runtime_error {
    score_error(std::size_t position, std::string token, std::size_t line, const std::string &reason);
    std::size_t position;   // 1-based, counting every token
    std::string token;      // as written
    std::size_t line;       // 0 for a token of the command line
    std::string reason;
};

// Text that is no score at all (binary data, a line or token past the
// limits, more notes than a score holds): what() says what is wrong, line
// where (0: not one line's fault).
struct text_error : std::runtime_error {
    text_error(std::size_t line, const std::string &reason);
    std::size_t line;
};

// Parses tokens into a score, one at a time; throws score_error at the
// first bad one. Besides the notation, a note must lie below half the rate
// and a note's length must fit a tone record.
//
// The grammar beyond single tokens:
//  - C4:2+E4:1: a chord's notes may have lengths of their own; one without
//    takes the length of the chord's last note (1 if that has none), and
//    the chord lasts as long as its last note: the next token starts then.
//  - NAME: (a name that is no note, ending in ':') switches to that voice;
//    each voice has its own time, starting at 0, so voices written one
//    after another sound together. Tokens before any name are voice "1".
//  - --tempo=BPM, --wave=WAVE, --spn: options, from where they stand on.
//    A tempo holds for every voice from the beat of the voice it is
//    written in; --wave is ignored when the command line gave -w.
class score_parser {
public:
    // fixed_wave: the command line chose the wave; directives leave it.
    explicit score_parser(const pitch_settings &settings, int wave = sine_wave, bool fixed_wave = false);
    void add(std::string_view token, std::size_t line);
    // The score, its notes in seconds through the tempo map, by start.
    score take();

private:
    struct voice {
        std::string name;
        double beat = 0;
    };
    struct tempo_change {
        double beat;
        double bpm;
    };
    // A --name[=value] token; returns the reason it is bad, or "".
    std::string directive(std::string_view text);
    double tempo_at(double beat) const;
    double seconds_at(double beat) const;

    pitch_settings settings_;
    int wave_;
    bool fixed_wave_;
    score score_;
    std::vector<voice> voices_;
    std::size_t voice_ = 0;
    std::vector<tempo_change> tempi_;   // by beat
};

// Score text fed in pieces, as read: whitespace-separated tokens. A '#'
// where a token starts comments out the rest of its line ("C#5" is a note;
// "# text" and "C5 # text" hold a comment). Memory stays bounded by the
// limits above whatever the input; binary data (a control character other
// than white space) is a text_error. A byte order mark opening the text is
// skipped.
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
    bool at_start_ = true;     // no token has ended yet: a byte order mark may open it
    bool in_comment_ = false;
};

// The command line's arguments, read as text lines of line 0: a comment
// ends with its argument.
void parse_args(const std::vector<std::string> &args, score_parser &parser);
void parse_text(std::string_view text, score_parser &parser);

// The library's octave of a note written in scientific pitch notation:
// SPN octaves turn at C, the library's at A.
unsigned library_octave_of_spn(char letter, unsigned spn_octave);

// A pitch's name in sharps ("F#5"), in the octaves of the settings.
std::string pitch_name(int semitones, bool spn);

// Frequencies of every pitch at the settings' reference.
class pitch_table {
public:
    explicit pitch_table(const pitch_settings &settings);
    double hz(int semitones) const { return hz_[static_cast<std::size_t>(semitones + 128)]; }

private:
    std::vector<double> hz_;
};

// Notes of a score that sound together at some instant: the most of them,
// and the most their levels (velocity gain times the wave's peak) add to.
struct crowd {
    std::size_t notes = 0;
    double level = 0;
};
crowd largest_crowd(const score &s);

// The linear gain of a velocity: (v / 127)^2, so 64 is about -12 dB.
double velocity_gain(unsigned velocity);

}  // namespace sy_play
