// What playing costs, in one output mode, through a real sound server
// (run under tools/with-sound-server, whose SYTONE_SOUND_SERVER_PID names
// the server): CPU of the host and the server while N tones sound, the
// tick's duration in a dense schedule, and 256 tones due at once.
//   playback_bench shared|per-tone
// Prints one line per figure, "name<TAB>value", for bench/playback.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LN_functions.h"
#include "SY_functions.h"

namespace {

float quiet_sine(float time, float hz) { return 0.005f * std::sin(2.0f * static_cast<float>(M_PI) * hz * time); }

double now() { return SY_seconds_since_epoch(); }

void tick_once() {
    SY_tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void tick_until_empty() {
    const double give_up = now() + 30;
    SY_queue *q = SY_get_queue();
    do tick_once();
    while (q->is_empty == 0 && now() < give_up);
}

// CPU seconds used so far: this process, and the sound server.
double host_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}
double server_cpu() {
    const char *pid = std::getenv("SYTONE_SOUND_SERVER_PID");
    if (pid == nullptr) return NAN;
    std::ifstream stat(std::string("/proc/") + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: utime is the 12th.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
        if (i == 12) utime = std::stod(field);
        if (i == 13) stime = std::stod(field);
    }
    return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void print(const std::string &name, const char *format, double value) {
    std::printf("%s\t", name.c_str());
    std::printf(format, value);
    std::printf("\n");
    std::fflush(stdout);
}

// N tones of 5 s together; CPU over 3 s of their steady middle, as % of
// one core.
void cpu_while_sounding(int tones) {
    const double start = now() + 0.5;
    std::vector<pa_tone_callback_data *> records;
    for (int i = 0; i < tones; ++i) records.push_back(SY_enqueue_tone(quiet_sine, 44100, 5, 200.0f + 37.0f * i, start));
    while (now() < start + 1.0) tick_once();
    const double wall0 = now(), host0 = host_cpu(), server0 = server_cpu();
    while (now() < start + 4.0) tick_once();
    const double wall = now() - wall0;
    const double host = (host_cpu() - host0) / wall * 100, server = (server_cpu() - server0) / wall * 100;
    const std::string n = std::to_string(tones);
    print("cpu " + n + " host", "%.1f", host);
    print("cpu " + n + " server", "%.1f", server);
    print("cpu " + n + " total", "%.1f", host + server);
    tick_until_empty();
    for (pa_tone_callback_data *r : records) SY_release_tone(r);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(std::min<double>(v.size() - 1, std::ceil(q * v.size()) - 1))];
}

// 500 tones of 60 ms, 7.5 ms apart, every SY_tick timed.
void dense_schedule_ticks() {
    const double start = now() + 1.0;
    std::vector<pa_tone_callback_data *> records;
    for (int i = 0; i < 500; ++i) records.push_back(SY_enqueue_tone(quiet_sine, 44100, 0.06f, 440, start + 0.0075 * i));
    std::vector<double> ticks;
    SY_queue *q = SY_get_queue();
    const double give_up = now() + 30;
    do {
        const auto t0 = std::chrono::steady_clock::now();
        SY_tick();
        ticks.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (q->is_empty == 0 && now() < give_up);
    print("dense ticks p50 ms", "%.3f", quantile(ticks, 0.5) * 1000);
    print("dense ticks p99 ms", "%.3f", quantile(ticks, 0.99) * 1000);
    print("dense ticks max ms", "%.2f", quantile(ticks, 1.0) * 1000);
    for (pa_tone_callback_data *r : records) SY_release_tone(r);
}

void count_waiting(void *element, void *count) {
    if (static_cast<SY_sound *>(element)->is_started == 0) ++*static_cast<int *>(count);
}

int waiting_elements() {
    int count = 0;
    if (queue.sounds != nullptr) LN_iterate(queue.sounds, &count, count_waiting);
    return count;
}

// 256 tones of 0.5 s due at once: how many the tick at their start time
// started, when the last started, and whether the queue emptied.
void burst_of_256() {
    const double start = now() + 1.0;
    std::vector<pa_tone_callback_data *> records;
    for (int i = 0; i < 256; ++i) records.push_back(SY_enqueue_tone(quiet_sine, 44100, 0.5f, 200.0f + 31.0f * i, start));
    int started_in_first_tick = -1;
    double last_start = 0;
    SY_queue *q = SY_get_queue();
    const double give_up = now() + 30;
    do {
        SY_tick();
        const int started = 256 - waiting_elements();
        if (now() >= start && started_in_first_tick < 0 && started > 0) started_in_first_tick = started;
        if (started < 256) last_start = now() - start;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (q->is_empty == 0 && now() < give_up);
    print("burst 256 started at once", "%.0f", started_in_first_tick);
    print("burst 256 last start ms", "%.0f", std::max(0.0, last_start) * 1000);
    print("burst 256 queue emptied", "%.0f", q->is_empty == 1 ? 1.0 : 0.0);
    for (pa_tone_callback_data *r : records) SY_release_tone(r);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2 || SY_set_output_mode(argv[1]) != 0) {
        std::fprintf(stderr, "usage: playback_bench shared|per-tone (under tools/with-sound-server)\n");
        return 2;
    }
    // The first stream of a process sets up the server's client: not counted.
    pa_tone_callback_data *warm = SY_enqueue_tone(quiet_sine, 44100, 0.1f, 440, -1);
    tick_until_empty();
    SY_release_tone(warm);
    for (int tones : {1, 8, 24, 64}) cpu_while_sounding(tones);
    dense_schedule_ticks();
    burst_of_256();
    return 0;
}
