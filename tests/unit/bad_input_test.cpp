// Every exported call with values a careless host may pass: each has a
// defined outcome, and nothing non-finite reaches the output buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "SY_functions.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
const float odd_floats[] = {0.0f, -0.0f, -1.0f, -440.0f, nan, inf, -inf, 3.4e38f, -3.4e38f, 1e-45f, 1e-38f};

const SY_tone_generator generators[] = {SY_sine_wave_generator, SY_square_wave_generator,
                                        SY_triangle_wave_generator, SY_saw_wave_generator,
                                        SY_lsynth_wave_generator};

TEST(BadInput, GeneratorsGiveNaNOnlyBeyondTheFiniteRange) {
    for (SY_tone_generator generator : generators) {
        for (float time : odd_floats) {
            for (float value : odd_floats) {
                const float t = time * value;
                const float result = generator(time, value);
                if (std::isfinite(t + t)) {   // the sawtooth doubles the phase
                    // The stated ranges: at most 4 in magnitude (the triangle's
                    // negative phases), and NaN never.
                    EXPECT_TRUE(std::isfinite(result) && std::fabs(result) <= 4.0f)
                        << "time " << time << " value " << value << " -> " << result;
                } else if (!std::isfinite(t)) {
                    EXPECT_TRUE(std::isnan(result)) << "time " << time << " value " << value;
                }
            }
        }
    }
}

TEST(BadInput, PitchFollowsPowOnAnyArgument) {
    const double dinf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(SY_semitones_to_hz(std::nan(""), 0)));
    EXPECT_TRUE(std::isnan(SY_semitones_to_hz(440, std::nan(""))));
    EXPECT_EQ(SY_semitones_to_hz(440, dinf), dinf);
    EXPECT_EQ(SY_semitones_to_hz(440, -dinf), 0.0);
    EXPECT_EQ(SY_semitones_to_hz(440, 1e6), dinf);
    EXPECT_EQ(SY_semitones_to_hz(0, 12), 0.0);
    EXPECT_EQ(SY_semitones_to_hz(-440, 12), -880.0);
    EXPECT_EQ(SY_note_to_hz(440, "A", 4294967295u), dinf);
    EXPECT_EQ(SY_note_to_hz(440, nullptr, 5), 440.0);
    EXPECT_EQ(SY_note_to_hz(440, "", 5), 440.0);
}

float returns_nan(float, float) { return nan; }
float returns_inf(float, float) { return inf; }

// Records a host might build by hand, rendered through the exported
// callback: every sample written is finite and within [-1, 1].
TEST(BadInput, OddRecordsRenderFiniteSamples) {
    std::vector<pa_tone_callback_data> records;
    auto add = [&](auto change) {
        pa_tone_callback_data r{};
        r.tone_generator = SY_sine_wave_generator;
        r.sample_rate = 44100;
        r.sample_count = 4410;
        r.duration = 0.1f;
        r.value = 440;
        change(r);
        records.push_back(r);
    };
    add([](auto &r) { r.sample_rate = 0; });
    add([](auto &r) { r.sample_rate = 0; r.current_sample = 0; r.duration = 0; });
    add([](auto &r) { r.duration = nan; });
    add([](auto &r) { r.duration = inf; });
    add([](auto &r) { r.duration = -1; });
    add([](auto &r) { r.value = nan; });
    add([](auto &r) { r.value = inf; });
    add([](auto &r) { r.tone_generator = nullptr; });
    add([](auto &r) { r.tone_generator = returns_nan; });
    add([](auto &r) { r.tone_generator = returns_inf; });
    add([](auto &r) { r.current_sample = 0xFFFFFFF0u; r.sample_count = 0xFFFFFFFFu; });
    add([](auto &r) { r.sample_rate = 0xFFFFFFFFu; });
    for (float fade : {0.0f, -0.05f, nan, inf, 1e-45f}) {
        tone_fade_in_duration = tone_fade_out_duration = fade;
        for (pa_tone_callback_data record : records) {
            std::vector<float> buffer(2 * 64, 7.0f);
            const int result = tone_callback(nullptr, buffer.data(), 64, nullptr, 0, &record);
            EXPECT_TRUE(result == 0 || result == 1);
            for (float s : buffer) {
                ASSERT_TRUE(std::isfinite(s) && s >= -1.0f && s <= 1.0f)
                    << "fade " << fade << " rate " << record.sample_rate << " duration " << record.duration
                    << " value " << record.value << ": " << s;
            }
        }
    }
    tone_fade_in_duration = tone_fade_out_duration = 0.05f;
}

TEST(BadInput, CallbackWithoutRecordOrBuffer) {
    EXPECT_EQ(tone_callback(nullptr, nullptr, 64, nullptr, 0, nullptr), 1);
    pa_tone_callback_data record{};
    record.sample_count = 10;
    EXPECT_EQ(tone_callback(nullptr, nullptr, 64, nullptr, 0, &record), 0);   // nothing written
    EXPECT_EQ(tone_callback(nullptr, nullptr, 0, nullptr, 0, &record), 0);
}

TEST(BadInput, NullRecordsAreIgnored) {
    EXPECT_EQ(SY_play_tone(nullptr), nullptr);
    SY_release_tone(nullptr);
}

}  // namespace
