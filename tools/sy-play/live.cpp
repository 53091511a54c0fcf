#include "live.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "PL_functions.h"
#include "waves.h"

namespace sy_play {

volatile std::sig_atomic_t stop_signal = 0;

namespace {

// Time for the first stream to open before its tone is due.
constexpr double start_lead = 0.1;
// The output is started this long before an --at time, and counts as
// running once it has taken this much of a silent tone; a fresh sound
// server drops the start of the first stream it runs (0.7 s of 2 s: see
// docs/notes/2026-12-25-first-note.md).
constexpr double warm_up_lead = 1.5;
constexpr double warm_up_settled = 0.2;
constexpr double warm_up_limit = 5.0;

float silence(float, float) { return 0; }

// Starts the output with a silent tone and waits until it has taken
// warm_up_settled seconds of it (until the deadline at most): then the
// first note of the score meets a running output. The tone has no start
// time to keep (a negative one): it plays whole however late the output
// takes it, so its frame count is what the output has taken, and an idle
// sink that holds the first buffers back loses none of it. The tone is
// short, so that a stop does not wait for it. False when stopped meanwhile.
bool warm_up(unsigned rate, double deadline) {
    pa_tone_callback_data *tone =
        SY_enqueue_tone(silence, static_cast<float>(rate), static_cast<float>(2 * warm_up_settled), 0, -1);
    if (tone == nullptr) return true;
    const double give_up = std::min(deadline, SY_seconds_since_epoch() + warm_up_limit);
    const auto settled = static_cast<uint32_t>(warm_up_settled * rate);
    while (stop_signal == 0 && SY_seconds_since_epoch() < give_up &&
           std::atomic_ref<uint32_t>(tone->current_sample).load(std::memory_order_relaxed) < settled) {
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    SY_release_tone(tone);   // silent to its end
    return stop_signal == 0;
}

// Waits until the time, ticking and showing the wait; false when stopped
// meanwhile.
template <typename Show>
bool wait_until(double time, Show &&show) {
    for (double now; stop_signal == 0 && (now = SY_seconds_since_epoch()) < time;) {
        show(now);
        SY_tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return stop_signal == 0;
}

// A start further off than this is said, so that a wait is never silent.
constexpr double said_start = 1.0;

void on_stop_signal(int signal) { stop_signal = signal; }

// "2.5 s", "3 h 12 min".
std::string duration_text(double seconds) {
    char text[48];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    } else if (seconds < 3600) {
        std::snprintf(text, sizeof text, "%d min %d s", static_cast<int>(seconds / 60), static_cast<int>(seconds) % 60);
    } else {
        std::snprintf(text, sizeof text, "%d h %d min", static_cast<int>(seconds / 3600),
                      static_cast<int>(seconds / 60) % 60);
    }
    return text;
}

// The local date and time to the tenth of a second, with its zone.
std::string clock_time_text(double time) {
    const auto whole = static_cast<std::time_t>(std::floor(time));
    std::tm local{};
    localtime_r(&whole, &local);
    char date[32], zone[16];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%Z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%d %s", date, static_cast<int>((time - std::floor(time)) * 10), zone);
    return text;
}

struct held_tone {
    pa_tone_callback_data *record;
    double start_time;
    uint32_t fade_from = 0;   // where the stop moved it; 0: not moved
};

// The records' current_sample is shared with the audio threads.
std::atomic_ref<uint32_t> current_of(pa_tone_callback_data *record) {
    return std::atomic_ref<uint32_t>(record->current_sample);
}

// The envelope the library gives a frame (its fade-in times its fade-out).
double envelope(const pa_tone_callback_data &r, double frame) {
    const double t = frame / r.sample_rate;
    const auto factor = [](double q) {
        q = std::fmax(std::fmin(q, 1.0), 0.0);
        return q * q;
    };
    const double fade_in = tone_fade_in_duration, fade_out = tone_fade_out_duration;
    const double in = fade_in > 0 ? factor(static_cast<float>(t / fade_in)) : 1.0;
    const double out = fade_out > 0 ? factor(static_cast<float>((r.duration - t) / fade_out)) : (t <= r.duration ? 1.0 : 0.0);
    return in * out;
}

// Moves a playing tone into its fade-out at the point whose envelope
// matches where it is now, so that it ends within the fade instead of
// playing out. The move is a whole number of the tone's periods (to the
// nearest frame), which keeps the wave's phase: no step in the output.
// The audio thread may write back the position it read before the move;
// the move is then made again, from there, after the next tick.
void fade_out_now(held_tone &h) {
    pa_tone_callback_data &r = *h.record;
    const uint32_t current = current_of(&r).load(std::memory_order_relaxed);
    if (current >= r.sample_count || (h.fade_from != 0 && current >= h.fade_from)) return;
    const double level = envelope(r, current);
    const double fade_out = tone_fade_out_duration;
    const double target = fade_out > 0 ? r.sample_rate * (r.duration - std::sqrt(level) * fade_out) : r.sample_count;
    const double period = r.value > 0 ? r.sample_rate / r.value : 1;
    if (target <= current) return;   // fading already, as fast
    const double whole = std::floor((target - current) / period);
    uint32_t best = current;
    double best_error = 2;
    for (const double k : {whole, whole + 1}) {
        const double to = std::fmin(current + std::round(k * period), static_cast<double>(r.sample_count));
        const double error = std::fabs(envelope(r, to) - level);
        if (error < best_error) {
            best_error = error;
            best = static_cast<uint32_t>(to);
        }
    }
    if (best <= current) return;   // its own fade is less than a period away
    uint32_t expected = current;
    if (current_of(&r).compare_exchange_strong(expected, best, std::memory_order_relaxed)) h.fade_from = best;
}

class progress_line {
public:
    progress_line(double start_time, double total) : start_time_(start_time), total_(total) {}

    void queued(double start, std::string notes) { ahead_.push_back({start, std::move(notes)}); }

    void update(double now) {
        const double elapsed = now - start_time_;
        while (!ahead_.empty() && ahead_.front().start <= elapsed) {
            current_ = std::move(ahead_.front().notes);
            ahead_.pop_front();
        }
        std::string line;
        char head[64];
        if (elapsed < 0) {
            std::snprintf(head, sizeof head, "starting in %.1f s", -elapsed);
            line = head;
        } else {
            std::snprintf(head, sizeof head, "%5.1f / %.1f s  ", std::fmin(elapsed, total_), total_);
            line = head + current_;
        }
        if (line == shown_) return;
        shown_ = line;
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
    }

    void finish() {
        if (!shown_.empty()) std::fputc('\n', stderr);
    }

private:
    struct queued_token {
        double start;
        std::string notes;
    };
    double start_time_;
    double total_;
    std::deque<queued_token> ahead_;
    std::string current_;
    std::string shown_;
};

}  // namespace

void install_stop_handlers() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;   // a second signal ends the process at once
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

int play(const score &s, const live_settings &settings) {
    const double total = s.seconds;
    if (settings.start_time >= 0) {
        const double now = SY_seconds_since_epoch();
        if (settings.start_time + total <= now) {
            std::fprintf(stderr, "sy-play: the start time passed %s ago, and the score ended %s ago; nothing played\n",
                         duration_text(now - settings.start_time).c_str(),
                         duration_text(now - settings.start_time - total).c_str());
            return 1;
        }
        if (settings.say_start && settings.start_time - now > said_start) {
            std::fprintf(stderr, "sy-play: starting at %s, in %s\n", clock_time_text(settings.start_time).c_str(),
                         duration_text(settings.start_time - now).c_str());
        }
    }
    // Initialised here rather than by the first enqueue, so that its cost
    // does not eat into the first tone's lead.
    if (const int error = PL_init_player(); error != 0) {
        std::printf("PortAudio error: %d\n", error);
        std::fflush(stdout);
        return 1;
    }
    player_is_initialized = 1;

    const pitch_table pitches(settings.pitch);
    // The output runs before the first note is placed (without a start
    // time) or well before the start time.
    progress_line waiting(settings.start_time, total);
    const auto show_wait = [&](double now) {
        if (settings.progress) waiting.update(now);
    };
    const double deadline = settings.start_time >= 0 ? settings.start_time - start_lead : HUGE_VAL;
    if ((settings.start_time >= 0 && !wait_until(settings.start_time - warm_up_lead, show_wait)) ||
        !warm_up(settings.pitch.rate, deadline)) {
        waiting.finish();
        return 128 + stop_signal;
    }
    const double start_time = settings.start_time >= 0 ? settings.start_time : SY_seconds_since_epoch() + start_lead;
    if (start_time < SY_seconds_since_epoch()) {
        std::fprintf(stderr, "sy-play: the start time has passed; what was due before now is skipped\n");
    }

    auto next = s.notes.begin();
    std::vector<held_tone> held;
    const auto release_all = [&] {
        for (const held_tone &h : held) SY_release_tone(h.record);
        held.clear();
    };
    progress_line progress(start_time, total);
    SY_queue *const queue_state = SY_get_queue();
    double last_tick_end = 0;
    bool stopping = false;
    std::string onset;   // the notes of one start, for the progress line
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
        for (const double horizon = SY_seconds_since_epoch() + feed_ahead;
             !stopping && next != s.notes.end() && start_time + next->start < horizon; ++next) {
            const double at = start_time + next->start;
            pa_tone_callback_data *record =
                SY_enqueue_tone(generator_for(next->wave, next->velocity), static_cast<float>(settings.pitch.rate),
                                next->seconds, static_cast<float>(pitches.hz(next->semitones)), at);
            if (record == nullptr) {
                std::fprintf(stderr, "sy-play: out of memory queueing the note at %.3f s\n", next->start);
                release_all();
                return 1;
            }
            held.push_back({record, at});
            if (settings.progress) {
                onset += (onset.empty() ? "" : "+") + pitch_name(next->semitones, settings.pitch.spn);
                if (std::next(next) == s.notes.end() || std::next(next)->start != next->start) {
                    progress.queued(next->start, std::move(onset));
                    onset.clear();
                }
            }
        }
        SY_tick();
        last_tick_end = SY_seconds_since_epoch();
        if (stopping) {
            for (held_tone &h : held) fade_out_now(h);
        }
        // A finished tone's record goes back to the library, which frees it
        // once its stream is closed.
        std::erase_if(held, [](const held_tone &h) {
            if (current_of(h.record).load(std::memory_order_relaxed) < h.record->sample_count) return false;
            SY_release_tone(h.record);
            return true;
        });
        // A score that ends in a rest lasts until the rest is over.
        const bool score_over = stopping || (next == s.notes.end() && last_tick_end >= start_time + total);
        if (queue_state->is_empty == 1 && score_over) break;
        if (settings.progress) progress.update(last_tick_end);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (settings.progress) progress.finish();
    release_all();
    return stopping ? 128 + stop_signal : 0;
}

}  // namespace sy_play
