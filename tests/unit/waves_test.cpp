/*
 * Checks the library's wave generators, functions of a time and a value, by calling them directly.
 * Fixed tables pin hand-computed samples at quarter periods and at negative phases. The later
 * tests walk the list of built-in waves, each a generator paired with a name and a reference
 * evaluation, and compare results bit for bit apart from the sign of zero and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "SY_functions.h"
#include "reference_waves.h"

namespace {

const auto &waves = reference::builtin_waves;

// Equal as samples: a zero's sign aside, and NaN matches NaN.
bool same_sample(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

TEST(Waves, EdgeCaseTable) {
    struct row {
        float time, triangle, square, saw, sine, layered;
    };
    // With a value of 1 the phase equals the time. The triangle is 2 at time 0 but 0 at time 1
    // because the remainder of 0 - 0.25 stays negative: |2 * -0.25 - 1| * 2 - 1 = 2.
    const row rows[] = {
        {0.0f, 2.0f, -0.5f, 0.0f, 0.0f, 0.375f},
        {0.25f, 1.0f, -0.5f, 0.5f, 1.0f, 0.5f},
        {0.5f, 0.0f, 0.5f, -1.0f, 0.0f, -0.1249928f},
        {0.75f, -1.0f, 0.5f, -0.5f, -1.0f, -0.5f},
        {1.0f, 0.0f, -0.5f, 0.0f, 0.0f, -0.1250143f},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.time);
        EXPECT_EQ(SY_triangle_wave_generator(r.time, 1), r.triangle);
        EXPECT_EQ(SY_square_wave_generator(r.time, 1), r.square);
        EXPECT_EQ(SY_saw_wave_generator(r.time, 1), r.saw);
        // Sine results carry rounding, so they get a tolerance; the three waves above hit exactly
        // representable values.
        EXPECT_NEAR(SY_sine_wave_generator(r.time, 1), r.sine, 1e-6);
        EXPECT_NEAR(SY_lsynth_wave_generator(r.time, 1), r.layered, 1e-7);
    }
}

// Negative phases do not wrap into the normal period, so samples here may leave -1 to 1, such as
// the saw's -2 and the triangle's 4.
TEST(Waves, NegativePhasesFollowTheRemaindersSign) {
    EXPECT_EQ(SY_square_wave_generator(-0.25f, 1), -0.5f);   // -0.25 - 0.25
    EXPECT_EQ(SY_square_wave_generator(-0.75f, 1), -0.5f);   // -0.75 - (-0.25)
    EXPECT_EQ(SY_saw_wave_generator(-0.75f, 1), -1.5f);      // rem(-0.5, 2) - 1
    EXPECT_EQ(SY_saw_wave_generator(-1.0f, 1), -2.0f);       // rem(-1, 2) - 1
    EXPECT_EQ(SY_triangle_wave_generator(-0.5f, 1), 4.0f);   // x = -0.75: |-2.5| * 2 - 1
    EXPECT_NEAR(SY_sine_wave_generator(-0.25f, 1), -1.0f, 1e-6);
}

// Doubling a float is exact, so both calls form the same rounded product and the samples can be
// compared without a tolerance.
TEST(Waves, OnlyThePhaseMatters) {
    for (const reference::wave &w : waves) {
        for (float time : {0.0f, 0.013f, 0.3f, 1.7f, 12.5f}) {
            for (float value : {1.0f, 220.0f, 441.5f}) {
                EXPECT_TRUE(same_sample(w.generator(time, 2 * value), w.generator(2 * time, value)))
                    << w.name << " time " << time << " value " << value;
            }
        }
    }
}

// A sweep over the times a 44.1 kHz tone renders, at musical and odd values,
// against a plain evaluation of the stated formulas: any reordering of the
// arithmetic shows up as a changed sample.
TEST(Waves, MatchTheStatedArithmeticSampleForSample) {
    const float values[] = {1.0f, 27.5f, 261.6256f, 440.0f, 1318.51f, 4186.009f, 15000.0f, -440.0f, 0.001f};
    for (const reference::wave &w : waves) {
        int mismatches = 0;
        for (float value : values) {
            // Three seconds in steps of 7 frames: 18900 samples for each value.
            for (int frame = 0; frame < 44100 * 3; frame += 7) {
                const float time = static_cast<float>(frame / 44100.0);
                const float got = w.generator(time, value);
                const float want = w.reference(time, value);
                // The count rises for each mismatch, but only the first five per wave are printed.
                if (!same_sample(got, want) && ++mismatches <= 5) {
                    ADD_FAILURE() << w.name << " time " << time << " value " << value << ": " << got
                                  << " != " << want;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << w.name;
    }
}

}  // namespace
