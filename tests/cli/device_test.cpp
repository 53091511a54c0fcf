// The output device sy-play's tones go to: a name that matches no device,
// a name chosen, and, on a desktop with both PulseAudio's ALSA plugin and
// PipeWire's, PipeWire's own route taken by itself. Run under
// tools/with-sound-server; the last test needs its pipewire-native server.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "process.h"

using namespace sy_play_test;
using namespace sytone::test;

namespace {

// Application names the sound server shows for the two routes from ALSA.
const std::string pulse_plugin_client = "ALSA plug-in [sy-play]";
const std::string pipewire_plugin_client = "PipeWire ALSA [sy-play]";

std::string command_output(const char *command) {
    std::string text;
    if (FILE *pipe = popen(command, "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// The scheduling class, real-time priority and name of each of the
// process's threads, one a line ("TS - sy-play", "FF 1 threaded-ml", ...),
// as ps shows them, the main thread first.
std::string thread_classes(pid_t pid) {
    return command_output(
        ("ps -Lo cls=,rtprio=,comm= -p " + std::to_string(pid) + " | tr -s ' ' | sed 's/^ //'").c_str());
}

bool has_thread(const std::string &classes, const std::string &line) {
    return ("\n" + classes).find("\n" + line + "\n") != std::string::npos;
}

// The library asks for SCHED_FIFO at priority 1 (PipeWire's client threads
// take 88 of their own) for the callback thread.
bool has_library_realtime_thread(const std::string &classes) { return has_thread(classes, "FF 1 sy-play"); }

// The thread the route's ALSA plugin moves the audio on: PulseAudio's
// plugin's, or PipeWire's.
bool plugin_thread_is(const std::string &classes, const std::string &scheduling) {
    return has_thread(classes, scheduling + " threaded-ml") || has_thread(classes, scheduling + " alsa-pipewire");
}

// Whether this process may give a thread real-time scheduling.
bool realtime_allowed() {
    bool allowed = false;
    std::thread probe([&allowed] {
        sched_param parameters{};
        parameters.sched_priority = 1;
        allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
    });
    probe.join();
    return allowed;
}

struct heard_play {
    finished played;
    std::string streams;   // the server's streams while the note played
    std::string classes;   // the scheduling of sy-play's threads then (thread_classes)
    recording r;
};

bool names_client(const std::string &streams, const std::string &client) {
    return streams.find("application.name = \"" + client + "\"") != std::string::npos;
}

constexpr double note_seconds = 2.0;

// sy-play plays one A5 of two seconds with these options, recorded. The
// server's streams are listed once sy-play's shows among them: opening a
// stream through pipewire-pulse takes up to half a second on a loaded
// machine, more now and then, so one look at a fixed moment misses it.
heard_play play_a5(const std::vector<std::string> &options, const std::vector<std::string> &prefix = {}) {
    heard_play h;
    recorder rec;
    std::vector<std::string> args = options;
    args.insert(args.end(), {"-q", "-t", "30", "A5"});
    child play(args, "", prefix);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(1800);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        h.streams = command_output("pactl list sink-inputs 2>&1");
    } while (!names_client(h.streams, pulse_plugin_client) && !names_client(h.streams, pipewire_plugin_client) &&
             std::chrono::steady_clock::now() < give_up);
    // The callback thread starts once the stream is open; and under the
    // sanitizers, a while after.
    const auto classes_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (;;) {
        h.classes = thread_classes(play.pid());
        if (has_library_realtime_thread(h.classes) || std::chrono::steady_clock::now() >= classes_by) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    h.played = play.wait();
    h.r = rec.stop();
    return h;
}

// The note reached the sink: most of its two seconds, at 440 Hz. Whether
// it is whole is the other tests' business: PipeWire here drops a few
// milliseconds now and then, through either route, and where the first
// open takes longer than sy-play's lead the note's head is skipped.
void expect_a5_heard(const heard_play &h) {
    ASSERT_EQ(h.played.status, 0) << h.played.out << h.played.err;
    const std::vector<burst> heard = find_bursts(h.r.left);
    ASSERT_FALSE(heard.empty());
    const burst all{heard.front().onset, heard.back().end};
    EXPECT_NEAR(all.length() / record_rate, note_seconds, 0.3);
    EXPECT_NEAR(frequency(h.r.left, all.onset, all.end), 440, 440 * 0.03);
}

}  // namespace

TEST(device, a_name_matching_no_device_ends_with_the_open_failure_line_and_says_what_exists) {
    for (const std::vector<std::string> &choice :
         {std::vector<std::string>{"-d", "no such device"}, std::vector<std::string>{"--device=no such device"}}) {
        std::vector<std::string> args = choice;
        args.insert(args.end(), {"-q", "C5"});
        const finished f = run(args);
        EXPECT_EQ(f.status, 1);
        EXPECT_EQ(f.out, "PortAudio error: -9996\n");   // paInvalidDevice
        // One line, though the stream's open ahead of the tone and at its
        // start both failed.
        const std::string why = "SYTONE_DEVICE \"no such device\" names no output device; the output devices: ";
        const std::size_t at = f.err.find(why);
        EXPECT_NE(at, std::string::npos) << f.err;
        EXPECT_EQ(f.err.find(why, at + 1), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("\"default\""), std::string::npos) << f.err;
    }
    // The same from the environment, and in the list.
    setenv("SYTONE_DEVICE", "no such device", 1);
    const finished f = run({"-q", "C5"});
    const finished listed = run({"--list-devices"});
    unsetenv("SYTONE_DEVICE");
    EXPECT_EQ(f.status, 1);
    EXPECT_EQ(f.out, "PortAudio error: -9996\n");
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.out.find("* "), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("no device: SYTONE_DEVICE \"no such device\" names no output device"), std::string::npos)
        << listed.out;
}

TEST(device, a_chosen_name_is_played_on_and_marked_in_the_list) {
    const finished listed = run({"-d", "puls", "--list-devices"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("* pulse  (ALSA"), std::string::npos) << listed.out;
    judge_take([] {
        const heard_play h = play_a5({"-d", "pulse"});
        expect_a5_heard(h);
        EXPECT_TRUE(names_client(h.streams, pulse_plugin_client)) << h.streams;
    });
}

// Where ALSA's default device goes through PulseAudio's plugin to
// pipewire-pulse and PipeWire's plugin is there too, tones take PipeWire's
// own route; naming the default device takes the plugin's route again.
TEST(device, pipewires_own_route_is_taken_where_the_default_reaches_pipewire_through_pulse) {
    const char *both_plugins = std::getenv("SYTONE_ALSA_PULSE_DEFAULT_CONFIG");
    if (both_plugins == nullptr) GTEST_SKIP() << "needs tools/with-sound-server --server pipewire-native";
    const std::string own_config = std::getenv("ALSA_CONFIG_PATH") != nullptr ? std::getenv("ALSA_CONFIG_PATH") : "";
    setenv("ALSA_CONFIG_PATH", both_plugins, 1);
    struct restore {
        const std::string &config;
        ~restore() { setenv("ALSA_CONFIG_PATH", config.c_str(), 1); }
    } restore_config{own_config};
    const finished listed = run({"--list-devices"});
    EXPECT_NE(listed.out.find("* pipewire  (ALSA"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  default  (ALSA, PortAudio's default"), std::string::npos) << listed.out;
    judge_take([] {
        const heard_play own = play_a5({});
        expect_a5_heard(own);
        EXPECT_TRUE(names_client(own.streams, pipewire_plugin_client)) << own.streams;
        EXPECT_FALSE(names_client(own.streams, pulse_plugin_client)) << own.streams;
        const heard_play through_pulse = play_a5({"-d", "default"});
        expect_a5_heard(through_pulse);
        EXPECT_TRUE(names_client(through_pulse.streams, pulse_plugin_client)) << through_pulse.streams;
    });
}

// Where the process may have real-time scheduling, the callback threads of
// its streams and the threads the ALSA plugin starts for them run with it,
// and the thread that opened them keeps its own; where it may not, tones
// play all the same.
TEST(device, audio_threads_run_real_time_where_the_system_allows_it) {
    if (!realtime_allowed()) GTEST_SKIP() << "this process may not use real-time scheduling";
    judge_take([] {
        const heard_play allowed = play_a5({});
        expect_a5_heard(allowed);
        EXPECT_TRUE(has_library_realtime_thread(allowed.classes)) << allowed.classes;
        EXPECT_TRUE(plugin_thread_is(allowed.classes, "FF 1")) << allowed.classes;
        EXPECT_EQ(allowed.classes.rfind("TS - sy-play\n", 0), 0u) << allowed.classes;
        // Without CAP_SYS_NICE (and with no rtprio limit, as here).
        const heard_play refused = play_a5({}, {"setpriv", "--inh-caps=-sys_nice", "--bounding-set=-sys_nice"});
        expect_a5_heard(refused);
        EXPECT_FALSE(has_library_realtime_thread(refused.classes)) << refused.classes;
        EXPECT_TRUE(plugin_thread_is(refused.classes, "TS -")) << refused.classes;
    });
}
