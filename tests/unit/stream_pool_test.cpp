// The engine and its pool of tone streams over a fake output: where each
// tone is heard, to the frame, with no sound server.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "SY_functions.h"
#include "fake_output.h"

using sytone::test::fake_output;
using sytone::test::installed_fake;

namespace {

// Every tone's frame current_sample reaches the output this long after it
// is due.
constexpr double output_latency = 0.1;

// Each tone sounds value + t / 64 at t seconds into it, so a frame heard
// tells which tone it belongs to (values 1/8 apart) and which of its frames
// it is.
float marker(float time, float value) { return value + time / 64.0f; }

struct heard {
    const fake_output::stream *stream = nullptr;
    std::size_t first = 0;    // index in the stream's recording
    std::size_t frames = 0;   // heard in a row from there
    double time = 0;          // when its first frame reached the output
    double tone_frame = 0;    // which frame of the tone that was
};

// Where the tone of that value was heard; stream null if nowhere.
heard find(const fake_output &fake, float value, double rate) {
    heard h;
    for (const auto &s : fake.streams) {
        const std::vector<float> &left = s->left;
        for (std::size_t i = 0; i < left.size(); ++i) {
            if (!(left[i] >= value && left[i] < value + 0.125f)) continue;
            h.stream = s.get();
            h.first = i;
            h.time = s->time_of(i);
            h.tone_frame = (left[i] - value) * 64.0 * rate;
            while (i < left.size() && left[i] >= value && left[i] < value + 0.125f) ++i;
            h.frames = i - h.first;
            return h;
        }
    }
    return h;
}

class StreamPool : public ::testing::Test {
protected:
    void SetUp() override {
        player_is_initialized = 1;   // no player: the fake is the only output
        // No fades: every frame of a tone is heard at its marker.
        tone_fade_in_duration = tone_fade_out_duration = 0;
    }
    void TearDown() override {
        // Whatever is left closes on the fake.
        for (int i = 0; i < 2000 && (queue.sounds != nullptr || fake().open_now() > 0); ++i) host_runs(0.001);
        tone_fade_in_duration = tone_fade_out_duration = 0.05f;
    }

    fake_output &fake() { return output_.fake; }

    // The host ticks every millisecond for that long.
    void host_runs(double seconds, double tick = 0.001) {
        for (double t = 0; t < seconds - 1e-9; t += tick) {
            fake().advance(tick);
            SY_tick();
        }
    }

    // The host ticks every millisecond until time, and at time exactly.
    void host_runs_until(double time) {
        while (fake().now + 0.001 < time) host_runs(0.001);
        fake().advance(time - fake().now);
        SY_tick();
    }

    pa_tone_callback_data *tone(float value, double start_time, float duration = 0.1f, float rate = 48000) {
        pa_tone_callback_data *record = SY_enqueue_tone(marker, rate, duration, value, start_time);
        records_.push_back(record);
        return record;
    }

    void release_all() {
        for (pa_tone_callback_data *record : records_) SY_release_tone(record);
        records_.clear();
    }

private:
    installed_fake output_;
    std::vector<pa_tone_callback_data *> records_;
};

// Frame 0 lands exactly where its start time and the fixed latency put it,
// whatever the buffers, the rate and the stream's age at the start.
TEST_F(StreamPool, FirstFrameLandsOnItsStartTimePlusTheLatency) {
    struct row {
        unsigned long buffer_frames;
        float rate;
        double notice;   // how long before its start the tone is enqueued
    };
    const std::vector<row> rows = {
        {383, 44100, 1.0}, {383, 44100, 0.0005}, {64, 48000, 1.0},   {1024, 48000, 1.0},
        {512, 22050, 0.3}, {2048, 96000, 0.02},  {441, 44100, 0.7}, {1, 8000, 0.2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.buffer_frames << " frames per buffer at " << r.rate << " Hz, "
                                        << r.notice << " s notice");
        fake().buffer_frames = r.buffer_frames;
        // A start time that falls anywhere within a buffer.
        const double start = fake().now + r.notice + 0.000123;
        tone(0.25f, start, 0.1f, r.rate);
        host_runs_until(start);
        host_runs(0.5);
        const heard h = find(fake(), 0.25f, r.rate);
        ASSERT_NE(h.stream, nullptr);
        EXPECT_NEAR(h.tone_frame, 0, 0.1);
        EXPECT_NEAR(h.time, start + output_latency, 0.5 / r.rate + 1e-9);
        EXPECT_EQ(h.frames, static_cast<std::size_t>(0.1f * r.rate));
        EXPECT_FALSE(h.stream->channels_differ);
        release_all();
        host_runs(0.5);
        fake().streams.clear();
    }
}

// Runs fn in a child process; returns its exit status and standard output.
std::pair<int, std::string> in_child(const std::function<void()> &fn) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, ""};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        fn();
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A refused open ends the process at the C boundary, with the documented
// line, from a tick and from SY_play_tone alike.
TEST_F(StreamPool, RefusedOpenEndsTheProcessWithTheDocumentedLine) {
    const auto [tick_status, tick_output] = in_child([this] {
        fake().open_results = {-9999};
        tone(0.25f, fake().now);
        host_runs(0.01);
    });
    EXPECT_EQ(tick_status, 1);
    EXPECT_EQ(tick_output, "PortAudio error: -9999\n");

    const auto [play_status, play_output] = in_child([this] {
        fake().device = false;
        pa_tone_callback_data record{};
        record.tone_generator = marker;
        record.sample_rate = 48000;
        record.sample_count = 480;
        SY_play_tone(&record);
    });
    EXPECT_EQ(play_status, 1);
    EXPECT_EQ(play_output, "PortAudio error: " + std::to_string(sytone::detail::output_device_unavailable) + "\n");
}

}  // namespace
