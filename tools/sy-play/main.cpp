// sy-play: plays a score through the tone library, or renders it to a WAV file.
#include <getopt.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "live.h"
#include "render.h"
#include "score.h"

namespace {

using namespace sy_play;

constexpr int usage_status = 2;

const char usage_text[] =
    "usage: sy-play [options] NOTE[:BEATS]...\n"
    "       sy-play [options] -f FILE\n"
    "Plays a score on the default output device, or renders it with -o.\n"
    "\n"
    "Score: NOTE is a letter A-G, an optional '#'/'s' (sharp) or 'b'/'f' (flat)\n"
    "and an octave 0-10; octaves count from A (A5 is the reference, C5 lies 3\n"
    "semitones above it) unless --spn is given. C5+E5+G5 is a chord, r a rest;\n"
    "BEATS defaults to 1 and may be fractional. In a file, '#' starts a comment.\n"
    "\n"
    "  -f, --file FILE       read the score from FILE ('-': standard input)\n"
    "      --spn             octaves in scientific pitch notation (A4 = reference, C4 = middle C)\n"
    "  -w, --wave WAVE       sine (default), square, triangle, saw or layered\n"
    "  -t, --tempo BPM       beats per minute (120)\n"
    "  -r, --rate HZ         sample rate (44100)\n"
    "  -a, --reference HZ    frequency of the reference A (440)\n"
    "      --fade-in S       fade-in of every tone, in seconds (0.05)\n"
    "      --fade-out S      fade-out of every tone, in seconds (0.05)\n"
    "      --at TIME         start at TIME, seconds since the epoch, or +SECONDS from now\n"
    "      --output-mode M   shared (one stream mixes every tone; the default unless\n"
    "                        SYTONE_OUTPUT says otherwise) or per-tone (a stream per tone)\n"
    "  -o, --output FILE     render to a WAV file (32-bit float stereo) instead of playing\n"
    "      --pcm16           with -o: 16-bit PCM\n"
    "  -q, --quiet           no progress line\n"
    "  -h, --help            this text\n"
    "      --version         the version\n";

struct usage_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct options {
    pitch_settings pitch;
    SY_tone_generator wave = SY_sine_wave_generator;
    float fade_in = tone_fade_in_duration;
    float fade_out = tone_fade_out_duration;
    double start_time = -1;
    std::string score_file;
    std::string output;
    std::string output_mode;   // empty: SYTONE_OUTPUT's, else shared
    bool pcm16 = false;
    bool quiet = false;
    std::vector<std::string> tokens;
};

double number(const std::string &option, const char *text, double low, double high, const char *unit) {
    double value = 0;
    const std::string s = text;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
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

SY_tone_generator wave_named(const std::string &name) {
    if (name == "sine") return SY_sine_wave_generator;
    if (name == "square") return SY_square_wave_generator;
    if (name == "triangle") return SY_triangle_wave_generator;
    if (name == "saw") return SY_saw_wave_generator;
    if (name == "layered") return SY_lsynth_wave_generator;
    throw usage_error("unknown wave \"" + name + "\" (sine, square, triangle, saw or layered)");
}

double start_time_of(const char *text) {
    if (text[0] == '+') return SY_seconds_since_epoch() + number("--at", text + 1, 0, 86400, " s");
    return number("--at", text, 0, 1e11, " s since the epoch");
}

enum long_only { opt_spn = 256, opt_fade_in, opt_fade_out, opt_at, opt_pcm16, opt_version, opt_output_mode };

std::string output_mode_named(const std::string &name) {
    if (name == "shared" || name == "per-tone") return name;
    throw usage_error("--output-mode \"" + name + "\": not an output mode (shared or per-tone)");
}

// One stream mixing every tone starts chords on one frame and costs a
// fraction of a stream per tone; the environment's choice stands unless
// the option is given.
void choose_output_mode(const options &o) {
    const char *environment = std::getenv("SYTONE_OUTPUT");
    if (o.output_mode.empty() && environment != nullptr && *environment != '\0') return;
    SY_set_output_mode(o.output_mode.empty() ? "shared" : o.output_mode.c_str());
}

// Returns false when the run is over (help or version shown).
bool parse_options(int argc, char **argv, options &o) {
    static const option long_options[] = {
        {"file", required_argument, nullptr, 'f'},      {"spn", no_argument, nullptr, opt_spn},
        {"wave", required_argument, nullptr, 'w'},      {"tempo", required_argument, nullptr, 't'},
        {"rate", required_argument, nullptr, 'r'},      {"reference", required_argument, nullptr, 'a'},
        {"fade-in", required_argument, nullptr, opt_fade_in},
        {"fade-out", required_argument, nullptr, opt_fade_out},
        {"at", required_argument, nullptr, opt_at},     {"output", required_argument, nullptr, 'o'},
        {"pcm16", no_argument, nullptr, opt_pcm16},     {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},            {"version", no_argument, nullptr, opt_version},
        {"output-mode", required_argument, nullptr, opt_output_mode},
        {nullptr, 0, nullptr, 0}};
    bool at_given = false;
    opterr = 0;
    // '+': options end at the first token, so a score may follow them freely;
    // a leading ':' reports a missing argument apart from an unknown option.
    for (int c; (c = getopt_long(argc, argv, "+:f:w:t:r:a:o:qh", long_options, nullptr)) != -1;) {
        switch (c) {
            case 'f': o.score_file = optarg; break;
            case opt_spn: o.pitch.spn = true; break;
            case 'w': o.wave = wave_named(optarg); break;
            case 't': o.pitch.tempo = number("--tempo", optarg, 1, 1000, " BPM"); break;
            case 'r': {
                const double rate = number("--rate", optarg, 8000, 192000, " Hz");
                if (rate != std::floor(rate)) throw usage_error(std::string("--rate \"") + optarg + "\": not a whole number");
                o.pitch.rate = static_cast<unsigned>(rate);
                break;
            }
            case 'a': o.pitch.reference = number("--reference", optarg, 1, 20000, " Hz"); break;
            case opt_fade_in: o.fade_in = static_cast<float>(number("--fade-in", optarg, 0, 60, " s")); break;
            case opt_fade_out: o.fade_out = static_cast<float>(number("--fade-out", optarg, 0, 60, " s")); break;
            case opt_at: o.start_time = start_time_of(optarg); at_given = true; break;
            case 'o': o.output = optarg; break;
            case opt_pcm16: o.pcm16 = true; break;
            case opt_output_mode: o.output_mode = output_mode_named(optarg); break;
            case 'q': o.quiet = true; break;
            case 'h': std::fputs(usage_text, stdout); return false;
            case opt_version: std::printf("sy-play %s\n", SY_PLAY_VERSION); return false;
            case ':': throw usage_error(std::string("option ") + argv[optind - 1] + " needs a value");
            default: throw usage_error(std::string("unknown option ") + argv[optind - 1]);
        }
    }
    o.tokens.assign(argv + optind, argv + argc);
    if (!o.score_file.empty() && !o.tokens.empty()) throw usage_error("give the score either as arguments or with -f, not both");
    if (o.score_file.empty() && o.tokens.empty()) throw usage_error("no score: give notes, or -f FILE");
    if (o.output.empty() && o.pcm16) throw usage_error("--pcm16 applies to -o only");
    if (!o.output.empty() && at_given) throw usage_error("--at applies to live play, not to -o");
    if (!o.output.empty() && !o.output_mode.empty()) throw usage_error("--output-mode applies to live play, not to -o");
    return true;
}

std::vector<source_token> read_tokens(const options &o) {
    if (o.score_file.empty()) return tokens_from_args(o.tokens);
    if (o.score_file == "-") return tokens_from_stream(std::cin);
    std::ifstream in(o.score_file);
    if (!in) throw usage_error("cannot read " + o.score_file);
    return tokens_from_stream(in);
}

std::string where(const options &o, const score_error &e) {
    if (e.token.line == 0) return "";
    const std::string name = o.score_file == "-" ? "standard input" : o.score_file;
    return name + ":" + std::to_string(e.token.line) + ": ";
}

int render_to_file(const options &o, const std::vector<timed_event> &timed) {
    try {
        // Opened before rendering: an unwritable path is bad input.
        wav_file file(o.output, o.pitch.rate, o.pcm16);
        try {
            render(timed, o.wave, o.pitch.rate,
                   [&](const float *frames, std::size_t count) { file.write(frames, count); });
            file.close();
        } catch (const std::runtime_error &e) {
            std::fprintf(stderr, "sy-play: %s\n", e.what());
            std::remove(o.output.c_str());
            return 1;
        }
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "sy-play: %s\n", e.what());
        return usage_status;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    std::vector<event> events;
    try {
        if (!parse_options(argc, argv, o)) return 0;
        events = parse_score(read_tokens(o), o.pitch);
    } catch (const score_error &e) {
        std::fprintf(stderr, "sy-play: %s%s\n", where(o, e).c_str(), e.what());
        return usage_status;
    } catch (const usage_error &e) {
        std::fprintf(stderr, "sy-play: %s\n(sy-play --help shows the usage)\n", e.what());
        return usage_status;
    }
    const std::vector<timed_event> timed = schedule(events, o.pitch.tempo);
    tone_fade_in_duration = o.fade_in;
    tone_fade_out_duration = o.fade_out;
    if (!o.output.empty()) return render_to_file(o, timed);

    choose_output_mode(o);
    install_stop_handlers();
    live_settings live{o.wave, o.pitch.rate, o.start_time, !o.quiet && isatty(STDERR_FILENO) == 1};
    return play(timed, live);
}
