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
//   drift_run [MINUTES] [--keep DIR]   play, record, judge (and keep the take)
//   drift_run --judge DIR              judge a kept take again
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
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

// One take: what the monitor gave, when, and the tones asked for.
struct take {
    std::vector<float> left;
    std::vector<arrival> arrivals;
    std::vector<double> starts;
    std::vector<float> pitches;
    double first = 0;
    double minutes = 0;
};

take play(double minutes) {
    take t;
    t.minutes = minutes;
    if (SY_set_output_mode("shared") != 0) std::exit(2);
    init_player_once();
    stamped_recorder rec;
    rec.start();
    // The monitor gives nothing for its first seconds.
    while (rec.frames_in < 44100) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SY_queue *q = SY_get_queue();
    t.first = SY_seconds_since_epoch() + 1.0;
    for (double at = 0; at < minutes * 60; at += 2.0 + 0.0013 * static_cast<double>(t.starts.size() % 7)) {
        t.starts.push_back(t.first + at);
        t.pitches.push_back(400.0f + 100.0f * static_cast<float>(t.starts.size() % 17));
    }
    // Enqueued a few seconds ahead, as a player would.
    std::vector<pa_tone_callback_data *> records;
    std::size_t next = 0;
    while (next < t.starts.size() || q->is_empty == 0) {
        while (next < t.starts.size() && t.starts[next] < SY_seconds_since_epoch() + 5) {
            records.push_back(SY_enqueue_tone(quiet_sine, 44100, 0.3f, t.pitches[next], t.starts[next]));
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
    t.left = std::move(rec.left);
    t.arrivals = std::move(rec.arrivals);
    return t;
}

template <typename T>
bool write_all(const std::string &path, const std::vector<T> &v) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(v.data(), sizeof(T), v.size(), f) == v.size();
    return std::fclose(f) == 0 && ok;
}

template <typename T>
bool read_all(const std::string &path, std::vector<T> &v) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    T x;
    while (std::fread(&x, sizeof(T), 1, f) == 1) v.push_back(x);
    std::fclose(f);
    return !v.empty();
}

bool keep(const take &t, const std::string &dir) {
    std::vector<double> head{t.first, t.minutes};
    return write_all(dir + "/left.f32", t.left) && write_all(dir + "/arrivals.f64", t.arrivals) &&
           write_all(dir + "/starts.f64", t.starts) && write_all(dir + "/pitches.f32", t.pitches) &&
           write_all(dir + "/head.f64", head);
}

bool load(take &t, const std::string &dir) {
    std::vector<double> head;
    if (!read_all(dir + "/left.f32", t.left) || !read_all(dir + "/arrivals.f64", t.arrivals) ||
        !read_all(dir + "/starts.f64", t.starts) || !read_all(dir + "/pitches.f32", t.pitches) ||
        !read_all(dir + "/head.f64", head) || head.size() != 2)
        return false;
    t.first = head[0];
    t.minutes = head[1];
    return true;
}

struct line {
    double frames, time, per_frame;   // through (frames, time) at this slope
    double at(double f) const { return time + per_frame * (f - frames); }
};

// A least-squares line through the points.
line fit(const std::vector<arrival> &a) {
    double mf = 0, mt = 0;
    for (const arrival &x : a) mf += x.frames, mt += x.time;
    mf /= static_cast<double>(a.size());
    mt /= static_cast<double>(a.size());
    double sff = 0, sft = 0;
    for (const arrival &x : a) sff += (x.frames - mf) * (x.frames - mf), sft += (x.frames - mf) * (x.time - mt);
    return {mf, mt, sft / sff};
}

// The arrivals' lower edge: a chunk is never handed over before its frames
// played, and most come a little after, by as much as the recorder's
// process is kept waiting. A least-squares line through all of them tilts
// when that wait changes over the take (more load in one half), so the line
// goes through a low percentile of each ten seconds instead.
line lower_edge(const std::vector<arrival> &a, const line &guide) {
    std::vector<arrival> lows;
    std::vector<double> offs;
    double window_end = a.front().frames + 10 * 44100;
    double frames_sum = 0;
    for (std::size_t i = 0; i <= a.size(); ++i) {
        if (i == a.size() || a[i].frames >= window_end) {
            if (offs.size() >= 20) {
                std::sort(offs.begin(), offs.end());
                const double mid = frames_sum / static_cast<double>(offs.size());
                lows.push_back({mid, guide.at(mid) + offs[offs.size() / 20]});
            }
            offs.clear();
            frames_sum = 0;
            if (i == a.size()) break;
            window_end += 10 * 44100;
        }
        offs.push_back(a[i].time - guide.at(a[i].frames));
        frames_sum += a[i].frames;
    }
    return lows.size() >= 2 ? fit(lows) : guide;
}

// Where the sink played the frames near a frame: the lower edge (a low
// percentile) of the arrivals within five seconds either side, off the
// take's line. The sink's own pace wanders by some tenths of a millisecond
// over minutes (both the edge and the middle of the arrivals move), which a
// line through the whole take would put on the library's account.
struct local_edge {
    std::vector<arrival> a;   // frames, and time off the line
    double at(double frame) const {
        const double half = 30 * 44100;
        auto from = std::lower_bound(a.begin(), a.end(), frame - half, [](const arrival &x, double f) { return x.frames < f; });
        auto to = std::lower_bound(from, a.end(), frame + half, [](const arrival &x, double f) { return x.frames < f; });
        std::vector<double> offs;
        for (auto it = from; it != to; ++it) offs.push_back(it->time);
        if (offs.size() < 100) return std::numeric_limits<double>::quiet_NaN();
        std::nth_element(offs.begin(), offs.begin() + static_cast<std::ptrdiff_t>(offs.size() / 20), offs.end());
        return offs[offs.size() / 20];
    }
};

int judge(const take &t, FILE *onsets = nullptr) {
    const double minutes = t.minutes;
    const std::vector<double> &starts = t.starts;
    const std::vector<float> &pitches = t.pitches;
    const double first = t.first;
    std::vector<arrival> a(t.arrivals.begin(), t.arrivals.end());
    a.erase(a.begin(), a.begin() + std::min<std::size_t>(a.size(), 50));
    if (a.size() < 100) return 2;
    const line all = fit(a);
    const line l = lower_edge(a, all);
    local_edge near;
    std::vector<double> offsets;
    for (const arrival &x : a) offsets.push_back(x.time - l.at(x.frames)), near.a.push_back({x.frames, offsets.back()});
    std::sort(offsets.begin(), offsets.end());
    const auto pct = [&](double p) { return offsets[static_cast<std::size_t>(p * static_cast<double>(offsets.size() - 1))]; };
    const double edge = pct(0.01);
    const double seconds = a.back().time - a.front().time;
    std::printf("sink: %.1f ppm fast against the wall clock (%zu chunks over %.0f s); a least-squares line through "
                "every arrival would tilt %.2f ms from the first to the last\n",
                (1 / l.per_frame / 44100 - 1) * 1e6, a.size(), seconds,
                (all.per_frame - l.per_frame) * (a.back().frames - a.front().frames) * 1e3);
    std::printf("recorder: arrivals above their edge: p50 %.3f ms, p95 %.3f ms, p99 %.3f ms; below it (1 %% of them): "
                "down to %.3f ms\n",
                (pct(0.5) - edge) * 1e3, (pct(0.95) - edge) * 1e3, (pct(0.99) - edge) * 1e3, (pct(0) - edge) * 1e3);
    // A frame's time: the take's line, moved by the edge of the arrivals
    // around it.
    double wander_lo = 1e9, wander_hi = -1e9;
    const auto time_of = [&](double frame) {
        const double e = near.at(frame);
        if (std::isfinite(e)) wander_lo = std::min(wander_lo, e), wander_hi = std::max(wander_hi, e);
        return l.at(frame) + (std::isfinite(e) ? e : edge);
    };
    std::vector<double> errors;
    int missing = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const double expected = starts[i] + 0.1;
        // The frame expected, from the line, and the edge found near it.
        const double frame = l.frames + (expected - l.time - edge) / l.per_frame;
        const double onset = fade_edge(t.left, pitches[i], frame - 0.02 * 44100, frame + 0.02 * 44100, true);
        if (!std::isfinite(onset)) {
            ++missing;
            // Where it went: the nearest edge within half a second.
            const double wide = fade_edge(t.left, pitches[i], frame - 0.5 * 44100, frame + 0.5 * 44100, true);
            std::printf("tone %zu (%.0f Hz, %.1f s in): not within 20 ms; %s %.1f ms\n", i, pitches[i],
                        starts[i] - first, std::isfinite(wide) ? "heard at" : "not within 0.5 s either:",
                        std::isfinite(wide) ? (time_of(wide) - expected) * 1e3 : 0.0);
            continue;
        }
        errors.push_back(time_of(onset) - expected);
        if (onsets) std::fprintf(onsets, "%.6f %.6f\n", starts[i], errors.back());
    }
    if (errors.empty()) return 1;
    std::vector<double> sorted = errors;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("onsets less start + latency: %zu tones, min %.3f ms, median %.3f ms, max %.3f ms, spread %.3f ms\n",
                errors.size(), sorted.front() * 1e3, median * 1e3, sorted.back() * 1e3,
                (sorted.back() - sorted.front()) * 1e3);
    // The first ten seconds tone by tone (a fresh stream's line), then per
    // minute, to show a sawtooth if there is one.
    std::printf("  first tones:");
    for (std::size_t i = 0; i < errors.size() && starts[i] - first < 10; ++i) std::printf(" %.3f", errors[i] * 1e3);
    std::printf(" ms\n");
    for (int m = 0; m < static_cast<int>(std::ceil(minutes)); ++m) {
        double lo = 1e9, hi = -1e9;
        for (std::size_t i = 0; i < errors.size(); ++i) {
            if (starts[i] - first >= m * 60 && starts[i] - first < (m + 1) * 60) lo = std::min(lo, errors[i]), hi = std::max(hi, errors[i]);
        }
        if (lo <= hi) std::printf("  minute %d: %.3f to %.3f ms\n", m + 1, lo * 1e3, hi * 1e3);
    }
    std::printf("the sink's edge about the take's line, around the tones: %.3f to %.3f ms\n", wander_lo * 1e3,
                wander_hi * 1e3);
    int off = 0;
    for (double e : errors) off += std::fabs(e - median) > 0.0002;
    std::printf("%d of %zu onsets more than 0.2 ms off the median; %d not found\n", off, errors.size(), missing);
    return off == 0 && missing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "--judge") {
        take t;
        if (!load(t, argv[2])) {
            std::fprintf(stderr, "drift_run: no take in %s\n", argv[2]);
            return 2;
        }
        // Each tone's start and onset less start + latency, for a closer look.
        FILE *onsets = std::fopen((std::string(argv[2]) + "/onsets.txt").c_str(), "w");
        const int status = judge(t, onsets);
        if (onsets) std::fclose(onsets);
        return status;
    }
    const double minutes = argc > 1 ? std::atof(argv[1]) : 10;
    const char *keep_dir = argc == 4 && std::string(argv[2]) == "--keep" ? argv[3] : nullptr;
    // Made before the minutes of play, so that a directory that cannot be
    // is said at once.
    if (keep_dir && mkdir(keep_dir, 0777) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "drift_run: cannot make %s to keep the take in: %s\n", keep_dir, std::strerror(errno));
        return 2;
    }
    const take t = play(minutes);
    const bool kept = !keep_dir || keep(t, keep_dir);
    if (!kept) std::fprintf(stderr, "drift_run: the take could not be kept in %s; judged all the same\n", keep_dir);
    const int status = judge(t);
    return kept ? status : 2;
}
