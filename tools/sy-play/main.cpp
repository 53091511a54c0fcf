// sy-play: plays a score through the tone library, or renders it to a sound file.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.h"
#include "devices.h"
#include "live.h"
#include "midi.h"
#include "offline_render.h"
#include "score.h"
#include "sound_file.h"
#include "waves.h"
#include "writer.h"

namespace {

using namespace sy_play;

// Exit status for a command line or input that cannot be used; failures while working return 1,
// and a stop by signal returns 128 plus its number.
constexpr int usage_status = 2;

// Only the fixed opening of the help; usage_text appends the option lines from option_table, so a
// new option needs no edit here.
const char usage_head[] =
    "usage: sy-play [options] NOTE[:BEATS]...\n"
    "       sy-play [options] -f FILE\n"
    "       sy-play [options] FILE.mid\n"
    "Plays a score or a MIDI file on the output device (see -d), or renders it\n"
    "with -o.\n"
    "\n"
    "Score: NOTE is a letter A-G, an optional '#'/'s' (sharp) or 'b'/'f' (flat)\n"
    "and an octave 0-10; octaves count from A (A5 is the reference, C5 lies 3\n"
    "semitones above it) unless --spn is given. C5+E5+G5 is a chord (C4:2+E4:1\n"
    "gives its notes their own lengths), r a rest; BEATS defaults to 1 and may be\n"
    "fractional. NAME: starts or continues a voice; voices sound together.\n"
    "--tempo=BPM, --wave=WAVE and --spn may stand in the score. A '#' where a\n"
    "token starts comments out the rest of the line.\n"
    "\n";

// A bad command line: the message is followed by a pointer to --help.
struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Input that cannot be read as a score: the message names the file.
struct input_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the command line asks for, filled in by the apply functions of option_table. Where the
// default is also a valid choice, a separate *_given flag records that the option was used;
// elsewhere an impossible value (0 bits, a negative latency, an empty string) means not given.
struct options {
    pitch_settings pitch;
    int wave = sine_wave;
    bool wave_given = false;
    bool tempo_given = false;
    uint16_t channels = default_channels;
    bool channels_given = false;
    // Taken from the library's globals when the object is made; main writes the final values back
    // before anything is rendered or played.
    float fade_in = tone_fade_in_duration;
    float fade_out = tone_fade_out_duration;
    double gain_db = 0;
    double start_time = -1;
    bool at_given = false;
    std::string score_file;
    std::string output;
    int bits = 0;   // 0: the output format's best
    std::string output_mode;   // empty: SYTONE_OUTPUT's, else shared
    double latency = -1;       // negative: SYTONE_LATENCY's, else the library's 0.1 s
    bool quiet = false;
    bool help = false;
    bool version = false;
    bool list_devices = false;
    bool clock = false;
    std::vector<std::string> tokens;
};

// Parses a whole option value and checks it against an inclusive range, throwing usage_error with
// the option's name otherwise. The unit is only for the message and brings its own leading space.
double number(const std::string &option, const char *text, double low, double high, const char *unit) {
    double value = 0;
    const std::string s = text;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars stops at the first character it cannot use, so "44100x" is caught by the pointer
    // not reaching the end. It accepts "inf" and "nan", which isfinite turns away.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || !std::isfinite(value)) {
        throw usage_error(option + " \"" + s + "\": not a number");
    }
    if (value < low || value > high) {
        char range[96];
        std::snprintf(range, sizeof range, "out of range (%g to %g%s)", low, high, unit);
        throw usage_error(option + " \"" + s + "\": " + range);
    }
    return value;
}

int wave_of(const std::string &name) {
    const int wave = wave_named(name);
    // wave_named reports an unknown name with a negative number; throwing here keeps that out of
    // options, where read_file uses -1 for no wave chosen.
    if (wave < 0) throw usage_error("unknown wave \"" + name + "\" (sine, square, triangle, saw or layered)");
    return wave;
}

double start_time_of(const char *text) {
    // The offset counts from the moment the option is parsed, so time spent reading the score or
    // rendering it for its peak comes out of the wait. The '+' is skipped because from_chars does
    // not accept one.
    if (text[0] == '+') return SY_seconds_since_epoch() + number("--at", text + 1, 0, 86400, " s");
    return number("--at", text, 0, 1e11, " s since the epoch");
}

unsigned rate_of(const char *text) {
    const double rate = number("--rate", text, 8000, 192000, " Hz");
    // 44100.5 is refused here rather than cut to 44100; the range check has already made the cast
    // below exact.
    if (rate != std::floor(rate)) throw usage_error(std::string("--rate \"") + text + "\": not a whole number");
    return static_cast<unsigned>(rate);
}

int bits_of(const char *text) {
    const std::string s = text;
    // Compared as text, so "16.0" or "016" is refused although it has the same value.
    if (s == "16" || s == "24" || s == "32") return std::stoi(s);
    throw usage_error("--bits \"" + s + "\": 16, 24 or 32 (float)");
}

std::string output_mode_named(const std::string &name) {
    if (name == "shared" || name == "per-tone") return name;
    throw usage_error("--output-mode \"" + name + "\": not an output mode (shared or per-tone)");
}

// One stream mixing every tone starts chords on one frame and costs a
// fraction of a stream per tone; the environment's choice stands unless
// the option is given.
void choose_output_mode(const options &o) {
    const char *environment = std::getenv("SYTONE_OUTPUT");
    // A variable that is set but empty counts as not set, and then shared mode is chosen below.
    if (o.output_mode.empty() && environment != nullptr && *environment != '\0') return;
    SY_set_output_mode(o.output_mode.empty() ? "shared" : o.output_mode.c_str());
}

// Every option, in the order --help lists them: one row each.
struct option_row {
    char short_name;     // 0: a long option only
    const char *name;
    const char *value;   // the value's name in --help; null: takes none
    const char *help;
    void (*apply)(options &o, const char *value);
};

// The single source for the help text, the getopt tables and the effect of each option. A row
// without a short name is identified by its index, which parse_options computes the same way in
// two places. Further lines of a help text carry their own 24 spaces to meet the column usage_text
// produces. An apply function may throw usage_error.
const option_row option_table[] = {
    {'f', "file", "FILE", "read the score from FILE ('-': standard input)",
     [](options &o, const char *v) { o.score_file = v; }},
    {0, "spn", nullptr, "octaves in scientific pitch notation (A4 = reference, C4 = middle C)",
     [](options &o, const char *) { o.pitch.spn = true; }},
    {'w', "wave", "WAVE",
     "sine (default), square, triangle, saw or layered; over the score's\n"
     "                        --wave and a MIDI file's programs",
     [](options &o, const char *v) {
         o.wave = wave_of(v);
         // Tells a chosen sine from the default one: only a chosen wave overrides those named in
         // the score or the MIDI file.
         o.wave_given = true;
     }},
    {'t', "tempo", "BPM", "beats per minute (120) until the score says otherwise",
     [](options &o, const char *v) {
         o.pitch.tempo = number("--tempo", v, 1, 1000, " BPM");
         o.tempo_given = true;
     }},
    {0, "channels", "LIST",
     "MIDI channels to play, such as 1-9,11-16 (the default: all\n"
     "                        but 10, the drums) or all",
     [](options &o, const char *v) {
         // main has no handler for std::invalid_argument, so it is turned into a usage_error here,
         // which also adds the option's name.
         try {
             o.channels = channels_named(v);
         } catch (const std::invalid_argument &e) {
             throw usage_error(std::string("--channels \"") + v + "\": " + e.what());
         }
         o.channels_given = true;
     }},
    {'r', "rate", "HZ", "sample rate (44100)", [](options &o, const char *v) { o.pitch.rate = rate_of(v); }},
    {'a', "reference", "HZ", "frequency of the reference A (440)",
     [](options &o, const char *v) { o.pitch.reference = number("--reference", v, 1, 20000, " Hz"); }},
    {0, "fade-in", "S", "fade-in of every tone, in seconds (0.05)",
     [](options &o, const char *v) { o.fade_in = static_cast<float>(number("--fade-in", v, 0, 60, " s")); }},
    {0, "fade-out", "S", "fade-out of every tone, in seconds (0.05)",
     [](options &o, const char *v) { o.fade_out = static_cast<float>(number("--fade-out", v, 0, 60, " s")); }},
    {'g', "gain", "DB", "scale every tone by DB decibels (0; negative is quieter)",
     [](options &o, const char *v) { o.gain_db = number("--gain", v, -100, 40, " dB"); }},
    {0, "at", "TIME", "start at TIME, seconds since the epoch, or +SECONDS from now",
     [](options &o, const char *v) {
         o.start_time = start_time_of(v);
         o.at_given = true;
     }},
    {0, "output-mode", "M",
     "shared (one stream mixes every tone; the default unless\n"
     "                        SYTONE_OUTPUT says otherwise) or per-tone (a stream per tone)",
     [](options &o, const char *v) { o.output_mode = output_mode_named(v); }},
    {0, "latency", "S",
     "each tone's first frame reaches the output S seconds after its start\n"
     "                        time, 0 to 10 (0.1 unless SYTONE_LATENCY says otherwise)",
     [](options &o, const char *v) { o.latency = number("--latency", v, 0, 10, " s"); }},
    {'o', "output", "FILE",
     "render to FILE instead of playing, in the format its extension names\n"
     "                        (.wav, .flac, .ogg, .aiff, ...); '-': WAV on standard output",
     [](options &o, const char *v) { o.output = v; }},
    {'b', "bits", "N", "with -o: 16, 24 or 32 (float) bits a sample (the format's best)",
     [](options &o, const char *v) { o.bits = bits_of(v); }},
    {0, "pcm16", nullptr, "with -o: the same as -b 16", [](options &o, const char *) { o.bits = 16; }},
    // The library reads the choice from its environment.
    {'d', "device", "NAME",
     "play on the output device of that name, or the one whose name\n"
     "                        contains it (as SYTONE_DEVICE=NAME does)",
     [](options &, const char *v) { setenv("SYTONE_DEVICE", v, 1); }},
    {0, "list-devices", nullptr, "list the output devices, '*' marking the one tones play on",
     [](options &o, const char *) { o.list_devices = true; }},
    {0, "clock", nullptr,
     "print the system clock's state (synchronised or not, its error) and exit:\n"
     "                        0 when synchronised, 1 when not",
     [](options &o, const char *) { o.clock = true; }},
    {'q', "quiet", nullptr, "no progress line, nor the line saying when a later --at starts",
     [](options &o, const char *) { o.quiet = true; }},
    {'h', "help", nullptr, "this text", [](options &o, const char *) { o.help = true; }},
    {0, "version", nullptr, "the version", [](options &o, const char *) { o.version = true; }},
};

std::string usage_text() {
    std::string text = usage_head;
    for (const option_row &row : option_table) {
        // Four spaces stand in for "-x, ", so the long names line up whether or not a row has a
        // short one.
        std::string left = row.short_name != 0 ? std::string("-") + row.short_name + ", " : "    ";
        left += std::string("--") + row.name + (row.value != nullptr ? std::string(" ") + row.value : "");
        // Pads to 22 characters, which with the two leading spaces puts the help text in column
        // 24. A longer left part still gets one space before its text.
        left.resize(std::max<std::size_t>(left.size() + 1, 22), ' ');
        text += "  " + left + row.help + "\n";
    }
    return text;
}

// A lone argument named like a MIDI file is read as one.
bool names_a_midi_file(const std::string &arg) {
    // Only what follows the last dot counts, in either case: "tune.v2.MID" gives "mid".
    const std::size_t dot = arg.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = arg.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast through unsigned char.
    for (char &c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == "mid" || extension == "midi" || extension == "smf" || extension == "kar";
}

// Options end at the first token, so a score may follow them freely.
void parse_options(int argc, char **argv, options &o) {
    // 256 lies above the character codes that short options return, so the two kinds cannot
    // collide. Row 1, spn, becomes 257.
    constexpr int long_only = 256;   // getopt's value for row i without a short name: long_only + i
    std::vector<option> long_options;
    // The '+' stops getopt at the first argument that is not an option. Without it, GNU getopt
    // would go on and take a --tempo=BPM written among the notes as a command-line option.
    std::string short_options = "+:";   // ':' reports a missing value apart from an unknown option
    for (std::size_t i = 0; i < std::size(option_table); ++i) {
        const option_row &row = option_table[i];
        const int value = row.short_name != 0 ? row.short_name : long_only + static_cast<int>(i);
        long_options.push_back({row.name, row.value != nullptr ? required_argument : no_argument, nullptr, value});
        if (row.short_name != 0) short_options += std::string(1, row.short_name) + (row.value != nullptr ? ":" : "");
    }
    // getopt_long finds the end of the table by this all-zero entry.
    long_options.push_back({nullptr, 0, nullptr, 0});
    // Keeps getopt from printing messages of its own; the errors are thrown below instead.
    opterr = 0;
    for (int c; (c = getopt_long(argc, argv, short_options.c_str(), long_options.data(), nullptr)) != -1;) {
        if (c == ':') throw usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
        // An unknown option arrives as '?', which no row has as its value, so row stays null.
        const option_row *row = nullptr;
        for (std::size_t i = 0; i < std::size(option_table); ++i) {
            const int value = option_table[i].short_name != 0 ? option_table[i].short_name : long_only + static_cast<int>(i);
            if (value == c) row = &option_table[i];
        }
        if (row == nullptr) throw usage_error(std::string("unknown option ") + argv[optind - 1]);
        row->apply(o, optarg);
        // Help and version win at once: nothing after them is parsed, and no score is required. An
        // error in an option before them is still reported.
        if (o.help || o.version) return;
    }
    // Tested after the loop, not inside it, so that a -d following --list-devices still takes
    // effect. Anything after the options is ignored.
    if (o.list_devices || o.clock) return;
    o.tokens.assign(argv + optind, argv + argc);
    // Only a lone argument is treated this way; beside other tokens, or together with -f, the name
    // stays a token.
    if (o.score_file.empty() && o.tokens.size() == 1 && names_a_midi_file(o.tokens[0])) {
        o.score_file = o.tokens[0];
        o.tokens.clear();
    }
    if (!o.score_file.empty() && !o.tokens.empty()) throw usage_error("give the score either as arguments or with -f, not both");
    if (o.score_file.empty() && o.tokens.empty()) throw usage_error("no score: give notes, or -f FILE");
    // These combinations are checked once all options are in, so their order on the command line
    // does not matter.
    if (o.output.empty() && o.bits != 0) throw usage_error("--bits and --pcm16 apply to -o only");
    if (!o.output.empty() && o.at_given) throw usage_error("--at applies to live play, not to -o");
    if (!o.output.empty() && !o.output_mode.empty()) throw usage_error("--output-mode applies to live play, not to -o");
    if (!o.output.empty() && o.latency >= 0) throw usage_error("--latency applies to live play, not to -o");
}

std::string score_name(const options &o) { return o.score_file == "-" ? "standard input" : escaped(o.score_file, 200); }

// A MIDI file is read whole, and may not exceed this.
constexpr std::size_t max_midi_bytes = 64 << 20;

// Reads the score file in pieces, so that no text costs more memory than
// its notes; a file that opens with a MIDI header is read as MIDI.
score read_file(const options &o) {
    const std::string name = score_name(o);
    const int fd = o.score_file == "-" ? STDIN_FILENO : open(o.score_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw input_error("cannot read " + name + ": " + std::strerror(errno));
    // Closes the file on every way out, including the many throws below, and leaves standard input
    // open.
    struct fd_closer {
        int fd;
        ~fd_closer() {
            if (fd != STDIN_FILENO) close(fd);
        }
    } closer{fd};
    struct stat st {};
    // Opening a directory for reading succeeds and only the read would fail, so it is caught here
    // with a clearer message. A failing fstat is ignored and left to the read.
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) throw input_error(name + ": a directory, not a score file");
    // The parser is told whether the wave was chosen on the command line, since such a choice goes
    // over a --wave inside the score.
    score_parser parser(o.pitch, o.wave, o.wave_given);
    text_reader reader(parser);
    // The first four bytes tell MIDI from text; until they are in, what
    // was read waits in head.
    std::string head;
    bool decided = false, midi_file = false;
    std::vector<unsigned char> midi;   // a MIDI file's bytes, read whole
    // Sends bytes where they belong once the kind of file is known: text goes straight to the
    // parser, MIDI bytes are collected.
    const auto take = [&](const char *data, std::size_t count) {
        if (!midi_file) return reader.feed({data, count});
        // Tested before the insert, so the collected bytes never pass the limit; a file of exactly
        // 64 MiB is still accepted.
        if (midi.size() + count > max_midi_bytes) {
            throw input_error(name + ": a MIDI file larger than 64 MiB, more than sy-play reads");
        }
        midi.insert(midi.end(), data, data + count);
    };
    // Settles the kind of file and hands over the bytes held so far. midi_file must be set before
    // take is called, because take chooses its path by it.
    const auto decide = [&] {
        decided = true;
        midi_file = is_midi({reinterpret_cast<const unsigned char *>(head.data()), head.size()});
        take(head.data(), head.size());
    };
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw input_error("cannot read " + name + ": " + std::strerror(errno));
        if (n == 0) break;
        if (decided) {
            take(buffer.data(), static_cast<std::size_t>(n));
            continue;
        }
        // A pipe may deliver fewer than four bytes at a time, so pieces gather here until there
        // are enough. The first read of an ordinary file usually settles it, and later ones skip
        // this copy.
        head.append(buffer.data(), static_cast<std::size_t>(n));
        if (head.size() >= 4) decide();
    }
    // Input of fewer than four bytes, or none, ends the loop undecided; its bytes still have to
    // reach the reader.
    if (!decided) decide();
    if (!midi_file) {
        // A MIDI name without a MIDI header is refused rather than accepted as a score.
        if (names_a_midi_file(o.score_file)) throw input_error(name + ": no MIDI header (MThd), so not a MIDI file");
        reader.finish();
        return parser.take();
    }
    // Can only be checked here: whether the input is MIDI is known from its content, not from the
    // command line.
    if (o.tempo_given) throw usage_error("--tempo applies to scores, not to a MIDI file (it holds its tempo map)");
    midi_settings settings;
    settings.rate = o.pitch.rate;
    settings.reference = o.pitch.reference;
    settings.channels = o.channels;
    // -1 means no wave was chosen, which leaves the choice to the file's programs.
    settings.wave = o.wave_given ? o.wave : -1;
    midi_report report;
    score s;
    try {
        s = read_midi(midi, settings, report);
    } catch (const midi_error &e) {
        throw input_error(name + ": " + e.what());
    }
    // Channels are indexed from 0, so entry 9 is channel 10. The line is left out when --channels
    // was given, as the user then made the choice.
    if (!o.channels_given && report.channel_notes[9] > 0) {
        std::fprintf(stderr, "sy-play: %s: channel 10 (drums, %zu notes) left out; --channels all plays it\n",
                     name.c_str(), report.channel_notes[9]);
    }
    if (report.too_high > 0) {
        std::fprintf(stderr, "sy-play: %s: %zu notes at or above half the sample rate left out (a higher -r holds them)\n",
                     name.c_str(), report.too_high);
    }
    if (report.empty > 0) {
        std::fprintf(stderr, "sy-play: %s: %zu notes of no length (on and off at one tick) left out\n", name.c_str(),
                     report.empty);
    }
    // Stricter than the test in read_score: a MIDI file that has a length but no notes left is an
    // error too.
    if (s.notes.empty()) throw input_error(name + ": no notes to play on the channels chosen");
    return s;
}

score read_score(const options &o) {
    score s;
    if (o.score_file.empty()) {
        score_parser parser(o.pitch, o.wave, o.wave_given);
        parse_args(o.tokens, parser);
        s = parser.take();
    } else {
        s = read_file(o);
    }
    // A score of rests alone is valid: "r:4" has no notes but lasts a while, so both conditions
    // are needed.
    if (s.notes.empty() && s.seconds == 0) {
        throw input_error(o.score_file.empty() ? "empty score: the arguments hold no notes or rests"
                                               : score_name(o) + ": empty score (no notes or rests)");
    }
    return s;
}

// The gain that keeps a peak of `peak` (at gain_db) within full scale,
// rounded down to a tenth of a decibel.
double gain_avoiding(double gain_db, double peak) {
    // A peak of 2 at 0 dB needs -6.02 dB, which rounds down to -6.1. The extra 0.05 moves a result
    // lying on a tenth one step lower: a peak of 10 gives -20.1, not -20.0, which would leave no
    // room.
    return std::floor((gain_db - 20 * std::log10(peak)) * 10 - 0.05) / 10;
}

// The one gain rule, live and offline: what the score's peak makes of it.
void warn_if_clipped(const render_result &result, double gain_db) {
    if (result.clipped == 0) return;
    std::fprintf(stderr, "sy-play: %llu samples clip (peak %.2f times full scale); -g %.1f would avoid it\n",
                 static_cast<unsigned long long>(result.clipped), result.peak, gain_avoiding(gain_db, result.peak));
}

// Live play cannot count what the sound server clips: where the notes
// sounding together could pass full scale, the score is rendered ahead
// (to nothing) for its peak.
void warn_if_play_clips(const options &o, const score &s) {
    // Skips the costly render when the notes cannot add up to more than full scale. A level of 1.9
    // at -6 dB (a factor of 0.501) comes to 0.95 and needs no render.
    if (largest_crowd(s).level * std::pow(10, o.gain_db / 20) <= 1.0) return;
    render_settings settings;
    settings.pitch = o.pitch;
    // The samples are thrown away; only the clip count and the peak in the result are wanted.
    warn_if_clipped(render(s, settings, [](const float *, std::size_t) {}), o.gain_db);
}

// The envelope's highest point in a note of this length: below 1 when the
// fades overlap.
double envelope_peak(double seconds, double fade_in, double fade_out) {
    // Both ramps are squared, as in the tone's envelope. t is clamped to the note by the caller
    // below, so neither factor is negative.
    const auto level = [&](double t) {
        const double in = fade_in > 0 ? std::min(t / fade_in, 1.0) : 1.0;
        const double out = fade_out > 0 ? std::min((seconds - t) / fade_out, 1.0) : 1.0;
        return in * out * in * out;
    };
    double peak = 0;
    // The peak lies at one of three points: the middle when both ramps still act there, else where
    // the shorter fade ends. A 0.05 s note with two 0.05 s fades peaks at its middle with 0.5 *
    // 0.5 squared, 0.0625 or about -24 dB.
    for (const double t : {seconds / 2, fade_in, seconds - fade_out}) peak = std::max(peak, level(std::clamp(t, 0.0, seconds)));
    return peak;
}

// Notes too short for both fades never reach their level: one warning
// naming the first of them, how many there are, and the fades that fit.
void warn_of_short_notes(const options &o, const score &s) {
    const double fades = static_cast<double>(o.fade_in) + o.fade_out;
    std::size_t count = 0;
    // Each counted note is shorter than this starting value, so the first one replaces it.
    double shortest = fades;
    std::string named;
    for (const note &n : s.notes) {
        if (n.seconds >= fades) continue;
        // Every short note is counted, but only the first three are described, to keep the warning
        // to one line.
        if (++count <= 3) {
            char one[96];
            std::snprintf(one, sizeof one, "%s%s at %.2f s (%.2f s, peak %.1f dB)", named.empty() ? "" : ", ",
                          pitch_name(n.semitones, o.pitch.spn).c_str(), n.start, n.seconds,
                          20 * std::log10(envelope_peak(n.seconds, o.fade_in, o.fade_out)));
            named += one;
        }
        shortest = std::min(shortest, static_cast<double>(n.seconds));
    }
    if (count == 0) return;
    // Scales both fades alike, keeping their ratio, until together they equal the shortest note:
    // 0.05 s against two fades of 0.05 s gives 0.5, so 0.025 s each.
    const double scale = shortest / fades;
    std::fprintf(stderr,
                 "sy-play: %zu note%s shorter than the fades (%g s in, %g s out) and never reach%s full level: %s%s; "
                 "--fade-in %.3g --fade-out %.3g fit%s\n",
                 count, count == 1 ? " is" : "s are", o.fade_in, o.fade_out, count == 1 ? "es" : "", named.c_str(),
                 count > 3 ? (", and " + std::to_string(count - 3) + " more").c_str() : "", o.fade_in * scale,
                 o.fade_out * scale, count == 1 ? "s it" : " them all");
}

// Thrown from the render callback to leave render() early on a stop signal. It has no base class,
// so the handlers for real errors cannot catch it.
struct interrupted {};

int render_to_file(const options &o, const score &s) {
    // Declared outside the try block so that the handlers can still ask it what became of the
    // output. It stays null if creating it fails.
    std::unique_ptr<sound_output> out;
    install_stop_handlers();
    // A full disk or a file size limit must come back as a failed write,
    // and so must a reader that goes away.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    render_settings settings;
    settings.pitch = o.pitch;
    render_result result;
    try {
        const int format = format_for(o.output, o.bits, o.pitch.rate);
        out = std::make_unique<sound_output>(o.output, format, o.pitch.rate, rendered_frames(s, o.pitch));
        // The writer lives inside the try block and the output outside it, so an exception
        // destroys the writer before a handler touches the output it refers to.
        background_writer writer([&](const float *frames, std::size_t count) { out->write(frames, count); });
        result = render(s, settings, [&](const float *frames, std::size_t count) {
            // The handler only sets a flag; it is looked at here once per block of frames, the
            // point from which rendering can be abandoned.
            if (stop_signal != 0) throw interrupted{};
            writer.push(frames, count);
        });
        // The writer has to finish before the commit, since frames pushed to it may not have
        // reached out->write yet.
        writer.finish();
        out->commit();
    } catch (const interrupted &) {
        // out cannot be null here, because interrupted is thrown only while rendering, after the
        // output was made. The message is taken before reset destroys it.
        std::fprintf(stderr, "sy-play: interrupted; %s\n", escaped(out->abandoned()).c_str());
        out.reset();
        return 128 + stop_signal;
    } catch (const reader_gone &) {
        // Released by hand because raise below ends the process without running destructors. With
        // the default action restored, the parent sees a death by SIGPIPE, as with other programs
        // in a pipeline; the return matters only if the signal is blocked.
        out.reset();
        std::signal(SIGPIPE, SIG_DFL);
        std::raise(SIGPIPE);
        return 128 + SIGPIPE;
    } catch (const output_error &e) {
        std::fprintf(stderr, "sy-play: %s\n", escaped(e.what()).c_str());
        // An error from before any writing counts as a bad request rather than a failed render, so
        // there is no output to describe.
        if (e.before_writing) return usage_status;
        std::fprintf(stderr, "sy-play: %s\n", out ? escaped(out->abandoned()).c_str() : "nothing written");
        return 1;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sy-play: out of memory; %s\n", out ? escaped(out->abandoned()).c_str() : "nothing written");
        return 1;
    }
    warn_if_clipped(result, o.gain_db);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Kept outside the try block because the handlers use the options to name the input in their
    // messages.
    options o;
    score s;
    try {
        parse_options(argc, argv, o);
        if (o.help) {
            std::fputs(usage_text().c_str(), stdout);
            return 0;
        }
        if (o.version) {
            std::printf("sy-play %s\n", SY_PLAY_VERSION);
            return 0;
        }
        if (o.list_devices) return list_devices();
        if (o.clock) {
            const clock_state state = read_clock_state();
            std::fputs(clock_report(state).c_str(), stdout);
            // Lets scripts test the clock: an unknown state counts as not synchronised.
            return state.known && state.synchronised ? 0 : 1;
        }
        s = read_score(o);
    } catch (const score_error &e) {
        const std::string where = e.line == 0 ? "" : score_name(o) + ":" + std::to_string(e.line) + ": ";
        std::fprintf(stderr, "sy-play: %s%s\n", where.c_str(), e.what());
        return usage_status;
    } catch (const text_error &e) {
        const std::string where = e.line == 0 ? "" : ":" + std::to_string(e.line);
        std::fprintf(stderr, "sy-play: %s%s: %s\n", score_name(o).c_str(), where.c_str(), e.what());
        return usage_status;
    } catch (const input_error &e) {
        std::fprintf(stderr, "sy-play: %s\n", escaped(e.what()).c_str());
        return usage_status;
    } catch (const usage_error &e) {
        std::fprintf(stderr, "sy-play: %s\n(sy-play --help shows the usage)\n", escaped(e.what()).c_str());
        return usage_status;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "sy-play: out of memory reading the score\n");
        return 1;
    }
    // Fades and gain are process-wide settings, whereas the render settings are given only the
    // pitch. They must be in place before either the file render or the peak render in
    // warn_if_play_clips.
    tone_fade_in_duration = o.fade_in;
    tone_fade_out_duration = o.fade_out;
    set_master_gain(static_cast<float>(std::pow(10, o.gain_db / 20)));
    warn_of_short_notes(o, s);
    // Everything below concerns live play only; a render to a file never touches the audio device
    // settings or the clock.
    if (!o.output.empty()) return render_to_file(o, s);

    warn_if_play_clips(o, s);
    // A start time is how players on several machines meet: say before
    // waiting when this machine's clock cannot be trusted to meet theirs.
    if (o.at_given) {
        if (const clock_state state = read_clock_state(); worth_a_warning(state)) {
            std::fprintf(stderr, "%s\n", clock_warning(state).c_str());
        }
    }
    // Mode and latency are settled before play() starts the player and queues its first tone.
    choose_output_mode(o);
    if (o.latency >= 0) SY_set_latency(o.latency);
    install_stop_handlers();
    live_settings live;
    live.pitch = o.pitch;
    live.start_time = o.start_time;
    // The progress line redraws itself with control sequences, which would litter a log file, so
    // it needs a terminal on standard error.
    live.progress = !o.quiet && isatty(STDERR_FILENO) == 1;
    live.say_start = !o.quiet;
    return play(s, live);
}
