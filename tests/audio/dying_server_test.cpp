// The sound server dies while tones play, and comes back: the host neither
// hangs nor crashes, the lost tones retire, and a later tone plays whole.
// The server is the one tools/with-sound-server started; the test kills it
// by the pid the script exports and starts it again with the same command
// line (read from /proc), on the same socket.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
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

}  // namespace

TEST(dying_server, lost_tones_retire_and_a_tone_plays_once_the_server_is_back) {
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
    check_once_more_if_missed(expect_a_queued_tone_heard_whole);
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
