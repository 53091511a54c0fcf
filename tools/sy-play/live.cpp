#include "live.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "PL_functions.h"

namespace sy_play {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

// Time for the first stream to open before its tone is due.
constexpr double start_lead = 0.1;

void on_stop_signal(int signal) { stop_signal = signal; }

struct held_tone {
    pa_tone_callback_data *record;
    double start_time;
};

// The records' current_sample is shared with the audio threads.
uint32_t load_current(pa_tone_callback_data *record) {
    return std::atomic_ref<uint32_t>(record->current_sample).load(std::memory_order_relaxed);
}

// A playing tone skips to the start of its fade-out, so it ends within the
// fade instead of playing out. The callback may write back the position it
// read before this store; repeating the jump after every tick wins.
void cut_short(pa_tone_callback_data *record, unsigned rate) {
    const double fade = std::fmax(tone_fade_out_duration, 0.0f) * rate;
    const uint32_t count = record->sample_count;
    const uint32_t target = fade >= count ? 0 : count - static_cast<uint32_t>(fade);
    if (load_current(record) < target) {
        std::atomic_ref<uint32_t>(record->current_sample).store(target, std::memory_order_relaxed);
    }
}

class progress_line {
public:
    progress_line(const std::vector<timed_event> &timed, double start_time)
        : timed_(timed), start_time_(start_time), total_(total_seconds(timed)) {}

    void update(double now) {
        const double elapsed = now - start_time_;
        std::string line;
        char head[64];
        if (elapsed < 0) {
            std::snprintf(head, sizeof head, "starting in %.1f s", -elapsed);
            line = head;
        } else {
            std::snprintf(head, sizeof head, "%5.1f / %.1f s  ", std::fmin(elapsed, total_), total_);
            line = head + current_note(elapsed);
        }
        if (line == shown_) return;
        shown_ = line;
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }

    void finish() {
        if (!shown_.empty()) std::fputc('\n', stderr);
    }

private:
    std::string current_note(double elapsed) {
        while (next_ < timed_.size() && timed_[next_].start <= elapsed) ++next_;
        return next_ == 0 ? "" : timed_[next_ - 1].source->text;
    }

    const std::vector<timed_event> &timed_;
    double start_time_;
    double total_;
    std::size_t next_ = 0;
    std::string shown_;
};

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;   // a second signal ends the process at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int play(const std::vector<timed_event> &timed, const live_settings &settings) {
    // Initialised here rather than by the first enqueue, so that its cost
    // does not eat into the first tone's lead.
    if (const int error = PL_init_player(); error != 0) {
        std::printf("PortAudio error: %d\n", error);
        std::fflush(stdout);
        return 1;
    }
    player_is_initialized = 1;

    const double start_time = settings.start_time >= 0 ? settings.start_time : SY_seconds_since_epoch() + start_lead;
    if (start_time < SY_seconds_since_epoch()) {
        std::fprintf(stderr, "sy-play: the start time has passed; what was due before now is skipped\n");
    }
    std::vector<held_tone> held;
    for (const timed_event &t : timed) {
        for (const double hz : t.source->frequencies) {
            const double at = start_time + t.start;
            pa_tone_callback_data *record = SY_enqueue_tone(settings.wave, static_cast<float>(settings.rate),
                                                            t.duration, static_cast<float>(hz), at);
            if (record == nullptr) {
                std::fprintf(stderr, "sy-play: out of memory queueing token \"%s\"\n", t.source->text.c_str());
                for (const held_tone &h : held) SY_release_tone(h.record);
                return 1;
            }
            held.push_back({record, at});
        }
    }

    progress_line progress(timed, start_time);
    SY_queue *const queue_state = SY_get_queue();
    double last_tick_end = 0;
    bool stopping = false;
    for (;;) {
        if (stop_signal != 0 && !stopping) {
            stopping = true;
            // No tick has seen a tone due after the last one ended: those have
            // not started, and releasing them withdraws them.
            std::erase_if(held, [&](const held_tone &h) {
                if (h.start_time <= last_tick_end) return false;
                SY_release_tone(h.record);
                return true;
            });
        }
        SY_tick();
        last_tick_end = SY_seconds_since_epoch();
        if (stopping) {
            for (const held_tone &h : held) cut_short(h.record, settings.rate);
        }
        // A score that ends in a rest lasts until the rest is over.
        const bool score_over = stopping || last_tick_end >= start_time + total_seconds(timed);
        if (queue_state->is_empty == 1 && score_over) break;
        if (settings.progress) progress.update(last_tick_end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (settings.progress) progress.finish();
    for (const held_tone &h : held) SY_release_tone(h.record);
    return stopping ? 128 + stop_signal : 0;
}

}  // namespace sy_play
