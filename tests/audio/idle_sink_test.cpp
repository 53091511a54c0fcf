// A sink that nothing holds at low latency (an idle desktop's) buffers
// seconds ahead, and a stream that joins it stalls for up to two seconds.
// Tones enqueued ahead still play whole, in order and on time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

constexpr float amplitude = 0.25f;   // two overlapping stay below full scale

float quiet_sine(float time, float hz) { return amplitude * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

// The streams the server's sink serves (the recorder's is not one).
int sink_inputs() {
    int count = -1;
    if (FILE *pipe = popen("pactl list short sink-inputs 2>/dev/null | wc -l", "r")) {
        if (std::fscanf(pipe, "%d", &count) != 1) count = -1;
        pclose(pipe);
    }
    return count;
}

// How far the sink's clock falls behind the wall clock, from when PipeWire's
// own recorder gets the sink's frames (one quantum at a time, as they are
// mixed). PipeWire's null sink (0.3.65) falls 1792 frames (40.6 ms)
// behind when the last stream that held its quantum at 256 leaves and the
// quantum grows to 2048, whatever the stream's program (ALSA's own, or
// PortAudio's), unless it drained through PipeWire's own stream: a tone
// placed from the wall clock then lands that much earlier in a recording
// than one played before. Where no PipeWire serves the sink the recorder
// ends at once and nothing is measured.
class sink_clock {
public:
    sink_clock() {
        int pipe_ends[2];
        if (pipe2(pipe_ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"pw-record", "--target", "capture", "-P", "{ stream.capture.sink = true }",
                                         "--latency", "2048", "--rate", "44100", "--channels", "2",
                                         "--format", "f32", "-"};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_ends[1]);
        if (pid_ < 0) {
            close(pipe_ends[0]);
            return;
        }
        reader_ = std::thread([this, fd = pipe_ends[0]] {
            char block[1 << 16];
            uint64_t bytes = 0;
            for (ssize_t got; (got = read(fd, block, sizeof block)) > 0;) {
                bytes += static_cast<uint64_t>(got);
                const double now = SY_seconds_since_epoch();
                std::lock_guard<std::mutex> hold(lock_);
                lags_.push_back({now, now - static_cast<double>(bytes / 8) / record_rate});
            }
            close(fd);
        });
    }
    ~sink_clock() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (reader_.joinable()) reader_.join();
    }
    // Seconds the clock fell behind from the wall-clock stretch [a_from,
    // a_to) to [b_from, b_to): each stretch's least lag (a read can come
    // late, never before its frames were mixed). NaN where a stretch has
    // fewer than three reads or no two agreeing within 0.5 ms.
    double lost(double a_from, double a_to, double b_from, double b_to) {
        std::lock_guard<std::mutex> hold(lock_);
        const auto lag = [&](double from, double to) {
            std::vector<double> in;
            for (const read_lag &r : lags_) {
                if (r.at >= from && r.at < to) in.push_back(r.lag);
            }
            std::sort(in.begin(), in.end());
            return in.size() >= 3 && in[1] - in[0] < 0.0005 ? in[0] : NAN;
        };
        return lag(b_from, b_to) - lag(a_from, a_to);
    }

private:
    struct read_lag {
        double at, lag;
    };
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::vector<read_lag> lags_;
};

}  // namespace

TEST(idle_sink, tones_enqueued_ahead_play_whole_in_order_and_on_time) {
    struct scheduled {
        double delay;
        float hz;
    };
    // The first two 100 ms apart (a stalled first stream used to swap
    // them); the last long after the others, when the sink has gone idle
    // again.
    const std::vector<scheduled> schedule = {{0, 400}, {0.1, 1200}, {0.5, 2400}, {0.8, 3600}, {5.0, 1600}};
    constexpr double seconds = 0.2, notice = 3.0;
    init_player_once();
    SY_queue *q = SY_get_queue();
    const auto take = [&] {
        sink_clock clock;
        recorder rec(sink_mode::idle);
        const double first = SY_seconds_since_epoch() + notice;
        std::vector<pa_tone_callback_data *> records;
        for (const scheduled &s : schedule) {
            records.push_back(SY_enqueue_tone(quiet_sine, 44100, seconds, s.hz, first + s.delay));
        }
        // The stream that wakes the sink is held well before the first tone.
        int held_ahead = -1;
        std::thread look([&] {
            std::this_thread::sleep_until(std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(first - 2.5))));
            held_ahead = sink_inputs();
        });
        tick_until_empty(q);
        look.join();
        for (pa_tone_callback_data *record : records) SY_release_tone(record);
        const recording r = rec.stop();

        // How deep the sink buffered: at most before the first tone was
        // due, and then.
        const double due_frame = r.frame_at(first + 0.1);
        double idle_depth = 0;
        for (const monitor_reading &m : r.monitor_ahead) {
            if (m.frame < due_frame) idle_depth = std::max(idle_depth, m.ahead);
        }
        const double due_depth = r.ahead_at(due_frame);
        std::printf("the sink buffered up to %.3f s ahead, %.3f s when the first tone was due; "
                    "the library held %d stream(s) 2.5 s before it\n",
                    idle_depth, due_depth, held_ahead);
        EXPECT_GE(held_ahead, 1) << "nothing woke the sink ahead of the first tone";
        if (held_ahead >= 1 && due_depth > 0.5) {
            // A stream asked for low latency 2.5 s before, longer than the
            // sink buffers when idle (2 s here), and the sink had not taken it.
            excuse_when((testing::Message() << "the server kept the sink " << due_depth
                                            << " s deep though a stream asked it for low latency 2.5 s before")
                            .GetString());
        }
        expect_no_dropout(r.left);

        // Each tone heard whole, and placed against the first one's onset,
        // and against the wall clock where the recording is timed: its
        // first frame plays 100 ms after its start time.
        const double anchor = fade_edge(r.left, schedule[0].hz, 0, static_cast<double>(r.left.size()), true);
        ASSERT_TRUE(std::isfinite(anchor)) << "the first tone was not heard";
        // The last tone comes after the sink went idle again: placed from
        // the wall clock, it lands as much earlier in the recording as the
        // sink's clock fell behind meanwhile. Both stretches are while the
        // library's streams held the sink.
        const scheduled &last = schedule.back();
        double clock_lost = clock.lost(first - 1.5, first + 0.9, first + last.delay - 2.4, first + last.delay);
        if (!std::isfinite(clock_lost)) clock_lost = 0;
        if (std::fabs(clock_lost) > 0.0005) {
            std::printf("the sink's clock fell %.2f ms behind the wall clock while the sink was idle; "
                        "the last tone is placed against that\n",
                        clock_lost * 1000);
        }
        for (const scheduled &s : schedule) {
            SCOPED_TRACE(s.hz);
            // Every pitch is played once.
            const double onset = fade_edge(r.left, s.hz, 0, static_cast<double>(r.left.size()), true);
            ASSERT_TRUE(std::isfinite(onset)) << "not heard";
            expect_heard_whole(r.left, s.hz, onset, seconds, amplitude);
            const double end = fade_edge(r.left, s.hz, onset + (seconds - 0.1) * record_rate,
                                         onset + (seconds + 0.05) * record_rate, false);
            const double lost = &s == &last ? clock_lost : 0;
            const double due = anchor + (s.delay - lost) * record_rate;
            const double heard_after = r.time_of(onset) + lost - (first + s.delay);
            when([&] {
                EXPECT_NEAR((onset - due) / record_rate, 0, 0.0015 * timing_slack);
                EXPECT_NEAR((end - onset) / record_rate, seconds, 0.0015 * timing_slack);
                if (r.wall_timed) {
                    EXPECT_NEAR(heard_after, 0.1, 0.003 * timing_slack);
                }
            });
            std::printf("%.0f Hz: onset %+.2f ms off the schedule, %.2f ms long, heard %.2f ms after its start time%s\n",
                        s.hz, (onset - due) / record_rate * 1000, (end - onset) / record_rate * 1000,
                        heard_after * 1000, r.wall_timed ? "" : " (not judged)");
        }
        if (!r.wall_timed) {
            std::printf("when the tones were heard is not judged against the wall clock: this server's readings "
                        "of its monitor do not time an idle recording\n");
        }
    };
    judge_take(take);
}
