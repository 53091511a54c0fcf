// The sound server dies while tones play, and comes back: the host neither
// hangs nor crashes, the lost tones retire, and a later tone plays whole.
// The server is the one tools/with-sound-server started; the test kills it
// by the pid the script exports and starts it again with the same command
// line (read from /proc), on the same socket.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "SY_functions.h"
#include "fixture.h"

using namespace sytone::test;

namespace {

pid_t server_pid() {
    const char *text = std::getenv("SYTONE_SOUND_SERVER_PID");
    if (text == nullptr) throw std::runtime_error("SYTONE_SOUND_SERVER_PID is not set: run under tools/with-sound-server");
    return static_cast<pid_t>(std::stol(text));
}

std::vector<std::string> command_line_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    for (std::size_t from = 0; from < all.size();) {
        const std::size_t end = all.find('\0', from);
        args.push_back(all.substr(from, end - from));
        from = end == std::string::npos ? all.size() : end + 1;
    }
    if (args.empty()) throw std::runtime_error("cannot read the command line of the sound server " + std::to_string(pid));
    return args;
}

// Gone, or a zombie its parent has yet to reap.
bool has_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state)) return true;
    return state == "Z" || state == "X";
}

bool server_is_ready() {
    return std::system("pactl info 2>/dev/null | grep -q '^Default Sink: capture$'") == 0;
}

// A server started by the test, stopped by its pid when the test ends.
class restarted_server {
public:
    explicit restarted_server(const std::vector<std::string> &args) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);   // never outlives the test
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_is_ready()) {
            if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the restarted sound server did not come up");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~restarted_server() {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    restarted_server(const restarted_server &) = delete;
    restarted_server &operator=(const restarted_server &) = delete;

private:
    pid_t pid_ = -1;
};

// Standard error, from construction to lines(): a pipe whose lines are
// kept, so that a test can tell what the host would have read.
class stderr_capture {
public:
    stderr_capture() {
        int ends[2];
        if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
        std::fflush(stderr);
        own_ = dup(2);
        dup2(ends[1], 2);
        close(ends[1]);
        reader_ = std::thread([this, read_end = ends[0]] {
            char buffer[65536];
            for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) text_.append(buffer, static_cast<std::size_t>(n));
            close(read_end);
        });
    }
    ~stderr_capture() { lines(); }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    // Standard error back as it was; what was written meanwhile, shown
    // again there for the log, by line.
    std::vector<std::string> lines() {
        if (own_ >= 0) {
            std::fflush(stderr);
            dup2(own_, 2);
            close(own_);
            own_ = -1;
            reader_.join();
            const ssize_t shown = write(2, text_.data(), text_.size());
            static_cast<void>(shown);
        }
        std::vector<std::string> found;
        for (std::size_t from = 0; from < text_.size();) {
            const std::size_t end = std::min(text_.find('\n', from), text_.size());
            found.push_back(text_.substr(from, end - from));
            from = end + 1;
        }
        return found;
    }

private:
    int own_ = -1;
    std::thread reader_;
    std::string text_;
};

// Every line the host read is the library's own.
void expect_only_library_lines(const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
        EXPECT_EQ(line.rfind("sytone: ", 0), 0u) << "not the library's line on standard error: " << line;
    }
}

}  // namespace

// Faults of two seconds while tones play, in the mode SYTONE_OUTPUT sets:
// the sound server stopped (SIGSTOP), its sink suspended. The tones
// retire, the host reads the library's own lines only, and no tick waits
// longer than the fault: in the per-tone mode a stream's open waits for a
// stopped server, and a tick makes one such call at most. First of the
// tests, as the others kill the server (and run under a server of their
// own: tests/audio/CMakeLists.txt).
TEST(dying_server, faults_of_two_seconds_retire_tones_and_leave_standard_error_to_the_library) {
    const char *server_name = std::getenv("SYTONE_SOUND_SERVER");
    const bool native = server_name != nullptr && std::string(server_name) == "pipewire-native";
    const char *pid_text = std::getenv(native ? "SYTONE_PIPEWIRE_PID" : "SYTONE_SOUND_SERVER_PID");
    ASSERT_NE(pid_text, nullptr) << "run under tools/with-sound-server";
    const auto server = static_cast<pid_t>(std::stol(pid_text));
    constexpr double fault_seconds = 2.0;
    struct fault {
        const char *name;
        std::function<void(bool)> set;
    };
    const fault faults[] = {
        {"server stopped", [server](bool on) { kill(server, on ? SIGSTOP : SIGCONT); }},
        {"sink suspended",
         [](bool on) {
             const int status = std::system(on ? "pactl suspend-sink capture 1" : "pactl suspend-sink capture 0");
             EXPECT_EQ(status, 0) << "pactl suspend-sink";
         }},
    };
    init_player_once();
    const SY_queue *q = SY_get_queue();
    const char *mode = std::getenv("SYTONE_OUTPUT");
    mode = mode != nullptr ? mode : "per-tone";
    for (const fault &f : faults) {
        SCOPED_TRACE(f.name);
        std::vector<pa_tone_callback_data *> records;
        const double start = SY_seconds_since_epoch() + 0.3;
        for (int i = 0; i < 30; ++i) {
            records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, 0.08f, 440.0f + 20.0f * i,
                                              start + 0.1 * i));
        }
        stderr_capture standard_error;
        // The fault comes and goes on a thread of its own: a tick may
        // wait for the stopped server meanwhile.
        std::atomic<bool> fault_over{false};
        std::thread faulting([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));
            f.set(true);
            std::this_thread::sleep_for(std::chrono::duration<double>(fault_seconds));
            f.set(false);
            fault_over = true;
        });
        double longest_tick = 0, emptied = 0;
        int long_ticks = 0;
        while (SY_seconds_since_epoch() < start + 10) {
            const double before = SY_seconds_since_epoch();
            SY_tick();
            const double after = SY_seconds_since_epoch();
            longest_tick = std::max(longest_tick, after - before);
            long_ticks += after - before > 0.5;   // waited for the server, not for a busy core
            if (fault_over && q->is_empty == 1) {
                emptied = after;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        faulting.join();
        const std::vector<std::string> lines = standard_error.lines();
        std::printf("%s, %s: longest tick %.1f ms, %d over 500 ms; %zu lines on standard error\n", mode, f.name,
                    longest_tick * 1000, long_ticks, lines.size());
        EXPECT_GT(emptied, 0.0) << "the tones did not retire";
        expect_only_library_lines(lines);
        EXPECT_LT(longest_tick, fault_seconds + 0.3);
        EXPECT_LE(long_ticks, 1);
        for (pa_tone_callback_data *record : records) SY_release_tone(record);
    }
}

TEST(dying_server, lost_tones_retire_and_a_tone_plays_once_the_server_is_back) {
    // There the tones go to PipeWire itself, which three processes serve; the
    // server killed and restarted here is one process.
    const char *server_name = std::getenv("SYTONE_SOUND_SERVER");
    if (server_name != nullptr && std::string(server_name) == "pipewire-native") {
        GTEST_SKIP() << "not under with-sound-server's pipewire-native server";
    }
    constexpr double tone_seconds = 2.0;
    const float hz[] = {330, 440, 554.37f};
    const pid_t server = server_pid();
    const std::vector<std::string> server_command = command_line_of(server);
    init_player_once();
    SY_queue *q = SY_get_queue();

    std::vector<pa_tone_callback_data *> records;
    double kill_time = 0;
    {
        recorder rec;
        const double start = SY_seconds_since_epoch() + 0.2;
        for (float f : hz) records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, tone_seconds, f, start));
        tick_for(0.9);
        for (const pa_tone_callback_data *record : records) {
            ASSERT_GT(rendered_frames(*record), 0u) << "the tones play before the server dies";
            ASSERT_LT(rendered_frames(*record), record->sample_count);
        }
        ASSERT_EQ(kill(server, SIGKILL), 0);
        kill_time = SY_seconds_since_epoch();
        while (!has_ended(server)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        // The host keeps ticking; every tone leaves the queue.
        double emptied = 0;
        while (SY_seconds_since_epoch() < kill_time + 5) {
            SY_tick();
            if (SY_get_queue()->is_empty == 1 && q->sounds == nullptr) {
                emptied = SY_seconds_since_epoch();
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GT(emptied, 0.0) << "the lost tones did not retire within 5 s of the server's death";
        EXPECT_LT(emptied - kill_time, 1.0);
        std::printf("queue empty %.1f ms after the kill; rendered %u, %u, %u of %u frames\n",
                    (emptied - kill_time) * 1000, rendered_frames(*records[0]), rendered_frames(*records[1]),
                    rendered_frames(*records[2]), records[0]->sample_count);

        // What reached the sink before the kill: the chord, from about its
        // start until the server died, not the whole two seconds. Onset
        // precision is the timing tests' business; here the bound only ties
        // the sound to the chord (a freshly started server on a loaded
        // machine was heard to put it 0.3 s late).
        const recording r = rec.stop(0);
        const std::vector<burst> bursts = find_bursts(r.left);
        ASSERT_FALSE(bursts.empty());
        const double onset_after_start = r.time_of(bursts[0].onset) - start;
        std::printf("chord heard %.1f ms after its start time\n", onset_after_start * 1000);
        EXPECT_GT(onset_after_start, 0.0);
        EXPECT_LT(onset_after_start, 0.6);
        EXPECT_LT(bursts.back().end / record_rate - bursts[0].onset / record_rate, tone_seconds - 0.5);
    }
    for (pa_tone_callback_data *record : records) SY_release_tone(record);

    // The same server again, on the same socket: a new stream on the
    // default device reaches it.
    restarted_server again(server_command);
    judge_take(expect_a_queued_tone_heard_whole);
}

// PipeWire dies under its own ALSA plugin while tones play: PortAudio's
// callback threads spin on the dead pcms rather than ending the streams
// (and Pa_CloseStream would wait for them forever), so the library gives
// the streams up once their callbacks stop: the tones retire as lost, with
// a line on standard error, and the queue empties.
TEST(dying_server, tones_retire_when_pipewire_dies_under_its_own_alsa_plugin) {
    const char *server_name = std::getenv("SYTONE_SOUND_SERVER");
    const char *pipewire = std::getenv("SYTONE_PIPEWIRE_PID");
    if (server_name == nullptr || std::string(server_name) != "pipewire-native" || pipewire == nullptr) {
        GTEST_SKIP() << "needs tools/with-sound-server's pipewire-native server";
    }
    const auto server = static_cast<pid_t>(std::stol(pipewire));
    init_player_once();
    const SY_queue *q = SY_get_queue();
    std::vector<pa_tone_callback_data *> records;
    for (float f : {330.0f, 440.0f}) {
        records.push_back(SY_enqueue_tone(SY_sine_wave_generator, 44100, 3.0f, f, SY_seconds_since_epoch() + 0.2));
    }
    tick_for(0.8);
    for (const pa_tone_callback_data *record : records) ASSERT_GT(rendered_frames(*record), 0u) << "the tones play";
    // PortAudio's threads spin on the dead pcms from here until the process
    // ends, each turn a failed call that PortAudio would print.
    stderr_capture standard_error;
    ASSERT_EQ(kill(server, SIGKILL), 0);
    const double kill_time = SY_seconds_since_epoch();
    double emptied = 0;
    while (SY_seconds_since_epoch() < kill_time + 5) {
        SY_tick();
        if (q->is_empty == 1 && q->sounds == nullptr) {
            emptied = SY_seconds_since_epoch();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<std::string> lines = standard_error.lines();
    ASSERT_GT(emptied, 0.0) << "the tones did not retire within 5 s of the server's death";
    // A second of silent callbacks, and the ticks that notice it.
    EXPECT_LT(emptied - kill_time, 1.6);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "sytone: an output stream stopped calling back (the sound server went away?); "
                        "PortAudio cannot close it, so it is left open"),
              lines.end());
    expect_only_library_lines(lines);
    for (const pa_tone_callback_data *record : records) EXPECT_LT(rendered_frames(*record), record->sample_count);
    std::printf("queue empty %.1f ms after PipeWire's death\n", (emptied - kill_time) * 1000);
    for (pa_tone_callback_data *record : records) SY_release_tone(record);
}

// A tone that comes due while no server is reachable: Pa_OpenStream fails,
// and the tick (the C boundary, src/main/scheduler.cpp) ends the process
// with "PortAudio error: -9993" from inside SY_tick. The host should survive,
// the tone retire as lost, and the failure be reported. Disabled until the
// library does so: today it ends the test binary.
TEST(dying_server, DISABLED_a_tone_due_while_the_server_is_down_does_not_end_the_host) {
    const pid_t server = server_pid();
    init_player_once();
    if (!has_ended(server)) {
        ASSERT_EQ(kill(server, SIGKILL), 0);
        while (!has_ended(server)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pa_tone_callback_data *tone = SY_enqueue_tone(SY_sine_wave_generator, 44100, 0.3f, 440, -1);
    tick_for(0.5);
    SY_tick();
    EXPECT_EQ(SY_get_queue()->is_empty, 1);
    EXPECT_LT(rendered_frames(*tone), tone->sample_count);
    SY_release_tone(tone);
}
