#include "score.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "SY_functions.h"

namespace sy_play {
namespace {

constexpr unsigned max_octave = 10;
// A tone's frame count is a 32-bit field; stay well inside it.
constexpr double max_frames = 2147483648.0;

// The pitch code: letter (0-6 upper case, 7-13 lower case), modifier
// (0 none, then # s b f) and octave as written.
constexpr char letters[] = "ABCDEFGabcdefg";
constexpr char modifiers[] = "\0#sbf";

pitch_code pack(unsigned letter, unsigned modifier, unsigned octave) {
    return static_cast<pitch_code>(letter | modifier << 4 | octave << 7);
}
unsigned letter_of(pitch_code p) { return p & 0xf; }
unsigned modifier_of(pitch_code p) { return p >> 4 & 0x7; }
unsigned octave_of(pitch_code p) { return p >> 7; }

std::string format_hz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Hz", hz);
    return text;
}

int letter_index(char c) {
    for (int i = 0; i < 14; ++i) {
        if (letters[i] == c) return i;
    }
    return -1;
}

int modifier_index(char c) {
    for (int i = 1; i < 5; ++i) {
        if (modifiers[i] == c) return i;
    }
    return 0;
}

// The frequency of a pitch at the settings.
double hz_of(pitch_code p, const pitch_settings &settings) {
    const char name[3] = {letters[letter_of(p)], modifiers[modifier_of(p)], '\0'};
    unsigned octave = octave_of(p);
    if (settings.spn) octave = library_octave_of_spn(name[0], octave);
    return SY_note_to_hz(settings.reference, name, octave);
}

// One note of a token; the error text names what is wrong with it.
pitch_code parse_note(std::string_view note, const pitch_settings &settings, std::string &error) {
    if (note.empty()) {
        error = "empty note";
        return 0;
    }
    const int letter = letter_index(note[0]);
    if (letter < 0) {
        error = std::string("unknown note letter '") + note[0] + "'";
        return 0;
    }
    const int modifier = note.size() > 1 ? modifier_index(note[1]) : 0;
    const std::string_view octave_text = note.substr(modifier > 0 ? 2 : 1);
    unsigned octave = 0;
    const char *end = octave_text.data() + octave_text.size();
    const auto [ptr, ec] = std::from_chars(octave_text.data(), end, octave);
    if (octave_text.empty() || ec != std::errc() || ptr != end || octave > max_octave) {
        error = octave_text.empty() ? "missing octave"
                                    : "bad octave \"" + std::string(octave_text) + "\" (0 to " +
                                          std::to_string(max_octave) + ")";
        return 0;
    }
    const pitch_code p = pack(static_cast<unsigned>(letter), static_cast<unsigned>(modifier), octave);
    const double hz = hz_of(p, settings);
    if (hz >= settings.rate / 2.0) {
        error = "note " + std::string(note) + " is " + format_hz(hz) + ", not below half the sample rate (" +
                format_hz(settings.rate / 2.0) + ")";
        return 0;
    }
    return p;
}

double parse_beats(std::string_view text, const pitch_settings &settings, std::string &error) {
    double beats = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, beats);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(beats) || beats <= 0) {
        error = "bad beats \"" + std::string(text) + "\" (a positive number)";
        return 0;
    }
    const double frames = beats * 60 / settings.tempo * settings.rate;
    if (frames < 1) {
        error = "too short: " + std::string(text) + " beats are less than one frame";
        return 0;
    }
    if (frames >= max_frames) {
        error = "too long: " + std::string(text) + " beats are more frames than a tone holds";
        return 0;
    }
    return beats;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

score_error::score_error(std::size_t position, std::string token, std::size_t line, const std::string &reason)
    : std::runtime_error("token " + std::to_string(position) + " \"" + token + "\": " + reason),
      position(position),
      token(std::move(token)),
      line(line),
      reason(reason) {}

text_error::text_error(std::size_t line, const std::string &reason) : std::runtime_error(reason), line(line) {}

void score_parser::add(std::string_view text, std::size_t line) {
    const std::size_t position = score_.tokens + 1;
    const auto fail = [&](const std::string &error) { throw score_error(position, std::string(text), line, error); };
    if (text.size() > max_token_length) {
        fail("longer than " + std::to_string(max_token_length) + " characters");
    }
    const std::size_t colon = text.find(':');
    const std::string_view pitch = text.substr(0, colon);
    std::string error;
    double beats = 1;
    if (colon != std::string_view::npos) beats = parse_beats(text.substr(colon + 1), settings_, error);
    if (!error.empty()) fail(error);
    const std::size_t first = score_.notes.size();
    if (pitch == "r") {
        score_.notes.push_back({static_cast<float>(beats), rest_pitch, 0});
    } else {
        for (std::size_t from = 0;;) {
            const std::size_t plus = pitch.find('+', from);
            const pitch_code p = parse_note(pitch.substr(from, plus - from), settings_, error);
            if (!error.empty()) {
                score_.notes.resize(first);
                fail(error);
            }
            score_.notes.push_back({static_cast<float>(beats), p, score_.notes.size() > first ? uint16_t{1} : uint16_t{0}});
            if (plus == std::string_view::npos) break;
            from = plus + 1;
        }
    }
    score_.tokens = position;
    score_.largest_chord = std::max(score_.largest_chord, score_.notes.size() - first);
    score_.beats += static_cast<float>(beats);
}

void parse_args(const std::vector<std::string> &args, score_parser &parser) {
    for (const std::string &arg : args) {
        std::string_view rest = arg;
        for (;;) {
            std::size_t begin = 0;
            while (begin < rest.size() && is_space(rest[begin])) ++begin;
            if (begin == rest.size()) break;
            std::size_t end = begin;
            while (end < rest.size() && !is_space(rest[end])) ++end;
            parser.add(rest.substr(begin, end - begin), 0);
            rest = rest.substr(end);
        }
    }
}

void text_reader::end_token() {
    if (token_.empty()) return;
    parser_.add(token_, line_);
    token_.clear();
}

void text_reader::feed(std::string_view bytes) {
    for (const char c : bytes) {
        if (c == '\n') {
            end_token();
            ++line_;
            line_length_ = 0;
            in_comment_ = false;
            continue;
        }
        if (++line_length_ > max_line_length) {
            throw text_error(line_, "line longer than " + std::to_string(max_line_length) + " bytes");
        }
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 && !is_space(c)) {
            char reason[80];
            std::snprintf(reason, sizeof reason, "binary data (byte 0x%02x), not a score", byte);
            throw text_error(line_, reason);
        }
        if (in_comment_) continue;
        if (c == '#') {
            end_token();
            in_comment_ = true;
        } else if (is_space(c)) {
            end_token();
        } else {
            // One past the limit is enough for the parser to refuse it.
            if (token_.size() <= max_token_length) token_.push_back(c);
        }
    }
}

void text_reader::finish() { end_token(); }

void parse_text(std::string_view text, score_parser &parser) {
    text_reader reader(parser);
    reader.feed(text);
    reader.finish();
}

unsigned library_octave_of_spn(char letter, unsigned spn_octave) {
    // A and B (with their sharps and flats) come before C in the library's
    // octave, after it in SPN's.
    const bool before_c = letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b';
    return before_c ? spn_octave + 1 : spn_octave;
}

std::string pitch_name(pitch_code p) {
    if (p == rest_pitch) return "r";
    std::string name(1, letters[letter_of(p)]);
    if (modifier_of(p) != 0) name += modifiers[modifier_of(p)];
    return name + std::to_string(octave_of(p));
}

std::string token_text(std::span<const note> token) {
    std::string text;
    for (const note &n : token) {
        if (!text.empty()) text += '+';
        text += pitch_name(n.pitch);
    }
    if (!token.empty() && token[0].beats != 1) {
        char beats[32];
        std::snprintf(beats, sizeof beats, ":%g", token[0].beats);
        text += beats;
    }
    return text;
}

pitch_table::pitch_table(const pitch_settings &settings) : hz_(rest_pitch + 1, 0.0) {
    for (unsigned letter = 0; letter < 14; ++letter) {
        for (unsigned modifier = 0; modifier < 5; ++modifier) {
            for (unsigned octave = 0; octave <= max_octave; ++octave) {
                const pitch_code p = pack(letter, modifier, octave);
                hz_[p] = hz_of(p, settings);
            }
        }
    }
}

score_cursor::score_cursor(const score &s, double tempo) : notes_(s.notes), seconds_per_beat_(60 / tempo) {
    measure();
}

void score_cursor::measure() {
    count_ = 0;
    if (done()) return;
    count_ = 1;
    while (next_ + count_ < notes_.size() && notes_[next_ + count_].in_chord != 0) ++count_;
}

void score_cursor::next() {
    beat_ += notes_[next_].beats;
    next_ += count_;
    measure();
}

double total_seconds(const score &s, double tempo) { return s.beats * 60 / tempo; }

}  // namespace sy_play
