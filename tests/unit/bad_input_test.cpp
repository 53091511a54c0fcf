// Every exported call with values a careless host may pass: each has a
// defined outcome, and nothing non-finite reaches the output buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "SY_functions.h"
#include "fake_host.h"
#include "fake_output.h"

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

// Frames heard so far on every stream of the fake.
std::size_t frames_heard(const sytone::test::fake_output &fake) {
    std::size_t heard = 0;
    for (const auto &stream : fake.streams) {
        for (float sample : stream->left) heard += sample != 0.0f;
    }
    return heard;
}

class BadLength : public sytone::test::fake_host, public testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        ASSERT_EQ(SY_set_output_mode(GetParam()), 0);
        player_is_initialized = 1;   // no player: the fake is the only output
        tone_fade_in_duration = tone_fade_out_duration = 0;   // every frame of a tone is heard
    }
    void TearDown() override {
        settle();
        tone_fade_in_duration = tone_fade_out_duration = 0.05f;
    }
};

// A length that is negative, NaN or under a frame is an empty tone, which
// retires unheard; one that reaches past the 32-bit frame count is the
// longest count, which plays to its last frame and ends.
TEST_P(BadLength, LengthsBecomeEmptyOrTheLongestCount) {
    constexpr float rate = 48000;   // the fake device's: no resampling in the shared mode
    constexpr uint32_t longest = std::numeric_limits<uint32_t>::max();
    struct row {
        float seconds;
        uint32_t frames;
    };
    const row rows[] = {
        {-1.0f, 0},   {nan, 0},           {0.0f, 0},     {-0.0f, 0},
        {-inf, 0},    {1e-9f, 0},         {-3.4e38f, 0}, {0.5f, 24000},
        {89478.0f, 4294944000u},   // the last float product below 2^32
        {89478.49f, longest},      // just past it
        {1e9f, longest},           {inf, longest},   {3.4e38f, longest},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.seconds << " s");
        pa_tone_callback_data *record = tone(0.5f, fake().now + 0.1, r.seconds, rate);
        ASSERT_EQ(record->sample_count, r.frames);
        if (r.frames < longest / 2) {
            host_runs(0.1 + r.frames / rate + 1.0);
            EXPECT_EQ(frames_heard(fake()), r.frames);
        } else {
            // A long way in, and then to its last frame: heard from its start
            // to now, then exactly the frames left.
            host_runs(0.5);
            const std::size_t heard = frames_heard(fake());
            EXPECT_GT(heard, 0.25 * rate);
            constexpr uint32_t left = 4800;
            record->current_sample = record->sample_count - left;
            host_runs(1.0);
            EXPECT_EQ(frames_heard(fake()), heard + left);
        }
        EXPECT_EQ(queue.sounds, nullptr) << "the tone did not retire";
        EXPECT_EQ(queue.is_empty, 1);
        settle();
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, BadLength, testing::Values("per-tone", "shared"));

TEST(BadInput, NullRecordsAreIgnored) {
    EXPECT_EQ(SY_play_tone(nullptr), nullptr);
    SY_release_tone(nullptr);
}

}  // namespace
