// tone_callback on host-filled records, without a device.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include <portaudio.h>

#include "SY_functions.h"
#include "reference_waves.h"

namespace {

// A wave that is 1 everywhere makes each rendered sample equal the envelope itself, so the tests
// can compare samples with fade factors directly.
float constant_one(float, float) { return 1.0f; }
float constant_value(float, float value) { return value; }
float not_a_number(float, float) { return std::nanf(""); }

// The two channels taken apart from the interleaved buffer, and the callback's return value for
// each buffer rendered, in order.
struct rendered {
    std::vector<float> left, right;
    std::vector<int> results;
};

// Renders `frames` frames in buffers of `split` frames.
rendered render(pa_tone_callback_data &record, size_t frames, size_t split) {
    // Position lives in the record, not here: rendering starts at its current_sample, and the
    // calls continue one another through it. A return value of 1 does not end the loop, so tests
    // can look past a tone's end.
    rendered out;
    std::vector<float> buffer;
    for (size_t done = 0; done < frames; done += split) {
        // The last buffer is cut to what is left: 8820 frames in buffers of 4096 give 4096, 4096
        // and 628.
        const size_t n = std::min(split, frames - done);
        // No clamped sample can be -9, so a position the callback leaves unwritten shows up in the
        // comparisons.
        buffer.assign(2 * n, -9.0f);
        out.results.push_back(tone_callback(nullptr, buffer.data(), n, nullptr, 0, &record));
        for (size_t i = 0; i < n; ++i) {
            out.left.push_back(buffer[2 * i]);
            out.right.push_back(buffer[2 * i + 1]);
        }
    }
    return out;
}

class ToneCallback : public ::testing::Test {
protected:
    // The fade lengths are globals shared by the whole test program. They are set before and after
    // each test so that one which changes them cannot affect another.
    void SetUp() override { tone_fade_in_duration = tone_fade_out_duration = 0.05f; }
    void TearDown() override { tone_fade_in_duration = tone_fade_out_duration = 0.05f; }
};

// At 1000 Hz a 0.05 s fade spans 50 frames. Frame 10 is 0.2 of the way in, and 0.2 squared is
// 0.04; frame 975 has 25 frames left, half the fade-out, hence 0.25.
TEST_F(ToneCallback, EnvelopeOfAOneSecondTone) {
    auto record = reference::hand_built_record(constant_one, 1000, 1.0f);
    const rendered r = render(record, 1000, 1000);
    struct point {
        size_t frame;
        float factor;
    };
    // The first frame is exactly 0; the quadratic ramps meet 1 in the middle.
    for (const point p : {point{0, 0.0f}, point{10, 0.04f}, point{25, 0.25f}, point{500, 1.0f},
                          point{975, 0.25f}, point{990, 0.04f}}) {
        EXPECT_NEAR(r.left[p.frame], p.factor, 1e-6) << "frame " << p.frame;
    }
    // The tolerance above would pass a tiny non-zero start; a tone must begin at exactly 0 and
    // reach exactly 1 between the fades.
    EXPECT_EQ(r.left[0], 0.0f);
    EXPECT_EQ(r.left[500], 1.0f);
    EXPECT_EQ(r.left, r.right);
    EXPECT_EQ(record.current_sample, 1000u);
    // One buffer holding the whole tone already reports completion; no further call is needed.
    EXPECT_EQ(r.results, std::vector<int>{1});
}

// The tone lasts 50 frames, as long as each fade, so frame 25 is halfway through both ramps at
// once and gets the product of the two factors.
TEST_F(ToneCallback, OverlappingRampsMultiply) {
    auto record = reference::hand_built_record(constant_one, 1000, 0.05f);
    const rendered r = render(record, 50, 50);
    EXPECT_NEAR(r.left[25], 0.0625f, 1e-6);   // 0.25 * 0.25
}

TEST_F(ToneCallback, ClampsToUnitRangeAndSilencesNaN) {
    struct row {
        SY_tone_generator generator;
        float value;
        float expected;
    };
    // Infinities must clamp like large finite values, 0.5 must pass unchanged, and NaN, which has
    // no side to clamp to, must become 0.
    for (const row &c : {row{constant_value, 2.0f, 1.0f}, row{constant_value, -3.0f, -1.0f},
                         row{constant_value, INFINITY, 1.0f}, row{constant_value, -INFINITY, -1.0f},
                         row{constant_value, 0.5f, 0.5f}, row{not_a_number, 1.0f, 0.0f}}) {
        auto record = reference::hand_built_record(c.generator, 1000, 1.0f, c.value);
        record.current_sample = 500;   // between the fades
        const rendered r = render(record, 4, 4);
        EXPECT_EQ(r.left[0], c.expected) << "value " << c.value;
        EXPECT_EQ(r.right[3], c.expected);
        // The record holds the sample values as well, and these must be the clamped ones, not what
        // the generator returned.
        EXPECT_EQ(record.left_tone, c.expected);
        EXPECT_EQ(record.right_tone, c.expected);
    }
}

// Buffers of 64 put the end of the tone inside the second one: the first returns 0, the second
// returns 1 and still has to fill its remaining frames.
TEST_F(ToneCallback, FillsTheLastBufferWithSilencePastTheEnd) {
    auto record = reference::hand_built_record(constant_one, 1000, 0.1f);   // 100 frames
    const rendered r = render(record, 128, 64);
    EXPECT_EQ(r.results, (std::vector<int>{0, 1}));
    // Frame 100 lies a hair before the float duration 0.1f; the rest lie past it.
    for (size_t i = 101; i < 128; ++i) EXPECT_EQ(r.left[i], 0.0f) << i;
    // The buffer that contains the end is not silenced as a whole: frame 95 has 5 ms left, a fade
    // factor of about 0.01.
    EXPECT_GT(r.left[95], 0.0f);
    // The position moves by whole buffers, so it ends at 128 and not at the tone's 100 frames.
    // Code that tests for the end has to compare with >=, not ==.
    EXPECT_EQ(record.current_sample, 128u);
}

TEST_F(ToneCallback, ZeroLengthRecordRendersOneBufferOfZeros) {
    auto record = reference::hand_built_record(constant_one, 44100, 0.0f);
    const rendered r = render(record, 256, 256);
    EXPECT_EQ(r.results, std::vector<int>{1});
    EXPECT_EQ(r.left, std::vector<float>(256, 0.0f));
    EXPECT_EQ(r.right, std::vector<float>(256, 0.0f));
}

// The fixture's TearDown restores the ramps afterwards.
TEST_F(ToneCallback, ZeroFadeSettingsRemoveTheRamps) {
    tone_fade_in_duration = 0.0f;
    tone_fade_out_duration = 0.0f;
    auto record = reference::hand_built_record(constant_one, 1000, 0.1f);
    const rendered r = render(record, 100, 100);
    // 0/0 and x/0 quotients both give a factor of 1.
    EXPECT_EQ(r.left, std::vector<float>(100, 1.0f));
}

TEST_F(ToneCallback, CompletionIsExaminedOncePerBuffer) {
    auto record = reference::hand_built_record(constant_one, 1000, 0.01f);   // 10 frames
    const rendered r = render(record, 30, 5);
    // Buffers ending at 5 and 10 frames: the second completes.
    EXPECT_EQ(r.results[0], 0);
    // After the second buffer the position is 10, equal to the tone's length, which already counts
    // as complete.
    EXPECT_EQ(r.results[1], 1);
}

// Exact equality holds only if a sample depends on its frame number alone, with nothing
// accumulated or rounded per buffer. The 0.2 s tone is 8820 frames; 63 divides that evenly, while
// 64 and 4096 leave a short last buffer.
TEST_F(ToneCallback, BufferSplitsGiveTheSameSamples) {
    const SY_tone_generator generators[] = {SY_sine_wave_generator, SY_square_wave_generator,
                                            SY_triangle_wave_generator, SY_saw_wave_generator,
                                            SY_lsynth_wave_generator};
    for (SY_tone_generator generator : generators) {
        auto whole_record = reference::hand_built_record(generator, 44100, 0.2f, 440);
        const rendered whole = render(whole_record, 8820, 8820);
        for (size_t split : {1, 63, 64, 4096}) {
            auto record = reference::hand_built_record(generator, 44100, 0.2f, 440);
            const rendered pieces = render(record, 8820, split);
            EXPECT_EQ(pieces.left, whole.left) << "split " << split;
            EXPECT_EQ(pieces.right, whole.right) << "split " << split;
            EXPECT_EQ(record.current_sample, whole_record.current_sample);
        }
    }
}

// 32 frames are 64 interleaved floats, filled with 5 beforehand so that the silence must have been
// written by the callback.
TEST_F(ToneCallback, NullRecordCompletesWithSilence) {
    std::vector<float> buffer(64, 5.0f);
    EXPECT_EQ(tone_callback(nullptr, buffer.data(), 32, nullptr, 0, nullptr), 1);
    EXPECT_EQ(buffer, std::vector<float>(64, 0.0f));
}

// Runs fn in a child process; returns its exit status and standard output.
std::pair<int, std::string> in_child(void (*fn)()) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, ""};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        fn();
        // Reached only when fn returns. _exit skips exit handlers and stdio flushing, so the child
        // does not repeat output the test program had buffered before the fork.
        _exit(0);
    }
    // The parent's copy of the write end must go, or the read loop below would never see the end
    // of the output.
    close(pipe_fds[1]);
    std::string output;
    char chunk[256];
    // The pipe is drained before waitpid: a child blocked on a full pipe could not exit while the
    // parent waited for it.
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(PlayTone, OpenFailurePrintsTheCodeAndExits) {
    // PortAudio is not initialised in this process, so it has no default
    // device to open.
    const auto [status, output] = in_child([] {
        auto record = reference::hand_built_record(constant_one, 44100, 0.1f);
        // If this call returned, the child would leave with status 0, so the check for 1 also
        // proves that it exits.
        SY_play_tone(&record);
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output, "PortAudio error: " + std::to_string(paDeviceUnavailable) + "\n");
}

TEST(PlayTone, NullRecordIsIgnored) { EXPECT_EQ(SY_play_tone(nullptr), nullptr); }

}  // namespace
