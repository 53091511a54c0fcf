// A long shared-mode play timed against the wall clock from outside, for
// `./dev drift`: tones every two seconds for MINUTES minutes through a sound
// server whose sink runs off the wall clock (tools/with-sound-server with
// SYTONE_SOUND_SERVER_CLOCK_PPM), recorded by parec, each chunk stamped with
// the wall clock (CLOCK_REALTIME, the library's) as it arrives. The frames'
// times are the lower edge of the arrivals' line (a chunk arrives once its
// last frame has played, never before); each tone's onset is the edge of its
// fade-in (fade_edge). Prints the sink's rate against the wall clock, the
// recorder's own error (how far the arrivals scatter above their edge), and
// every onset's offset from start + latency, as the monitor hands frames
// over: a constant (the sink's own latency, some milliseconds, by which the
// monitor gets each frame before the sink plays it) plus whatever the
// library adds. Fails when an onset lies more than 0.2 ms off the run's
// median offset: a line that drifts or jumps back (a sawtooth) shows there.
//   drift_run [MINUTES]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "fixture.h"

extern char **environ;

using namespace sytone::test;

namespace {

double realtime() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

float quiet_sine(float time, float hz) { return 0.2f * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

struct arrival {
    double frames;   // recorded once this chunk was in
    double time;
};

// parec's standard output, read as it comes: the left channel and each
// read's arrival.
struct stamped_recorder {
    pid_t pid = -1;
    int fd = -1;
    std::vector<float> left;
    std::vector<arrival> arrivals;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> frames_in{0};
    std::thread reader;

    void start() {
        int pipe_fds[2];
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) std::exit(2);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
        const char *argv[] = {"parec", "--device=capture.monitor", "--format=float32le", "--channels=2",
                              "--rate=44100", "--raw", "--latency-msec=10", nullptr};
        if (posix_spawnp(&pid, "parec", &actions, nullptr, const_cast<char **>(argv), environ) != 0) {
            std::fprintf(stderr, "drift_run: parec did not start\n");
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        fd = pipe_fds[0];
        left.reserve(static_cast<std::size_t>(44100 * 60 * 12));
        reader = std::thread([this] {
            std::vector<float> chunk(2 * 4096);
            std::size_t carry = 0;   // bytes of a frame split between reads
            auto *bytes = reinterpret_cast<char *>(chunk.data());
            while (!stopping) {
                const ssize_t n = read(fd, bytes + carry, chunk.size() * sizeof(float) - carry);
                if (n <= 0) break;
                const double now = realtime();
                const std::size_t have = carry + static_cast<std::size_t>(n);
                const std::size_t frames = have / 8;
                for (std::size_t i = 0; i < frames; ++i) left.push_back(chunk[2 * i]);
                carry = have - frames * 8;
                std::copy(bytes + frames * 8, bytes + have, bytes);
                arrivals.push_back({static_cast<double>(left.size()), now});
                frames_in = left.size();
            }
        });
    }
    void stop() {
        stopping = true;
        kill(pid, SIGTERM);
        reader.join();
        waitpid(pid, nullptr, 0);
        close(fd);
    }
};

}  // namespace

int main(int argc, char **argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    if (SY_set_output_mode("shared") != 0) return 2;
    init_player_once();
    stamped_recorder rec;
    rec.start();
    // The monitor gives nothing for its first seconds.
    while (rec.frames_in < 44100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SY_queue *q = SY_get_queue();
    const double first = SY_seconds_since_epoch() + 1.0;
    std::vector<double> starts;
    std::vector<float> pitches;
    for (double t = 0; t < minutes * 60; t += 2.0 + 0.0013 * static_cast<double>(starts.size() % 7)) {
        starts.push_back(first + t);
        pitches.push_back(400.0f + 100.0f * static_cast<float>(starts.size() % 17));
    }
    // Enqueued a few seconds ahead, as a player would.
    std::vector<pa_tone_callback_data *> records;
    std::size_t next = 0;
    while (next < starts.size() || q->is_empty == 0) {
        while (next < starts.size() && starts[next] < SY_seconds_since_epoch() + 5) {
            records.push_back(SY_enqueue_tone(quiet_sine, 44100, 0.3f, pitches[next], starts[next]));
            ++next;
        }
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (auto it = records.begin(); it != records.end();) {
            if ((*it)->current_sample >= (*it)->sample_count) {
                SY_release_tone(*it);
                it = records.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    rec.stop();

    // The arrivals' line: a least-squares slope, then its lower edge (the
    // 1st percentile of the arrivals' offsets from it: a chunk is never
    // handed over before its frames played, and most come a little after).
    std::vector<arrival> a(rec.arrivals.begin(), rec.arrivals.end());
    a.erase(a.begin(), a.begin() + std::min<std::size_t>(a.size(), 50));
    double mf = 0, mt = 0;
    for (const arrival &x : a) mf += x.frames / static_cast<double>(a.size()), mt += x.time / static_cast<double>(a.size());
    double sff = 0, sft = 0;
    for (const arrival &x : a) sff += (x.frames - mf) * (x.frames - mf), sft += (x.frames - mf) * (x.time - mt);
    const double per_frame = sft / sff;
    std::vector<double> offsets;
    for (const arrival &x : a) offsets.push_back(x.time - mt - per_frame * (x.frames - mf));
    std::sort(offsets.begin(), offsets.end());
    const auto pct = [&](double p) { return offsets[static_cast<std::size_t>(p * static_cast<double>(offsets.size() - 1))]; };
    const double edge = pct(0.01);
    const auto time_of = [&](double frame) { return mt + edge + per_frame * (frame - mf); };
    std::printf("sink: %.1f ppm fast against the wall clock (%zu chunks over %.0f s)\n",
                (1 / per_frame / 44100 - 1) * 1e6, a.size(), a.back().time - a.front().time);
    std::printf("recorder: arrivals above their edge: p50 %.3f ms, p95 %.3f ms, p99 %.3f ms; below it (1 %% of them): "
                "down to %.3f ms\n",
                (pct(0.5) - edge) * 1e3, (pct(0.95) - edge) * 1e3, (pct(0.99) - edge) * 1e3, (pct(0) - edge) * 1e3);

    std::vector<double> errors;
    int missing = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const double expected = starts[i] + 0.1;
        // The frame expected, from the line, and the edge found near it.
        const double frame = mf + (expected - mt - edge) / per_frame;
        const double onset = fade_edge(rec.left, pitches[i], frame - 0.02 * 44100, frame + 0.02 * 44100, true);
        if (!std::isfinite(onset)) {
            ++missing;
            // Where it went: the nearest edge within half a second.
            const double wide = fade_edge(rec.left, pitches[i], frame - 0.5 * 44100, frame + 0.5 * 44100, true);
            std::printf("tone %zu (%.0f Hz, %.1f s in): not within 20 ms; %s %.1f ms\n", i, pitches[i],
                        starts[i] - first, std::isfinite(wide) ? "heard at" : "not within 0.5 s either:",
                        std::isfinite(wide) ? (time_of(wide) - expected) * 1e3 : 0.0);
            continue;
        }
        errors.push_back(time_of(onset) - expected);
    }
    if (errors.empty()) return 1;
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("onsets less start + latency: %zu tones, min %.3f ms, median %.3f ms, max %.3f ms, spread %.3f ms\n",
                errors.size(), sorted.front() * 1e3, median * 1e3, sorted.back() * 1e3,
                (sorted.back() - sorted.front()) * 1e3);
    // Per minute, to show a sawtooth if there is one.
    for (int m = 0; m < static_cast<int>(std::ceil(minutes)); ++m) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (starts[i] - first >= m * 60 && starts[i] - first < (m + 1) * 60) lo = std::min(lo, errors[i]), hi = std::max(hi, errors[i]);
        }
        if (lo <= hi) std::printf("  minute %d: %.3f to %.3f ms\n", m + 1, lo * 1e3, hi * 1e3);
    }
    int off = 0;
    for (double e : errors) off += std::fabs(e - median) > 0.0002;
    std::printf("%d of %zu onsets more than 0.2 ms off the median; %d not found\n", off, errors.size(), missing);
    return off == 0 && missing == 0 ? 0 : 1;
}
