// sy-play -o: the rendered WAV file, read back and analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"
#include "offline_render.h"
#include "process.h"
#include "wav.h"

using namespace sy_play_test;
using sytone::test::amplitude_at;
using sytone::test::frequency;

namespace {

constexpr double rate = 44100;

// Amplitude of the component at hz over [begin, end), by correlation.
double amplitude_of(const std::vector<float> &signal, std::size_t begin, std::size_t end, double hz) {
    double re = 0, im = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double phase = 2 * std::numbers::pi * hz * static_cast<double>(i) / rate;
        re += signal[i] * std::cos(phase);
        im += signal[i] * std::sin(phase);
    }
    return 2 * std::hypot(re, im) / static_cast<double>(end - begin);
}

float peak(const std::vector<float> &signal, std::size_t begin, std::size_t end) {
    float p = 0;
    for (std::size_t i = begin; i < end; ++i) p = std::max(p, std::fabs(signal[i]));
    return p;
}

struct note {
    double start, seconds;
    std::vector<double> hz;
};

// At 120 BPM a beat is half a second.
const std::vector<std::string> score{"A5", "C6:0.5", "r", "E5:1.5", "C5+E5+G5:2"};
const std::vector<note> notes{
    {0.0, 0.5, {440.0}},
    {0.5, 0.25, {1046.502}},
    {1.25, 0.75, {659.2551}},
    {2.0, 1.0, {523.2511, 659.2551, 783.9909}},
};
constexpr double rest_start = 0.75, rest_end = 1.25, total = 3.0;
constexpr double fade_in = 0.03, fade_out = 0.08;

struct rendered {
    wav w;
    std::string err;
};

rendered render_with(const std::vector<std::string> &options, const std::string &name = "score.wav") {
    scratch_dir dir;
    std::vector<std::string> args{"-o", dir.file(name), "--fade-in", "0.03", "--fade-out", "0.08"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), score.begin(), score.end());
    const finished f = run(args);
    EXPECT_EQ(f.status, 0) << f.err;
    return {read_wav(dir.file(name)), f.err};
}

// The chord clips at 0 dB; the warning says so.
wav render(const std::vector<std::string> &options) {
    rendered r = render_with(options);
    EXPECT_EQ(r.err.rfind("sy-play: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" samples clip"), std::string::npos) << r.err;
    return r.w;
}

// Samples at full scale from `from` on (a single tone may touch it exactly).
std::size_t at_full_scale(const wav &w, std::size_t from = 0) {
    std::size_t count = 0;
    for (std::size_t i = from; i < w.left.size(); ++i) count += (std::fabs(w.left[i]) >= 1.0f) + (std::fabs(w.right[i]) >= 1.0f);
    return count;
}

auto frame(double seconds) { return static_cast<std::size_t>(std::llround(seconds * rate)); }

TEST(render, score_to_float_wav) {
    const wav w = render({});
    EXPECT_EQ(w.info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(w.info.samplerate, 44100);
    ASSERT_EQ(w.left.size(), frame(total));
    EXPECT_EQ(w.left, w.right);
    EXPECT_LE(peak(w.left, 0, w.left.size()), 1.0f);

    EXPECT_EQ(peak(w.left, frame(rest_start), frame(rest_end)), 0.0f) << "the rest is silent";
    for (const note &n : notes) {
        const std::size_t begin = frame(n.start);
        const std::size_t inner_begin = frame(n.start + fade_in), inner_end = frame(n.start + n.seconds - fade_out);
        if (n.hz.size() == 1) {
            EXPECT_NEAR(frequency(w.left, inner_begin, inner_end), n.hz[0], n.hz[0] * 1e-4) << "note at " << n.start;
        }
        for (const double hz : n.hz) {
            EXPECT_GT(amplitude_of(w.left, inner_begin, inner_end, hz), 0.5) << hz << " Hz at " << n.start;
        }
        // Onset at its beat: silent there, then the quadratic fade-in; the
        // fade-out leads back to silence at the next beat. Half a period of
        // the tone holds one crest of the envelope.
        const std::size_t half = frame(0.25 / n.hz[0]);
        const auto at = [&](double seconds) { return amplitude_at(w.left, static_cast<std::ptrdiff_t>(seconds * rate), half); };
        EXPECT_EQ(w.left[begin], 0.0f) << "onset at " << n.start;
        EXPECT_LT(at(n.start), 0.01) << "onset at " << n.start;
        EXPECT_LT(at(n.start + n.seconds), 0.01) << "end at " << n.start + n.seconds;
        if (n.hz.size() == 1) {
            EXPECT_NEAR(at(n.start + fade_in / 2), 0.25, 0.06) << "fade-in at " << n.start;
            EXPECT_NEAR(at(n.start + fade_in), 1.0, 0.06) << "fade-in at " << n.start;
            EXPECT_NEAR(at(n.start + n.seconds - fade_out / 2), 0.25, 0.06) << "fade-out at " << n.start;
            EXPECT_NEAR(at(n.start + n.seconds - fade_out), 1.0, 0.06) << "fade-out at " << n.start;
        }
    }
    // Three tones of amplitude 1 exceed the range; the mix is clipped.
    EXPECT_EQ(peak(w.left, frame(2.0), frame(3.0)), 1.0f);
    for (const double off_key : {440.0, 587.3295, 698.4565}) {
        EXPECT_LT(amplitude_of(w.left, frame(2.1), frame(2.9), off_key), 0.05) << off_key << " Hz in the chord";
    }
}

TEST(render, pcm16_holds_the_same_signal) {
    const wav f = render({});
    const wav p = render({"--pcm16"});
    EXPECT_EQ(p.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_EQ(p.left.size(), f.left.size());
    float largest = 0;
    for (std::size_t i = 0; i < f.left.size(); ++i) largest = std::max(largest, std::fabs(p.left[i] - f.left[i]));
    EXPECT_LT(largest, 1.5f / 32768);
}

// Between the fades a tone is its generator's wave, for every -w.
TEST(render, each_wave_is_its_generator) {
    struct wave_case {
        const char *name;
        SY_tone_generator generator;
    };
    for (const wave_case c : {wave_case{"sine", SY_sine_wave_generator}, wave_case{"square", SY_square_wave_generator},
                              wave_case{"triangle", SY_triangle_wave_generator},
                              wave_case{"saw", SY_saw_wave_generator}, wave_case{"layered", SY_lsynth_wave_generator}}) {
        scratch_dir dir;
        const finished f = run({"-o", dir.file("wave.wav"), "-w", c.name, "A5:2"});
        ASSERT_EQ(f.status, 0) << f.err;
        const wav w = read_wav(dir.file("wave.wav"));
        ASSERT_EQ(w.left.size(), frame(1.0));
        float largest = 0;
        for (std::size_t i = frame(0.1); i < frame(0.9); ++i) {
            const float expected = c.generator(static_cast<float>(i / rate), 440.0f);
            largest = std::max(largest, std::fabs(w.left[i] - expected));
        }
        EXPECT_LT(largest, 1e-6f) << c.name;
        EXPECT_GT(peak(w.left, frame(0.1), frame(0.9)), 0.45f) << c.name;
    }
}

// Each extension gives its format; lossless ones hold the float render's
// samples to their precision, lossy ones its pitch.
TEST(render, the_extension_names_the_format) {
    struct format_case {
        const char *name;
        std::vector<std::string> options;
        int format;
        float precision;   // largest difference from the float WAV; 0: lossy, compare the pitch
    };
    const format_case cases[] = {
        {"x.wav", {}, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 0},
        {"x.WAV", {"-b", "24"}, SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1.5f / (1 << 23)},
        {"x.wav", {"-b", "16"}, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1.5f / (1 << 15)},
        {"x.flac", {}, SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1.5f / (1 << 23)},
        {"x.flac", {"--pcm16"}, SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1.5f / (1 << 15)},
        {"x.aiff", {}, SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 0},
        {"x.aif", {"-b", "16"}, SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1.5f / (1 << 15)},
        {"x.au", {"-b", "32"}, SF_FORMAT_AU | SF_FORMAT_FLOAT, 0},
        {"x.caf", {}, SF_FORMAT_CAF | SF_FORMAT_FLOAT, 0},
        {"x.w64", {}, SF_FORMAT_W64 | SF_FORMAT_FLOAT, 0},
        {"x.rf64", {"-b", "24"}, SF_FORMAT_RF64 | SF_FORMAT_PCM_24, 1.5f / (1 << 23)},
        {"x.ogg", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
        {"x.oga", {}, SF_FORMAT_OGG | SF_FORMAT_VORBIS, -1},
        {"x.opus", {"-r", "48000"}, SF_FORMAT_OGG | SF_FORMAT_OPUS, -1},
        {"x.mp3", {}, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, -1},
    };
    const wav reference = render_with({}).w;
    for (const format_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.options.empty() ? "" : " " + c.options[0]));
        const wav w = render_with(c.options, c.name).w;
        EXPECT_EQ(w.info.format, c.format);
        if (c.precision >= 0) {
            EXPECT_EQ(w.info.samplerate, 44100);
            ASSERT_EQ(w.left.size(), reference.left.size());
            float largest = 0;
            for (std::size_t i = 0; i < w.left.size(); ++i) largest = std::max(largest, std::fabs(w.left[i] - reference.left[i]));
            EXPECT_LE(largest, c.precision);
        } else {
            // The first note, 0.1 s into it (a codec delays the signal a little).
            const double r = w.info.samplerate;
            // frequency() counts in frames of 44100 Hz.
            EXPECT_NEAR(frequency(w.left, static_cast<std::size_t>(0.1 * r), static_cast<std::size_t>(0.4 * r)),
                        440 * rate / r, 2);
        }
    }
}

// -o - writes the same WAV to standard output, a pipe included.
TEST(render, standard_output_takes_a_wav) {
    scratch_dir dir;
    for (const char *bits : {"16", "24", "32"}) {
        const std::vector<std::string> args{"-b", bits, "A5", "C6:0.5"};
        std::vector<std::string> to_file{"-o", dir.file("file.wav")}, to_stdout{"-o", "-"};
        to_file.insert(to_file.end(), args.begin(), args.end());
        to_stdout.insert(to_stdout.end(), args.begin(), args.end());
        ASSERT_EQ(run(to_file).status, 0);
        const finished f = run(to_stdout);
        ASSERT_EQ(f.status, 0) << f.err;
        std::ofstream(dir.file("stdout.wav"), std::ios::binary) << f.out;
        const wav a = read_wav(dir.file("file.wav")), b = read_wav(dir.file("stdout.wav"));
        EXPECT_EQ(b.info.format, a.info.format) << bits;
        EXPECT_EQ(b.left, a.left) << bits;
        EXPECT_EQ(b.right, a.right) << bits;
    }
    // The pipeline a user would write, read by SoX.
    const std::string command = std::string(SY_PLAY_PATH) + " -o - A5 | sox -t wav - -n stat 2>" + dir.file("stat");
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(dir.file("stat"));
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(stat.find("Length (seconds):      0.500000"), std::string::npos) << stat;
    EXPECT_EQ(stat.find("WARN"), std::string::npos) << stat;
    // And a float WAV file: SoX reads its header without a warning.
    ASSERT_EQ(run({"-o", dir.file("float.wav"), "A5"}).status, 0);
    const std::string file_command = "sox " + dir.file("float.wav") + " -n stat 2>" + dir.file("file_stat");
    ASSERT_EQ(std::system(file_command.c_str()), 0);
    std::ifstream file_in(dir.file("file_stat"));
    const std::string file_stat((std::istreambuf_iterator<char>(file_in)), std::istreambuf_iterator<char>());
    EXPECT_NE(file_stat.find("Length (seconds):      0.500000"), std::string::npos) << file_stat;
    EXPECT_EQ(file_stat.find("WARN"), std::string::npos) << file_stat;
}

// -g scales every tone; what clips is counted, and the gain it names
// renders the same score without clipping, close to full scale.
TEST(render, gain_and_clipping) {
    const rendered loud = render_with({});
    const std::size_t clipped = at_full_scale(loud.w, frame(2.0));   // the chord's
    ASSERT_GT(clipped, 0u);
    const std::string prefix = "sy-play: " + std::to_string(clipped) + " samples clip (peak ";
    ASSERT_EQ(loud.err.rfind(prefix, 0), 0u) << loud.err;
    const std::size_t g = loud.err.find("; -g ");
    ASSERT_NE(g, std::string::npos) << loud.err;
    const std::string suggested = loud.err.substr(g + 5, loud.err.find(' ', g + 5) - (g + 5));
    EXPECT_EQ(loud.err.substr(loud.err.find(' ', g + 5)), " would avoid it\n");

    const rendered fitted = render_with({"-g", suggested});
    EXPECT_EQ(fitted.err, "");
    EXPECT_EQ(at_full_scale(fitted.w), 0u);
    EXPECT_GT(peak(fitted.w.left, 0, fitted.w.left.size()), 0.98f) << "-g " << suggested;

    // Below the chord, -6.02 dB is half the amplitude, sample for sample.
    const rendered half = render_with({"-g", "-6.0206"});
    ASSERT_EQ(half.w.left.size(), loud.w.left.size());
    float largest = 0;
    for (std::size_t i = 0; i < frame(2.0); ++i) largest = std::max(largest, std::fabs(half.w.left[i] - 0.5f * loud.w.left[i]));
    EXPECT_LT(largest, 1e-6f);
}

}  // namespace

namespace {

// Notes too short for both fades: one warning naming them, the peak each
// reaches (as the render shows it) and fades that fit them all.
TEST(render, notes_shorter_than_the_fades_are_named) {
    struct short_case {
        std::vector<std::string> args;
        std::string warning;   // empty: none
        float peak;            // the render's, for the first note; 0: not checked
    };
    const short_case cases[] = {
        {{"C5:0.1"},
         "sy-play: 1 note is shorter than the fades (0.05 s in, 0.05 s out) and never reaches full level: "
         "C5 at 0.00 s (0.05 s, peak -24.1 dB); --fade-in 0.025 --fade-out 0.025 fits it\n",
         0.0625f},
        {{"--fade-in", "10", "--fade-out", "10", "C5"},
         "sy-play: 1 note is shorter than the fades (10 s in, 10 s out) and never reaches full level: "
         "C5 at 0.00 s (0.50 s, peak -128.2 dB); --fade-in 0.25 --fade-out 0.25 fits it\n",
         0},
        {{"--fade-in", "0.1", "--fade-out", "0", "A5:0.1", "r", "C5:0.1", "D5:0.1", "E5:0.1", "A5"},
         "sy-play: 4 notes are shorter than the fades (0.1 s in, 0 s out) and never reach full level: "
         "A5 at 0.00 s (0.05 s, peak -12.0 dB), C5 at 0.55 s (0.05 s, peak -12.0 dB), D5 at 0.60 s (0.05 s, peak -12.0 dB), "
         "and 1 more; --fade-in 0.05 --fade-out 0 fit them all\n",
         0.25f},
        {{"--fade-in", "0.025", "--fade-out", "0.025", "C5:0.1"}, "", 0.99f},
    };
    for (const short_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        scratch_dir dir;
        std::vector<std::string> args{"-o", dir.file("short.wav")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const finished f = run(args);
        ASSERT_EQ(f.status, 0) << f.err;
        EXPECT_EQ(f.err, c.warning);
        if (c.peak > 0) {
            const wav w = read_wav(dir.file("short.wav"));
            EXPECT_NEAR(peak(w.left, 0, std::min<std::size_t>(w.left.size(), frame(0.05))), c.peak, 0.01f + c.peak * 0.02f);
        }
    }
}

}  // namespace

namespace {

// A note lasts as many frames offline as SY_enqueue_tone gives its tone
// live, for every length a score may carry: the library's one conversion,
// which holds negative and NaN lengths to 0 and huge ones to the longest
// count.
TEST(render, a_note_lasts_the_frames_the_library_gives_its_tone) {
    const float lengths[] = {0.5f,      1.0f / 3,   0.0f,       -0.0f,     2e-5f,       1e-30f,    -1e-30f,
                             -0.5f,     -1.0f,      -97392.0f,  97391.0f,  97392.0f,    1e9f,      1e30f,
                             -1e30f,    INFINITY,   -INFINITY,  NAN,       -NAN};
    player_is_initialized = 1;   // counting only: nothing plays
    for (const unsigned rate : {8000u, 44100u, 48000u, 192000u}) {
        for (const float seconds : lengths) {
            SCOPED_TRACE(testing::Message() << seconds << " s at " << rate << " Hz");
            pa_tone_callback_data *live =
                SY_enqueue_tone(SY_sine_wave_generator, static_cast<float>(rate), seconds, 440, 1e300);
            ASSERT_NE(live, nullptr);
            const uint32_t library = live->sample_count;
            SY_release_tone(live);   // not started: withdrawn
            sy_play::score s;
            s.notes.push_back({0.0, seconds, 0, 127, sy_play::sine_wave});
            sy_play::pitch_settings pitch;
            pitch.rate = rate;
            EXPECT_EQ(sy_play::rendered_frames(s, pitch), library);
        }
    }
}

}  // namespace
