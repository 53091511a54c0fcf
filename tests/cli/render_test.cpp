// sy-play -o: the rendered WAV file, read back and analysed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"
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

wav render(const std::vector<std::string> &options) {
    scratch_dir dir;
    std::vector<std::string> args{"-o", dir.file("score.wav"), "--fade-in", "0.03", "--fade-out", "0.08"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), score.begin(), score.end());
    const finished f = run(args);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    return read_wav(dir.file("score.wav"));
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

}  // namespace
