// tone_callback against the envelope's arithmetic evaluated plainly, frame
// by frame, over a sweep of generators, rates, fade settings, tones and
// buffer splits. The samples must be the same floats (a zero's sign aside).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "reference_waves.h"

namespace {

float doubled_value(float time, float value) { return 2.0f * time * value - 1.0f; }

// The built-in generators, and one of the host's own.
const std::vector<reference::wave> waves = [] {
    std::vector<reference::wave> all(std::begin(reference::builtin_waves), std::end(reference::builtin_waves));
    all.push_back({"host's own", doubled_value, doubled_value});
    return all;
}();

struct fades {
    float in, out;
};

struct tone {
    float duration;
    float value;
    uint32_t start;   // current_sample before the first buffer
};

const uint32_t rates[] = {8000, 22050, 44100, 48000, 96000};

const fades fade_settings[] = {
    {0.0f, 0.0f}, {0.001f, 0.001f}, {0.05f, 0.05f}, {0.3f, 0.001f}, {0.05f, 0.3f}, {10.0f, 10.0f}, {-0.0f, 0.05f},
};

const tone tones[] = {
    {0.1f, 440.0f, 0},
    {0.25f, 261.63f, 0},
    {0.2f, -330.0f, 1000},           // negative frequency, started late
    {0.05f, 1.0e7f, 0},              // phases past 2^23 and past the sine's fast domain
    {0.03f, 1.0e30f, 7},             // phases overflowing to infinity
    {0.04f, 0.0f, 0},
    {0.0f, 440.0f, 0},               // no frames at all
    {0.1f, 440.0f, 4294967296u - 300},  // the frame counter wraps
};

// The whole tone and a little after it; at least a few buffers.
size_t frames_to_render(const pa_tone_callback_data &r) {
    const size_t left = r.current_sample < r.sample_count ? r.sample_count - r.current_sample : 0;
    return std::max<size_t>(left + 200, 600);
}

class RenderExact : public ::testing::Test {
protected:
    void TearDown() override { tone_fade_in_duration = tone_fade_out_duration = 0.05f; }
};

TEST_F(RenderExact, EveryFrameFollowsTheStatedArithmetic) {
    std::vector<float> expected, buffer;
    for (const reference::wave &w : waves) {
        for (const uint32_t rate : rates) {
            for (const fades f : fade_settings) {
                tone_fade_in_duration = f.in;
                tone_fade_out_duration = f.out;
                for (const tone &t : tones) {
                    const pa_tone_callback_data start =
                        reference::hand_built_record(w.generator, rate, t.duration, t.value, t.start);
                    const size_t frames = frames_to_render(start);
                    expected.resize(frames);
                    for (size_t i = 0; i < frames; ++i) {
                        expected[i] = reference::plain_frame(w.reference, start, f.in, f.out,
                                                             t.start + static_cast<uint32_t>(i));
                    }
                    for (const size_t split : {1, 63, 64, 4096}) {
                        const std::string where = std::string(w.name) + " rate " + std::to_string(rate) +
                                                  " fades " + std::to_string(f.in) + "/" +
                                                  std::to_string(f.out) + " value " + std::to_string(t.value) +
                                                  " duration " + std::to_string(t.duration) + " start " +
                                                  std::to_string(t.start) + " split " + std::to_string(split);
                        pa_tone_callback_data record = start;
                        size_t mismatches = 0;
                        for (size_t done = 0; done < frames; done += split) {
                            const size_t n = std::min(split, frames - done);
                            buffer.assign(2 * n, -9.0f);
                            tone_callback(nullptr, buffer.data(), n, nullptr, 0, &record);
                            for (size_t i = 0; i < n; ++i) {
                                const float want = expected[done + i];
                                if (buffer[2 * i] == want && buffer[2 * i + 1] == want) continue;
                                if (mismatches++ < 3) {
                                    ADD_FAILURE() << where << ": frame " << t.start + done + i << " gave "
                                                  << buffer[2 * i] << "/" << buffer[2 * i + 1] << ", expected "
                                                  << want;
                                }
                            }
                            ASSERT_EQ(record.left_tone, buffer[2 * n - 2]) << where;
                            ASSERT_EQ(record.right_tone, buffer[2 * n - 1]) << where;
                        }
                        ASSERT_EQ(mismatches, 0u) << where;
                        ASSERT_EQ(record.current_sample, t.start + static_cast<uint32_t>(frames)) << where;
                    }
                }
            }
        }
    }
}

// Sine phases spread over the fast path's whole domain and past it, where
// the float result is decided by the error bound or by the library's sin.
TEST_F(RenderExact, SineOverItsWholeRangeOfPhases) {
    tone_fade_in_duration = tone_fade_out_duration = 0.0f;
    std::vector<float> buffer;
    for (const float value : {1.0e3f, 1.0e5f, 1.0e6f, 1.5e7f, 3.0e7f}) {
        for (const float sign : {1.0f, -1.0f}) {
            tone t{100.0f, sign * value, 0};
            pa_tone_callback_data record =
                reference::hand_built_record(SY_sine_wave_generator, 8000, t.duration, t.value, t.start);
            const size_t frames = 80000;   // phases up to 10 * value
            buffer.assign(2 * frames, -9.0f);
            const pa_tone_callback_data start = record;
            tone_callback(nullptr, buffer.data(), frames, nullptr, 0, &record);
            size_t mismatches = 0;
            for (size_t i = 0; i < frames; ++i) {
                const float want = reference::plain_frame(reference::sine, start, 0.0f, 0.0f, static_cast<uint32_t>(i));
                if (buffer[2 * i] != want && mismatches++ < 3) {
                    ADD_FAILURE() << "value " << t.value << " frame " << i << " gave " << buffer[2 * i]
                                  << ", expected " << want;
                }
            }
            EXPECT_EQ(mismatches, 0u) << "value " << t.value;
        }
    }
}

}  // namespace
