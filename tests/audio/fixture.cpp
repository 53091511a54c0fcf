#include "fixture.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "PL_functions.h"
#include "SY_functions.h"

extern char **environ;

namespace sytone::test {
namespace {

constexpr std::size_t frame_bytes = 2 * sizeof(float);

// The server's timing of an idle recording: "frames wall_time ahead"
// lines (monitor_recorder).
struct monitor_timing {
    std::vector<double> frame_zero;   // wall_time - frames / rate, a line each
    std::vector<monitor_reading> ahead;
};

monitor_timing read_monitor_timing(const std::string &path) {
    std::ifstream file(path);
    monitor_timing timing;
    double frames = 0, time = 0, ahead = 0;
    while (file >> frames >> time >> ahead) {
        timing.frame_zero.push_back(time - frames / record_rate);
        timing.ahead.push_back({frames, ahead});
    }
    return timing;
}

// Frame 0's time: the value most lines agree on within 0.5 ms. While the
// sink runs at low latency they agree within a tenth of a millisecond and
// come often; on an idle sink they come seldom and are off by up to
// seconds.
double frame_zero_of(std::vector<double> zero) {
    if (zero.empty()) return NAN;
    std::sort(zero.begin(), zero.end());
    std::size_t best = 0, most = 0;
    for (std::size_t i = 0, j = 0; i < zero.size(); ++i) {
        while (zero[i] - zero[j] > 0.0005) ++j;
        if (i - j + 1 > most) {
            most = i - j + 1;
            best = (i + j) / 2;
        }
    }
    return zero[best];
}

std::size_t frames_written(const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size) / frame_bytes;
}

void nap() { std::this_thread::sleep_for(std::chrono::microseconds(500)); }

int count_entries(const char *directory) {
    DIR *dir = opendir(directory);
    if (dir == nullptr) throw std::runtime_error(std::string("cannot read ") + directory);
    int count = 0;
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// What the hypervisor withheld from this machine ("steal" in /proc/stat)
// since construction. While it withholds much the sound server and the
// host miss their deadlines whatever the library does, and recordings
// measure the machine instead.
class steal_meter {
public:
    steal_meter();
    // Stolen time as a share of the CPU time the machine wanted (busy or
    // stolen), and as a share of all CPU time.
    double share_of_wanted() const;
    double share_of_all() const;

private:
    struct times {
        unsigned long long busy = 0, steal = 0, all = 0;
    };
    static times now();
    times start_;
};

steal_meter::times steal_meter::now() {
    // cpu user nice system idle iowait irq softirq steal ...
    std::ifstream stat("/proc/stat");
    std::string cpu;
    unsigned long long field[8] = {};
    stat >> cpu;
    for (unsigned long long &value : field) stat >> value;
    times t;
    t.busy = field[0] + field[1] + field[2] + field[5] + field[6];
    t.steal = field[7];
    t.all = t.busy + t.steal + field[3] + field[4];
    return t;
}

steal_meter::steal_meter() : start_(now()) {}

double steal_meter::share_of_wanted() const {
    const times t = now();
    const double wanted = static_cast<double>((t.busy - start_.busy) + (t.steal - start_.steal));
    return wanted > 0 ? static_cast<double>(t.steal - start_.steal) / wanted : 0.0;
}

double steal_meter::share_of_all() const {
    const times t = now();
    const double all = static_cast<double>(t.all - start_.all);
    return all > 0 ? static_cast<double>(t.steal - start_.steal) / all : 0.0;
}

// True when the hypervisor withheld at least a quarter of the CPU time the
// machine wanted while meter ran (and at least 0.5 % of all of it, so that
// a few stray ticks do not count): timing figures are then not the
// library's. Prints why.
bool machine_was_contended(const steal_meter &meter) {
    const double wanted = meter.share_of_wanted(), all = meter.share_of_all();
    if (wanted < 0.25 || all < 0.005) return false;
    std::printf("the hypervisor withheld %.0f %% of the CPU time this machine wanted (%.1f %% of all) "
                "meanwhile\n",
                wanted * 100, all * 100);
    return true;
}

// How far the wall clock has been set (stepped or slewed) against the
// monotonic clock since construction. Tones are due on the wall clock and
// sound on the audio clocks, so a wall clock set while a take plays moves
// its tones by as much; virtual machines have it set now and then.
class wall_clock_meter {
public:
    wall_clock_meter() : start_(offset()) {}
    double moved() const { return offset() - start_; }

private:
    static double seconds(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    // Read between two monotonic readings, the closest of five: a thread
    // preempted between the readings would see the clock move.
    static double offset() {
        double best = 0, tightest = 1e300;
        for (int i = 0; i < 5; ++i) {
            const double before = seconds(CLOCK_MONOTONIC), wall = seconds(CLOCK_REALTIME),
                         after = seconds(CLOCK_MONOTONIC);
            if (after - before < tightest) {
                tightest = after - before;
                best = wall - (before + after) / 2;
            }
        }
        return best;
    }
    double start_;
};

// True when the wall clock was set by more than 0.5 ms while meter ran:
// what a take then heard measures the clock. Prints why.
bool wall_clock_was_set(const wall_clock_meter &meter) {
    const double moved = meter.moved();
    if (std::fabs(moved) <= 0.0005) return false;
    std::printf("the wall clock was set by %+.2f ms meanwhile\n", moved * 1000);
    return true;
}

// Runs checks with their failures on this thread caught instead of
// reported.
std::vector<testing::TestPartResult> failures_of(const std::function<void()> &checks) {
    testing::TestPartResultArray caught;
    {
        const testing::ScopedFakeTestPartResultReporter catcher(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &caught);
        checks();
    }
    std::vector<testing::TestPartResult> failures;
    for (int i = 0; i < caught.size(); ++i) {
        if (caught.GetTestPartResult(i).failed()) failures.push_back(caught.GetTestPartResult(i));
    }
    return failures;
}

void print(const std::vector<testing::TestPartResult> &failures, const char *why) {
    for (const testing::TestPartResult &f : failures) {
        std::printf("%s: %s:%d: %s\n", why, f.file_name() != nullptr ? f.file_name() : "?", f.line_number(),
                    f.message());
    }
}

void report(const std::vector<testing::TestPartResult> &failures) {
    for (const testing::TestPartResult &f : failures) {
        ADD_FAILURE_AT(f.file_name() != nullptr ? f.file_name() : "?", f.line_number()) << f.message();
    }
}

// The take judge_take is running on this thread: its when checks' failures,
// and why they are excused (empty: they are judged).
struct take_state {
    std::vector<testing::TestPartResult> when_failures;
    std::string excused;
};
thread_local take_state *current_take = nullptr;

// One line in the pass's log: "test<TAB>outcome<TAB>reason". Run by ctest
// (SYTONE_JUDGED set), the pass is the one tests/audio/judged named in
// judged/current when it started it; run by hand, judged/by-hand.log.
void log_outcome(const char *outcome, const std::string &reason) {
    const std::string dir = SYTONE_JUDGED_DIR;
    std::string pass = "by-hand";
    std::ifstream current(dir + "/current");
    if (std::getenv("SYTONE_JUDGED") != nullptr && current) std::getline(current, pass);
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string line = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "?";
    if (shared_output()) line += " (shared)";
    line += std::string("\t") + outcome + "\t" + reason;
    std::replace(line.begin(), line.end(), '\n', ' ');
    line += "\n";
    mkdir(dir.c_str(), 0755);
    // One write in append mode: lines of processes run in parallel stay whole.
    const int fd = open((dir + "/" + pass + ".log").c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0) {
        std::printf("cannot write %s/%s.log: the pass's count of judged takes misses this one\n", dir.c_str(),
                    pass.c_str());
        return;
    }
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        std::printf("short write to %s/%s.log\n", dir.c_str(), pass.c_str());
    }
    close(fd);
}

// A take's failures, caught: of what was heard, of when; and why when was
// excused (empty: it is judged).
struct take_result {
    std::vector<testing::TestPartResult> heard, when;
    std::string excused;
};

take_result run_take(const std::function<void()> &take) {
    take_state state;
    take_state *const outer = std::exchange(current_take, &state);
    take_result result;
    result.heard = failures_of(take);
    current_take = outer;
    result.when = std::move(state.when_failures);
    result.excused = std::move(state.excused);
    return result;
}

// Why the take that was watched cannot be judged on when, measured
// outside the library; empty when it can.
std::string outside_cause(const steal_meter &steal, bool clock_was_set) {
    if (machine_was_contended(steal)) return "the hypervisor withheld the machine's CPU time";
    if (clock_was_set) return "the wall clock was set while the tones played";
    return "";
}

}  // namespace

void judge_take(const std::function<void()> &take) {
    if (current_take != nullptr) {
        ADD_FAILURE() << "judge_take within a take";
        return;
    }
    const wall_clock_meter first_clock;
    const take_result first = run_take(take);
    if (first.heard.empty() && (first.when.empty() || !first.excused.empty())) {
        if (first.excused.empty()) {
            log_outcome("judged", "");
        } else {
            print(first.when, "not judged");
            std::printf("not judged: when the tones were heard: %s\n", first.excused.c_str());
            log_outcome("not judged", first.excused);
        }
        return;
    }
    wall_clock_was_set(first_clock);
    print(first.heard, "missed what was heard, taken once more");
    print(first.when, "missed when, taken once more");
    log_outcome("retaken", first.heard.empty() ? "when" : "what was heard");
    const steal_meter steal;
    const wall_clock_meter second_clock;
    const take_result second = run_take(take);
    // Printed whatever the take missed: what was heard is never excused,
    // but a note a step forward made already due is told apart.
    const bool clock_was_set = wall_clock_was_set(second_clock);
    report(second.heard);
    if (second.when.empty() && second.excused.empty()) {
        log_outcome("judged", "");
        return;
    }
    std::string why = second.excused;
    if (why.empty()) why = outside_cause(steal, clock_was_set);
    if (why.empty()) {
        report(second.when);
        log_outcome("judged", "");
        return;
    }
    print(second.when, "not judged");
    std::printf("not judged: when the tones were heard: %s\n", why.c_str());
    log_outcome("not judged", why);
}

void when(const std::function<void()> &checks) {
    if (current_take == nullptr) {
        checks();
        return;
    }
    std::vector<testing::TestPartResult> failures = failures_of(checks);
    current_take->when_failures.insert(current_take->when_failures.end(), failures.begin(), failures.end());
}

void excuse_when(const std::string &why) {
    if (current_take == nullptr) {
        ADD_FAILURE() << "excuse_when outside a take: " << why;
        return;
    }
    current_take->excused = why;
}

std::string not_judged_because(const char *format, ...) {
    char why[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(why, sizeof why, format, args);
    va_end(args);
    std::printf("not judged: %s\n", why);
    // Within a take: a part of it, which leaves the take judged.
    log_outcome(current_take != nullptr ? "part not judged" : "not judged", why);
    return why;
}

recorder::recorder(sink_mode mode) : mode_(mode) {
    if (std::getenv("PULSE_SERVER") == nullptr) {
        throw std::runtime_error("PULSE_SERVER is not set: run the audio tests under tools/with-sound-server");
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sytone-recording-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("cannot create a file for the recording in " + pattern);
    close(fd);
    path_ = pattern;

    std::vector<std::string> args =
        mode_ == sink_mode::busy
            ? std::vector<std::string>{"parec", "--device=capture.monitor", "--format=float32le", "--channels=2",
                                       "--rate=44100", "--raw", "--latency-msec=10", path_}
            : std::vector<std::string>{SYTONE_MONITOR_RECORDER, "capture.monitor", path_};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        std::remove(path_.c_str());
        throw std::runtime_error("cannot start " + args[0] +
                                 (mode_ == sink_mode::busy ? " (apt-get install pulseaudio-utils)" : ""));
    }

    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (frames_written(path_) == 0) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            std::remove(path_.c_str());
            throw std::runtime_error(args[0] + " ended before recording anything (status " + std::to_string(status) +
                                     ")");
        }
        if (std::chrono::steady_clock::now() > give_up) {
            end_child();
            throw std::runtime_error("capture.monitor delivered nothing within 10 s");
        }
        nap();
    }
    track_arrival(0.2);
}

recorder::~recorder() { end_child(); }

// Frames reach the file in small chunks at the record rate; the earliest
// "now - frames / rate" seen is when frame 0 arrived.
void recorder::track_arrival(double seconds) {
    const double until = SY_seconds_since_epoch() + seconds;
    std::size_t seen = frames_written(path_);
    for (double now = SY_seconds_since_epoch(); now < until; now = SY_seconds_since_epoch()) {
        const std::size_t frames = frames_written(path_);
        if (frames != seen) {
            first_frame_time_ = std::min(first_frame_time_, now - frames / record_rate);
            seen = frames;
        }
        nap();
    }
}

void recorder::end_child() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!path_.empty()) {
        std::remove(path_.c_str());
        std::remove((path_ + ".times").c_str());
        path_.clear();
    }
}

recording recorder::stop(double linger) {
    double at_start = first_frame_time_;
    first_frame_time_ = 1e300;
    // The server sends an idle recorder its frames when some two seconds of
    // them have gathered.
    track_arrival(mode_ == sink_mode::idle ? linger + 2.5 : linger);
    double at_end = first_frame_time_;
    first_frame_time_ = std::min(at_start, at_end);
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    recording result;
    if (mode_ == sink_mode::idle) {
        monitor_timing timing = read_monitor_timing(path_ + ".times");
        first_frame_time_ = at_start = at_end = frame_zero_of(std::move(timing.frame_zero));
        result.wall_timed = std::any_of(timing.ahead.begin(), timing.ahead.end(),
                                        [](const monitor_reading &m) { return m.ahead >= 0; });
        result.monitor_ahead = std::move(timing.ahead);
    }
    result.first_frame_time = first_frame_time_;
    result.start_estimate = at_start;
    result.end_estimate = at_end;
    result.end_estimate_frame = static_cast<double>(frames_written(path_));
    std::ifstream file(path_, std::ios::binary);
    float pair[2];
    while (file.read(reinterpret_cast<char *>(pair), sizeof pair)) {
        result.left.push_back(pair[0]);
        result.right.push_back(pair[1]);
    }
    keep_recording();
    end_child();
    return result;
}

// With SYTONE_KEEP_RECORDINGS=DIR, each recording is copied there before
// it is deleted, named after its test and numbered in the process
// (raw float32le, two channels, 44100 Hz: sox -t f32 -c 2 -r 44100 FILE
// out.wav), so that a take that missed can be looked at afterwards.
void recorder::keep_recording() {
    const char *dir = std::getenv("SYTONE_KEEP_RECORDINGS");
    if (dir == nullptr || *dir == '\0' || path_.empty()) return;
    static int taken = 0;
    const testing::TestInfo *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "recording";
    if (shared_output()) name += ".shared";
    const std::string kept = std::string(dir) + "/" + name + "." + std::to_string(getpid()) + "." +
                             std::to_string(++taken) + ".f32";
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    if (!failed) std::filesystem::copy_file(path_, kept, std::filesystem::copy_options::overwrite_existing, failed);
    if (failed) {
        std::printf("cannot keep the recording as %s: %s\n", kept.c_str(), failed.message().c_str());
    } else {
        std::printf("recording kept: %s\n", kept.c_str());
    }
}

std::vector<burst> find_bursts(const std::vector<float> &signal, float threshold, std::size_t max_gap) {
    std::vector<burst> bursts;
    for (std::size_t i = 0; i < signal.size(); ++i) {
        if (std::fabs(signal[i]) <= threshold) continue;
        if (!bursts.empty() && i - bursts.back().end < max_gap) {
            bursts.back().end = i + 1;
        } else {
            bursts.push_back({i, i + 1});
        }
    }
    return bursts;
}

float amplitude_at(const std::vector<float> &signal, std::ptrdiff_t frame, std::size_t half_window) {
    const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(signal.size());
    const std::ptrdiff_t half = static_cast<std::ptrdiff_t>(half_window);
    float peak = 0;
    for (std::ptrdiff_t i = std::max<std::ptrdiff_t>(0, frame - half); i <= frame + half && i < size; ++i) {
        peak = std::max(peak, std::fabs(signal[i]));
    }
    return peak;
}

float largest_step(const std::vector<float> &signal, std::ptrdiff_t begin, std::ptrdiff_t end) {
    begin = std::max<std::ptrdiff_t>(begin, 1);
    end = std::min<std::ptrdiff_t>(end, static_cast<std::ptrdiff_t>(signal.size()));
    float step = 0;
    for (std::ptrdiff_t i = begin; i < end; ++i) step = std::max(step, std::fabs(signal[i] - signal[i - 1]));
    return step;
}

double frequency(const std::vector<float> &signal, std::size_t begin, std::size_t end) {
    double first = -1, last = -1;
    int crossings = 0;
    end = std::min(end, signal.size());
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (signal[i - 1] < 0 && signal[i] >= 0) {
            const double at = (i - 1) + signal[i - 1] / (signal[i - 1] - signal[i]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 2) return 0;
    return (crossings - 1) * record_rate / (last - first);
}

float channel_difference(const recording &r) {
    float difference = r.left.size() == r.right.size() ? 0.0f : INFINITY;
    for (std::size_t i = 0; i < std::min(r.left.size(), r.right.size()); ++i) {
        difference = std::max(difference, std::fabs(r.left[i] - r.right[i]));
    }
    return difference;
}

namespace {

constexpr double fade_length = 0.05;

// The quadratic fade's envelope t seconds from its silent edge. The peak
// over a window of one period runs up to half a period ahead of t, and the
// edge found by the threshold lies up to about a millisecond inside the
// true one.
void expect_fade(const std::vector<float> &signal, std::ptrdiff_t edge, int direction, double hz) {
    const auto half_window = static_cast<std::size_t>(record_rate / hz / 2);
    const double ahead = half_window / record_rate + 0.0015;
    const auto envelope = [](double t) { return std::pow(std::clamp(t / fade_length, 0.0, 1.0), 2.0); };
    for (double t : {0.01, 0.025, 0.04, 0.05}) {
        const auto frame = edge + direction * static_cast<std::ptrdiff_t>(t * record_rate);
        const float amplitude = amplitude_at(signal, frame, half_window);
        const char *which = direction > 0 ? "fade-in " : "fade-out ";
        EXPECT_GT(amplitude, envelope(t - 0.0005) - 0.02) << which << t << " s from its silent edge";
        EXPECT_LT(amplitude, envelope(t + ahead) + 0.02) << which << t << " s from its silent edge";
    }
    // A cut fade leaves a step; a whole one leaves silence smoothly.
    const std::ptrdiff_t margin = static_cast<std::ptrdiff_t>(record_rate / 100);
    EXPECT_LT(largest_step(signal, edge - margin, edge + margin), 0.02f)
        << "step at the " << (direction > 0 ? "onset" : "end");
}

}  // namespace

void expect_fade_in(const std::vector<float> &signal, const burst &tone, double hz) {
    expect_fade(signal, static_cast<std::ptrdiff_t>(tone.onset), 1, hz);
}

void expect_fade_out(const std::vector<float> &signal, const burst &tone, double hz) {
    expect_fade(signal, static_cast<std::ptrdiff_t>(tone.end), -1, hz);
}

void expect_whole_tone(const std::vector<float> &signal, const burst &tone, double seconds, double hz) {
    EXPECT_NEAR(tone.length() / record_rate, seconds, 0.003);
    const auto fade_frames = static_cast<std::size_t>(fade_length * record_rate);
    EXPECT_NEAR(frequency(signal, tone.onset + fade_frames, tone.end - fade_frames), hz, hz * 0.01);
    EXPECT_NEAR(amplitude_at(signal, (tone.onset + tone.end) / 2, static_cast<std::size_t>(record_rate / hz / 2)), 1.0,
                0.02);
    expect_fade_in(signal, tone, hz);
    expect_fade_out(signal, tone, hz);
}

namespace {

constexpr std::ptrdiff_t half_window = 220;   // 441 frames: 10 ms, bins 100 Hz apart

// The tone's amplitude at hz for every frame of [begin, end), from the
// signal demodulated at hz under a Hann window.
std::vector<double> envelope(const std::vector<float> &signal, double hz, std::ptrdiff_t begin,
                             std::ptrdiff_t end) {
    const auto size = static_cast<std::ptrdiff_t>(signal.size());
    const std::ptrdiff_t first = begin - half_window;
    const std::ptrdiff_t count = std::max<std::ptrdiff_t>(0, end - begin) + 2 * half_window;
    const double omega = 2 * M_PI * hz / record_rate;
    std::vector<std::complex<double>> demodulated(static_cast<std::size_t>(count));
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        const std::ptrdiff_t frame = first + i;
        if (frame < 0 || frame >= size) continue;
        demodulated[i] = static_cast<double>(signal[frame]) * std::polar(1.0, -omega * frame);
    }
    std::vector<double> window(2 * half_window + 1);
    double weight = 0;
    for (std::ptrdiff_t j = -half_window; j <= half_window; ++j) {
        window[j + half_window] = 0.5 * (1 + std::cos(M_PI * j / (half_window + 1)));
        weight += window[j + half_window];
    }
    std::vector<double> result;
    for (std::ptrdiff_t n = 0; n < end - begin; ++n) {
        std::complex<double> sum = 0;
        for (std::ptrdiff_t j = 0; j <= 2 * half_window; ++j) sum += window[j] * demodulated[n + j];
        result.push_back(2 * std::abs(sum) / weight);
    }
    return result;
}

// The vertex of the parabola fitted by least squares to (u, e); NaN when
// the points fit no parabola (a flat envelope: the window missed the fade).
double vertex(const std::vector<double> &u, const std::vector<double> &e) {
    // Normal equations of e = a u^2 + b u + c, solved by Cramer's rule.
    double s[5] = {}, t[3] = {};
    for (std::size_t i = 0; i < u.size(); ++i) {
        double power = 1;
        for (int k = 0; k < 5; ++k) {
            s[k] += power;
            if (k < 3) t[k] += power * e[i];
            power *= u[i];
        }
    }
    const auto det = [](double m[3][3]) {
        return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
               m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    double m[3][3] = {{s[4], s[3], s[2]}, {s[3], s[2], s[1]}, {s[2], s[1], s[0]}};
    const double d = det(m);
    if (d == 0) return NAN;
    double ma[3][3] = {{t[2], s[3], s[2]}, {t[1], s[2], s[1]}, {t[0], s[1], s[0]}};
    double mb[3][3] = {{s[4], t[2], s[2]}, {s[3], t[1], s[1]}, {s[2], t[0], s[0]}};
    const double a = det(ma) / d, b = det(mb) / d;
    if (a == 0) return NAN;
    return -b / (2 * a);
}

}  // namespace

double amplitude_around(const std::vector<float> &signal, double hz, double frame, double seconds) {
    const auto half = static_cast<std::ptrdiff_t>(seconds * record_rate / 2);
    const auto centre = static_cast<std::ptrdiff_t>(frame);
    double re = 0, im = 0, weight = 0;
    for (std::ptrdiff_t i = -half; i <= half; ++i) {
        const std::ptrdiff_t at = centre + i;
        if (at < 0 || at >= static_cast<std::ptrdiff_t>(signal.size())) continue;
        const double w = 0.5 + 0.5 * std::cos(M_PI * static_cast<double>(i) / static_cast<double>(half));
        const double phase = 2 * M_PI * hz * static_cast<double>(at) / record_rate;
        re += w * signal[static_cast<std::size_t>(at)] * std::cos(phase);
        im += w * signal[static_cast<std::size_t>(at)] * std::sin(phase);
        weight += w;
    }
    return 2 * std::hypot(re, im) / weight;
}

double envelope_at(const std::vector<float> &signal, double hz, double frame) {
    const auto n = static_cast<std::ptrdiff_t>(std::lround(frame));
    return envelope(signal, hz, n, n + 1)[0];
}

void expect_heard_whole(const std::vector<float> &signal, double hz, double onset, double seconds, double amplitude) {
    if (!std::isfinite(onset)) {
        ADD_FAILURE() << hz << " Hz not heard";
        return;
    }
    // The whole tone's envelope at hz, from the same window over the tone
    // as it should sound: quadratic fades of fade_length at both ends.
    const auto begin = static_cast<std::ptrdiff_t>(std::floor(onset));
    const auto length = static_cast<std::ptrdiff_t>(std::ceil(seconds * record_rate));
    std::vector<float> ideal(static_cast<std::size_t>(length + 4 * half_window));
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(ideal.size()); ++i) {
        const double t = (static_cast<double>(begin + i - 2 * half_window) - onset) / record_rate;
        if (t < 0 || t > seconds) continue;
        const double fade = std::min({1.0, std::pow(t / fade_length, 2.0), std::pow((seconds - t) / fade_length, 2.0)});
        ideal[i] = static_cast<float>(amplitude * fade * std::sin(2 * M_PI * hz * t));
    }
    const std::vector<double> want = envelope(ideal, hz, 2 * half_window, 2 * half_window + length);
    const std::vector<double> got = envelope(signal, hz, begin, begin + length);
    // From where it first reaches a quarter of its amplitude, the tone is
    // nowhere fainter than its envelope. (Louder it may seem: a tone nearby
    // that starts late, mid-tone, spreads over every frequency.)
    std::ptrdiff_t first = 0;
    while (first < length && got[first] < amplitude / 4) ++first;
    if (first == length) {
        ADD_FAILURE() << hz << " Hz not heard from " << onset / record_rate << " s on";
        return;
    }
    double worst = 0;
    std::ptrdiff_t worst_at = first;
    for (std::ptrdiff_t i = first; i < length; ++i) {
        if (want[i] - got[i] > worst) {
            worst = want[i] - got[i];
            worst_at = i;
        }
    }
    EXPECT_LE(worst, 0.15 * amplitude) << hz << " Hz from " << onset / record_rate << " s is not whole: at "
                                       << worst_at / record_rate * 1000 << " ms into it its amplitude is "
                                       << got[worst_at] << " where the tone's is " << want[worst_at];
}

void expect_no_dropout(const std::vector<float> &signal) {
    // A fade's last 2 ms reach (2 / 50)^2 of its amplitude (more of a short
    // tone's peak, where the fades meet); a sine cut off reaches most of it.
    const auto tail = static_cast<std::ptrdiff_t>(0.002 * record_rate);
    for (const burst &b : find_bursts(signal, 1e-4f, static_cast<std::size_t>(0.001 * record_rate))) {
        float peak = 0;
        for (std::size_t i = b.onset; i < b.end; ++i) peak = std::max(peak, std::fabs(signal[i]));
        if (peak < 0.003f) continue;   // the first or last frames of a fade, apart from the rest
        const auto end = static_cast<std::ptrdiff_t>(b.end);
        const float last = amplitude_at(signal, end - tail / 2, static_cast<std::size_t>(tail / 2));
        EXPECT_LT(last, std::max(0.05f * peak, 0.002f)) << "the sound stops short at " << end / record_rate
                                      << " s into the recording: " << last << " in its last 2 ms, " << peak
                                      << " at most before";
    }
}

double fade_edge(const std::vector<float> &signal, double hz, double from, double to, bool rising) {
    const double fade = fade_length * record_rate;
    const double reach = 0.06 * record_rate;   // the fade and half a window
    const auto begin = static_cast<std::ptrdiff_t>(std::floor(rising ? from : from - reach));
    const auto end = static_cast<std::ptrdiff_t>(std::ceil(rising ? to + reach : to));
    if (end <= begin) return NAN;
    const std::vector<double> e = envelope(signal, hz, begin, end);
    const double full = *std::max_element(e.begin(), e.end());
    if (full < 1e-3) return NAN;
    // A quarter of the full amplitude lies half the fade from the edge.
    double edge = NAN;
    for (std::size_t i = 0; i < e.size(); ++i) {
        const std::size_t k = rising ? i : e.size() - 1 - i;
        if (e[k] >= full / 4) {
            edge = static_cast<double>(begin + static_cast<std::ptrdiff_t>(k)) + (rising ? -fade / 2 : fade / 2);
            break;
        }
    }
    // Where the window lies wholly inside the fade, the envelope is a
    // parabola with its vertex on the edge. Twice: the second fit sits
    // better.
    const double direction = rising ? 1 : -1;
    for (int pass = 0; pass < 2 && std::isfinite(edge); ++pass) {
        std::vector<double> u, v;
        for (double t = 0.008 * record_rate; t <= 0.042 * record_rate; t += 1) {
            const double frame = std::round(edge + direction * t);
            const auto k = static_cast<std::ptrdiff_t>(frame) - begin;
            if (k < 0 || k >= static_cast<std::ptrdiff_t>(e.size())) continue;
            u.push_back((frame - edge) / 441.0);   // in tens of ms: keeps the sums well scaled
            v.push_back(e[k]);
        }
        if (u.size() < 100) return NAN;
        edge += vertex(u, v) * 441.0;
    }
    if (!(edge >= from - 1 && edge < to + 1)) return NAN;
    return edge;
}

double quantile_of_magnitudes(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    for (double &v : values) v = std::fabs(v);
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::ceil(p * values.size())) - (p > 0 ? 1 : 0);
    return values[std::min(index, values.size() - 1)];
}

void init_player_once() {
    static const int result = PL_init_player();
    if (result != 0) throw std::runtime_error("PL_init_player failed: " + std::to_string(result));
    // SY_enqueue_tone would initialise it again, at the cost of tens of ms.
    player_is_initialized = 1;
}

void tick_until_empty(const SY_queue *q) {
    do {
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (q->is_empty == 0);
}

tone_row play_tone_row(int tones, double seconds) {
    const double first = SY_seconds_since_epoch() + 0.3;
    tone_row row;
    std::vector<pa_tone_callback_data *> records;
    for (int i = 0; i < tones; ++i) {
        row.starts.push_back(first + i * 0.15 + ((i * 7919) % 1601) / 100000.0);
        row.pitches.push_back(400.0f * static_cast<float>(1 + i % 5));
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, static_cast<float>(seconds),
                                          row.pitches.back(), row.starts.back()));
    }
    tick_until_empty(SY_get_queue());
    for (pa_tone_callback_data *record : records) SY_release_tone(record);
    return row;
}

void expect_a_queued_tone_heard_whole() {
    recorder rec;
    pa_tone_callback_data *tone = SY_enqueue_tone(SY_sine_wave_generator, 44100, 0.3f, 440, SY_seconds_since_epoch() + 0.1);
    tick_until_empty(SY_get_queue());
    SY_release_tone(tone);
    const recording r = rec.stop();
    const std::vector<burst> bursts = find_bursts(r.left);
    ASSERT_EQ(bursts.size(), 1u);
    expect_whole_tone(r.left, bursts[0], 0.3, 440);
}

void tick_for(double seconds) {
    const double until = SY_seconds_since_epoch() + seconds;
    while (SY_seconds_since_epoch() < until) {
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool shared_output() {
    const char *mode = std::getenv("SYTONE_OUTPUT");
    return mode != nullptr && std::string(mode) == "shared";
}

int open_descriptors() { return count_entries("/proc/self/fd") - 1; }  // less the one reading it

int thread_count() { return count_entries("/proc/self/task"); }

std::size_t heap_in_use() { return mallinfo2().uordblks; }

bool through_pipewire_plugin() {
    const char *server = std::getenv("SYTONE_SOUND_SERVER");
    return server != nullptr && std::string(server) == "pipewire-native";
}

bool process_memory_judged() { return shared_output() || !through_pipewire_plugin(); }

}  // namespace sytone::test
