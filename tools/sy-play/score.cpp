/*
 * Turns score text into notes timed in seconds, and supplies the naming, escaping and ordering
 * helpers around them. Text is split into tokens by text_reader or parse_args, and
 * score_parser::add() takes them one by one. Until take() is called, starts and lengths are in
 * beats, because a tempo change written later, in another voice, can still alter the time of notes
 * already read. take() then sorts the notes and converts them through the finished tempo map.
 * Errors are thrown with the offending text escaped, so that it can be printed.
 */
#include "score.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <queue>

#include "SY_functions.h"

namespace sy_play {
namespace {

constexpr unsigned max_octave = 10;
constexpr double min_tempo = 1, max_tempo = 1000;
constexpr std::size_t shown_characters = 40;
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

// A name's position is the wave number that notes carry, so the order matters.
constexpr const char *wave_names[wave_count] = {"sine", "square", "triangle", "saw", "layered"};

// The notation's letters and modifiers (SY_note_to_hz reads any character,
// counting what it does not know as A or as no modifier).
bool is_letter(char c) { return std::string_view("ABCDEFGabcdefg").find(c) != std::string_view::npos; }
bool is_modifier(char c) { return c != '\0' && std::string_view("#sbf").find(c) != std::string_view::npos; }

std::string format_hz(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f Hz", hz);
    return text;
}

// One note as written, in semitones from the reference; the error text
// names what is wrong with it.
int parse_note(std::string_view note, const pitch_settings &settings, std::string &error) {
    if (note.empty()) {
        error = "empty note";
        return 0;
    }
    if (!is_letter(note[0])) {
        const bool printable = note[0] > 0x20 && note[0] < 0x7f;
        // A lone byte of a longer character is not printable and is shown escaped.
        error = "unknown note letter " + (printable ? "'" + std::string(1, note[0]) + "'" : quoted(note.substr(0, 1)));
        return 0;
    }
    // At most one modifier is taken: in A##4 the octave text is "#4", which is refused. In bb4 the
    // first b is the letter and the second the flat.
    const bool modified = note.size() > 1 && is_modifier(note[1]);
    const std::string_view octave_text = note.substr(modified ? 2 : 1);
    unsigned octave = 0;
    const char *end = octave_text.data() + octave_text.size();
    const auto [ptr, ec] = std::from_chars(octave_text.data(), end, octave);
    // The number must use up the whole text, so "4x" fails; an unsigned parse also refuses "-1".
    if (octave_text.empty() || ec != std::errc() || ptr != end || octave > max_octave) {
        error = octave_text.empty() ? "missing octave"
                                    : "bad octave " + quoted(octave_text) + " (0 to " + std::to_string(max_octave) + ")";
        return 0;
    }
    if (settings.spn) octave = library_octave_of_spn(note[0], octave);
    // The library's semitones for the note: its frequency is the library's,
    // and a whole number of semitones from the reference.
    const char name[3] = {note[0], modified ? note[1] : '\0', '\0'};
    // With a reference of 1 the frequency is a plain ratio: 2 is 12 semitones, 0.5 is -12.
    // Rounding removes the small error of the logarithm.
    const int semitones = static_cast<int>(std::lround(12 * std::log2(SY_note_to_hz(1, name, octave))));
    const double hz = SY_semitones_to_hz(settings.reference, semitones);
    if (hz >= settings.rate / 2.0) {
        error = "note " + std::string(note) + " is " + format_hz(hz) + ", not below half the sample rate (" +
                format_hz(settings.rate / 2.0) + ")";
        return 0;
    }
    return semitones;
}

// Returns a positive length, or 0 with `error` set. The length is checked at the tempo where the
// note starts: one beat at 120 and a rate of 44100 is 22050 frames. take() checks again, since the
// tempo may change while the note sounds.
double parse_beats(std::string_view text, double tempo, unsigned rate, std::string &error) {
    double beats = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, beats);
    // The parse accepts "inf" and "nan", which the finite test refuses.
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(beats) || beats <= 0) {
        error = "bad beats " + quoted(text) + " (a positive number)";
        return 0;
    }
    const double frames = beats * 60 / tempo * rate;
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

bool is_voice_name(std::string_view name) {
    // "r" stays reserved for rests, so "r:" is a rest with its beats missing and not a voice.
    if (name.empty() || name == "r") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The code point of the UTF-8 sequence at text[i] and its length, or a
// length of 0 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    // The first byte gives the length. Continuation bytes and 0xc0 and 0xc1 get 0, while 0xf5 and
    // above would count as 3 and are reset on the next line.
    std::size_t length = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
    if (b >= 0xf5) length = 0;
    // Checked before the loop reads on, so a sequence cut off by the end of the text is refused.
    if (length == 0 || i + length > text.size()) return {0, 0};
    // Keeps the payload bits of the first byte. For 0xc3 0xa9 the mask is 0x1f and leaves 3; the
    // loop then makes 3 << 6 | 0x29, which is 0xe9.
    char32_t c = b & (0x7f >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0) != 0x80) return {0, 0};
        c = c << 6 | (byte(i + k) & 0x3f);
    }
    // The least code point each length may encode, indexed by length. A longer form than needed is
    // refused, such as 0xe0 0x80 0x80, which decodes to 0; so are surrogates.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {0, 0};
    return {c, length};
}

// Code points a terminal may act on, or that hide or reorder text.
bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == 0xad || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x2069) || c == 0xfeff;
}

}  // namespace

// The match is exact, case included; -1 means no such wave.
int wave_named(std::string_view name) {
    for (unsigned i = 0; i < wave_count; ++i) {
        if (name == wave_names[i]) return static_cast<int>(i);
    }
    return -1;
}

const char *wave_name(unsigned wave) { return wave < wave_count ? wave_names[wave] : "?"; }

std::string escaped(std::string_view text, std::size_t max_characters) {
    std::string shown;
    std::size_t characters = 0, i = 0;
    // The limit counts characters of the input, and an escape is one of them, so the result can be
    // longer than the limit. Each branch moves `i` on by at least one byte.
    for (; i < text.size() && characters < max_characters; ++characters) {
        const auto [c, length] = decode(text, i);
        char escape[16];
        if (text[i] >= 0x20 && text[i] < 0x7f) {
            shown += text[i++];
        } else if (length == 0) {
            std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i++]));
            shown += escape;
        } else if (is_control(c)) {
            std::snprintf(escape, sizeof escape, c < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
            shown += escape;
            i += length;
        } else {
            shown.append(text.substr(i, length));
            i += length;
        }
    }
    if (i < text.size()) shown += "...";
    return shown;
}

std::string quoted(std::string_view text) { return '"' + escaped(text, shown_characters) + '"'; }

// The base is initialised before the members, so the message is built from `token` before the move
// empties it.
score_error::score_error(std::size_t position, std::string token, std::size_t line, const std::string &reason)
    : std::runtime_error("token " + std::to_string(position) + " " + quoted(token) + ": " + reason),
      position(position),
      token(std::move(token)),
      line(line),
      reason(reason) {}

// The line is kept apart from the message for the caller to show; take() passes 0, having no line
// to name.
text_error::text_error(std::size_t line, const std::string &reason) : std::runtime_error(reason), line(line) {}

// Reading starts in voice "1" at beat 0. The tempo map always holds an entry for beat 0, which
// tempo_at() relies on when it steps back from the first later change.
score_parser::score_parser(const pitch_settings &settings, int wave, bool fixed_wave)
    : settings_(settings), wave_(wave), fixed_wave_(fixed_wave), voices_{{"1", 0}}, tempi_{{0, settings.tempo}} {}

// A change counts from its own beat on: with changes at beats 0 and 4, beat 4 already has the
// second tempo. Of several at one beat, the last one holds.
double score_parser::tempo_at(double beat) const {
    const auto after = std::upper_bound(tempi_.begin(), tempi_.end(), beat,
                                        [](double b, const tempo_change &t) { return b < t.beat; });
    return std::prev(after)->bpm;
}

// Adds up the stretches between tempo changes as far as `beat`. With 120 from beat 0 and 60 from
// beat 4, beat 6 is 4 * 60 / 120 + 2 * 60 / 60 = 4 seconds. Two changes at one beat leave a
// stretch of no length, which adds nothing.
double score_parser::seconds_at(double beat) const {
    double seconds = 0;
    for (std::size_t i = 0; i < tempi_.size() && tempi_[i].beat < beat; ++i) {
        const double end = i + 1 < tempi_.size() ? std::min(beat, tempi_[i + 1].beat) : beat;
        seconds += (end - tempi_[i].beat) * 60 / tempi_[i].bpm;
    }
    return seconds;
}

// Returns the reason for a refusal, or an empty string once the option is applied.
std::string score_parser::directive(std::string_view text) {
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : text.substr(equals + 1);
    if (name == "--spn" && equals == std::string_view::npos) {
        // Holds for the notes that follow; those already read keep their pitch.
        settings_.spn = true;
        return "";
    }
    if (name == "--tempo" && equals != std::string_view::npos) {
        double bpm = 0;
        const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), bpm);
        // Written as a negated range so that "nan", which parses, is refused as well.
        if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || !(bpm >= min_tempo && bpm <= max_tempo)) {
            return "bad tempo " + quoted(value) + " (1 to 1000 beats per minute)";
        }
        // The change is placed at the current voice's beat but applies to every voice, as they
        // share one map. Another voice may already have put changes later, so it is inserted in
        // beat order, after any at the same beat.
        const double beat = voices_[voice_].beat;
        tempi_.insert(std::upper_bound(tempi_.begin(), tempi_.end(), beat,
                                       [](double b, const tempo_change &t) { return b < t.beat; }),
                      tempo_change{beat, bpm});
        return "";
    }
    if (name == "--wave" && equals != std::string_view::npos) {
        const int wave = wave_named(value);
        if (wave < 0) return "unknown wave " + quoted(value) + " (sine, square, triangle, saw or layered)";
        // The name is checked even when the wave is fixed, so a misspelt one is still an error.
        if (!fixed_wave_) wave_ = wave;
        return "";
    }
    return "not an option a score holds (--spn, --tempo=BPM, --wave=WAVE)";
}

// Tells the token kinds apart in order: an option, a voice switch such as "bass:", a rest, and
// otherwise one or more notes joined by "+". The token count moves on only when a token has been
// accepted, so `position` counts from 1.
void score_parser::add(std::string_view text, std::size_t line) {
    const std::size_t position = score_.tokens + 1;
    // Does not return: the code after a call relies on the throw.
    const auto fail = [&](const std::string &error) { throw score_error(position, std::string(text), line, error); };
    if (text.size() > max_token_length) {
        fail("longer than " + std::to_string(max_token_length) + " characters");
    }
    if (text.starts_with("--")) {
        if (const std::string error = directive(text); !error.empty()) fail(error);
        score_.tokens = position;
        return;
    }
    std::string error;
    if (text.ends_with(':') && is_voice_name(text.substr(0, text.size() - 1))) {
        const std::string_view name = text.substr(0, text.size() - 1);
        // A name that reads as a note, such as "A4:", is taken for a note without its beats
        // instead of a new voice.
        parse_note(name, settings_, error);
        if (error.empty()) fail("bad beats \"\" (a positive number)");   // a note with its beats left out
        const auto found = std::find_if(voices_.begin(), voices_.end(), [&](const voice &v) { return v.name == name; });
        // For a new name this is the index one past the end, which the push_back below makes
        // valid. A new voice starts at beat 0, alongside the others; a known one resumes where it
        // left off.
        voice_ = static_cast<std::size_t>(found - voices_.begin());
        if (found == voices_.end()) voices_.push_back({std::string(name), 0});
        score_.tokens = position;
        return;
    }
    voice &v = voices_[voice_];
    const double tempo = tempo_at(v.beat);
    // Gives 0 when no beats are written. Written beats are positive, so 0 can stand for the
    // default.
    const auto beats_of = [&](std::string_view part) {
        const std::size_t colon = part.find(':');
        if (colon == std::string_view::npos) return 0.0;
        const double beats = parse_beats(part.substr(colon + 1), tempo, settings_.rate, error);
        if (!error.empty()) fail(error);
        return beats;
    };
    if (text == "r" || text.starts_with("r:")) {
        const double beats = beats_of(text);
        // A rest makes no note; it only moves the voice on, by one beat if no length is given.
        v.beat += beats > 0 ? beats : 1;
        score_.tokens = position;
        return;
    }
    // Marks where this token's notes begin, for the default lengths below.
    const std::size_t first = score_.notes.size();
    for (std::size_t from = 0;;) {
        const std::size_t plus = text.find('+', from);
        // Without a further "+" the part runs to the end of the text. A trailing "+" leaves an
        // empty part, which parse_note() refuses.
        const std::string_view part = text.substr(from, plus - from);
        const int semitones = parse_note(part.substr(0, part.find(':')), settings_, error);
        if (!error.empty()) {
            score_.notes.resize(first);
            fail(error);
        }
        const double beats = beats_of(part);
        if (score_.notes.size() >= max_notes) throw text_error(line, "more than " + std::to_string(max_notes) + " notes");
        // The length in beats until take() makes it seconds; 0: the chord's.
        score_.notes.push_back({v.beat, static_cast<float>(beats), static_cast<int8_t>(semitones), full_velocity,
                                static_cast<uint8_t>(wave_)});
        if (plus == std::string_view::npos) break;
        from = plus + 1;
    }
    // The last note's length is the chord's: C4+E4+G4:2 gives all three 2 beats. In C4:2+E4:1 the
    // voice moves on by 1 beat while C4 sounds for 2.
    const float last = score_.notes.back().seconds > 0 ? score_.notes.back().seconds : 1.0f;
    for (std::size_t i = first; i < score_.notes.size(); ++i) {
        if (score_.notes[i].seconds == 0) score_.notes[i].seconds = last;
    }
    v.beat += last;
    score_.tokens = position;
}

score score_parser::take() {
    std::vector<note> &notes = score_.notes;
    // Sorted while still in beats; the conversion never puts a later beat earlier, so the starts
    // stay in order.
    std::sort(notes.begin(), notes.end(), plays_before);
    double end_beat = 0;
    // The voice that gets furthest sets the end, so a closing rest counts.
    for (const voice &v : voices_) end_beat = std::max(end_beat, v.beat);
    score_.seconds = seconds_at(end_beat);
    for (note &n : notes) {
        const double start = seconds_at(n.start);
        // Taken as the difference of two times, so a tempo change inside the note is counted. With
        // 120, then 60 from beat 4, a note at beat 3 of 2 beats lasts 0.5 + 1 = 1.5 seconds.
        const double seconds = seconds_at(n.start + n.seconds) - start;
        const double frames = seconds * settings_.rate;
        if (frames < 1 || frames >= max_frames) {
            char reason[128];
            std::snprintf(reason, sizeof reason, "the note at %.3f s is %s after the tempo changes", start,
                          frames < 1 ? "shorter than one frame" : "longer than a tone holds");
            throw text_error(0, reason);
        }
        n.start = start;
        n.seconds = static_cast<float>(seconds);
        score_.seconds = std::max(score_.seconds, start + seconds);   // a chord's note may outlast the chord
    }
    score_.voices = voices_.size();
    score result = std::move(score_);
    // A moved-from score has no defined content, so it is replaced by an empty one.
    score_ = {};
    return result;
}

void text_reader::end_token() {
    // The mark is looked for in the finished first token, so it may arrive split over two feed()
    // calls.
    if (at_start_ && token_.starts_with(byte_order_mark)) token_.erase(0, byte_order_mark.size());
    at_start_ = false;
    if (token_.empty()) return;
    parser_.add(token_, line_);
    token_.clear();
}

// The input may come in pieces of any size, since the unfinished token, the line and the comment
// state live in the reader. The last token is passed on only by a space, a newline or finish().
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
        // Comes before the comment test, so binary bytes inside a comment are refused too.
        if (byte < 0x20 && !is_space(c)) {
            char reason[80];
            std::snprintf(reason, sizeof reason, "binary data (byte 0x%02x), not a score", byte);
            throw text_error(line_, reason);
        }
        if (in_comment_) continue;
        if (is_space(c)) {
            end_token();
        } else if (c == '#' && (token_.empty() || (at_start_ && token_ == byte_order_mark))) {
            // Only a '#' where a token would begin opens a comment; in C#4 it is the sharp. A byte
            // order mark alone does not count as a begun token.
            in_comment_ = true;
        } else {
            // One past the limit is enough for the parser to refuse it.
            if (token_.size() <= max_token_length) token_.push_back(c);
        }
    }
}

void text_reader::finish() { end_token(); }

void parse_args(const std::vector<std::string> &args, score_parser &parser) {
    for (const std::string &arg : args) {
        std::string_view rest = arg;
        for (;;) {
            std::size_t begin = 0;
            while (begin < rest.size() && is_space(rest[begin])) ++begin;
            if (begin == rest.size()) break;
            if (rest[begin] == '#') {   // to the end of its line
                const std::size_t newline = rest.find('\n', begin);
                if (newline == std::string_view::npos) break;
                // The rest starts at the newline itself, which the next round skips as white
                // space.
                rest = rest.substr(newline);
                continue;
            }
            std::size_t end = begin;
            while (end < rest.size() && !is_space(rest[end])) ++end;
            parser.add(rest.substr(begin, end - begin), 0);
            rest = rest.substr(end);
        }
    }
}

void parse_text(std::string_view text, score_parser &parser) {
    text_reader reader(parser);
    reader.feed(text);
    reader.finish();
}

unsigned library_octave_of_spn(char letter, unsigned spn_octave) {
    // A and B (with their sharps and flats) come before C in the library's
    // octave, after it in SPN's.
    const bool before_c = letter == 'A' || letter == 'a' || letter == 'B' || letter == 'b';
    // SPN A4 is the library's A5, while C4 is C4 in both.
    return before_c ? spn_octave + 1 : spn_octave;
}

std::string pitch_name(int semitones, bool spn) {
    static const char *const from_a[] = {"A", "A#", "B", "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#"};
    // The second remainder keeps the result in 0 to 11 for pitches below the reference: -1 gives
    // 11, a G#.
    const int within = ((semitones % 12) + 12) % 12;
    // The difference is a multiple of 12, so the division is exact: 0 is A5, or A4 in SPN, and -1
    // is G#4 in both.
    int octave = 5 + (semitones - within) / 12;
    if (spn && within < 3) --octave;   // A, A# and B belong to the SPN octave below
    return from_a[within] + std::to_string(octave);
}

pitch_table::pitch_table(const pitch_settings &settings) : hz_(256) {
    // One entry for each value of a signed byte, the type a note's semitones are stored in; -128
    // is at index 0 and the reference at 128.
    for (int s = -128; s < 128; ++s) hz_[static_cast<std::size_t>(s + 128)] = SY_semitones_to_hz(settings.reference, s);
}

// Ties are broken by one field after another, so two notes that compare equal are alike in each of
// them and the sorted order does not depend on the input's.
bool plays_before(const note &a, const note &b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.semitones != b.semitones) return a.semitones < b.semitones;
    if (a.seconds != b.seconds) return a.seconds < b.seconds;
    if (a.velocity != b.velocity) return a.velocity < b.velocity;
    return a.wave < b.wave;
}

// The square of the velocity's share of 127: 127 gives 1, 64 about 0.25. Larger values count as
// 127.
double velocity_gain(unsigned velocity) {
    const double v = std::min(velocity, 127u) / 127.0;
    return v * v;
}

// Needs the notes in start order. The count and the level can only rise where a note starts, so
// looking there is enough to find both peaks, which may fall at different notes.
crowd largest_crowd(const score &s) {
    // The notes still sounding, by their end.
    using sounding = std::pair<double, double>;   // end, level
    // std::greater puts the earliest end on top, so finished notes come off first.
    std::priority_queue<sounding, std::vector<sounding>, std::greater<>> ends;
    crowd most;
    double level = 0;
    for (const note &n : s.notes) {
        // A note that ends just as another starts is taken off first: notes over 0-2, 1-3 and 2-4
        // make a crowd of two.
        while (!ends.empty() && ends.top().first <= n.start) {
            level -= ends.top().second;
            ends.pop();
        }
        // A square wave counts at half its gain.
        const double l = velocity_gain(n.velocity) * (n.wave == square_wave ? 0.5 : 1.0);
        ends.push({n.start + n.seconds, l});
        level += l;
        most.notes = std::max(most.notes, ends.size());
        most.level = std::max(most.level, level);
    }
    return most;
}

}  // namespace sy_play
