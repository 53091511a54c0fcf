#include "score.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "SY_functions.h"

namespace sy_play {
namespace {

constexpr unsigned max_octave = 10;
// A tone's frame count is a 32-bit field; stay well inside it.
constexpr double max_frames = 2147483648.0;

std::string format_hz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Hz", hz);
    return text;
}

bool is_letter(char c) { return (c >= 'A' && c <= 'G') || (c >= 'a' && c <= 'g'); }
bool is_modifier(char c) { return c == '#' || c == 's' || c == 'b' || c == 'f'; }

// One note of a token; the error text names what is wrong with it.
double parse_note(const std::string &note, const pitch_settings &settings, std::string &error) {
    if (note.empty()) {
        error = "empty note";
        return 0;
    }
    if (!is_letter(note[0])) {
        error = std::string("unknown note letter '") + note[0] + "'";
        return 0;
    }
    std::size_t digits = is_modifier(note.size() > 1 ? note[1] : '\0') ? 2 : 1;
    const std::string name = note.substr(0, digits);
    const std::string octave_text = note.substr(digits);
    unsigned octave = 0;
    const char *end = octave_text.data() + octave_text.size();
    const auto [ptr, ec] = std::from_chars(octave_text.data(), end, octave);
    if (octave_text.empty() || ec != std::errc() || ptr != end || octave > max_octave) {
        error = octave_text.empty() ? "missing octave"
                                    : "bad octave \"" + octave_text + "\" (0 to " + std::to_string(max_octave) + ")";
        return 0;
    }
    if (settings.spn) octave = library_octave_of_spn(note[0], octave);
    const double hz = SY_note_to_hz(settings.reference, name.c_str(), octave);
    if (hz >= settings.rate / 2.0) {
        error = "note " + note + " is " + format_hz(hz) + ", not below half the sample rate (" +
                format_hz(settings.rate / 2.0) + ")";
        return 0;
    }
    return hz;
}

double parse_beats(const std::string &text, const pitch_settings &settings, std::string &error) {
    double beats = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, beats);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(beats) || beats <= 0) {
        error = "bad beats \"" + text + "\" (a positive number)";
        return 0;
    }
    const double frames = beats * 60 / settings.tempo * settings.rate;
    if (frames < 1) {
        error = "too short: " + text + " beats are less than one frame";
        return 0;
    }
    if (frames >= max_frames) {
        error = "too long: " + text + " beats are more frames than a tone holds";
        return 0;
    }
    return beats;
}

}  // namespace

score_error::score_error(std::size_t position, const source_token &token, const std::string &reason)
    : std::runtime_error("token " + std::to_string(position) + " \"" + token.text + "\": " + reason),
      position(position),
      token(token),
      reason(reason) {}

std::vector<source_token> tokens_from_args(const std::vector<std::string> &args) {
    std::vector<source_token> tokens;
    for (const std::string &arg : args) {
        std::istringstream words(arg);
        for (std::string word; words >> word;) tokens.push_back({word, 0});
    }
    return tokens;
}

std::vector<source_token> tokens_from_stream(std::istream &in) {
    std::vector<source_token> tokens;
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::istringstream words(line.substr(0, line.find('#')));
        for (std::string word; words >> word;) tokens.push_back({word, number});
    }
    return tokens;
}

unsigned library_octave_of_spn(char letter, unsigned spn_octave) {
    // A and B (with their sharps and flats) come before C in the library's
    // octave, after it in SPN's.
    const bool before_c = letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b';
    return before_c ? spn_octave + 1 : spn_octave;
}

std::vector<event> parse_score(const std::vector<source_token> &tokens, const pitch_settings &settings) {
    std::vector<event> events;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string &text = tokens[i].text;
        const std::size_t colon = text.find(':');
        const std::string pitch = text.substr(0, colon);
        event e{text, 1, {}};
        std::string error;
        if (colon != std::string::npos) e.beats = parse_beats(text.substr(colon + 1), settings, error);
        if (error.empty() && pitch != "r") {
            std::size_t from = 0;
            while (error.empty()) {
                const std::size_t plus = pitch.find('+', from);
                const double hz = parse_note(pitch.substr(from, plus - from), settings, error);
                e.frequencies.push_back(hz);
                if (plus == std::string::npos) break;
                from = plus + 1;
            }
        }
        if (!error.empty()) throw score_error(i + 1, tokens[i], error);
        events.push_back(std::move(e));
    }
    return events;
}

std::vector<timed_event> schedule(const std::vector<event> &events, double tempo) {
    std::vector<timed_event> timed;
    double beat = 0;
    for (const event &e : events) {
        const double seconds_per_beat = 60 / tempo;
        timed.push_back({&e, beat * seconds_per_beat, static_cast<float>(e.beats * seconds_per_beat)});
        beat += e.beats;
    }
    return timed;
}

double total_seconds(const std::vector<timed_event> &timed) {
    return timed.empty() ? 0 : timed.back().start + timed.back().duration;
}

}  // namespace sy_play
