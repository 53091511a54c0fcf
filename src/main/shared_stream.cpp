// The shared output mode's streams, over the output (output.h).
#include "shared_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

#include "clock_pair.h"
#include "mixer.h"
#include "output.h"
#include "relaxed.h"
#include "timing.h"

namespace sytone::detail {
namespace {

struct shared_stream {
    output_stream *stream = nullptr;
    std::unique_ptr<mixer> mix;
    // Read at open and in each tick that mixes tones; not in every tick:
    // asking the output for its clock may wait on the audio thread's lock.
    clock_pair clocks;
    double wanted_until = 0;   // wall clock: a tone wanted it until then
    double linger = timing::shared_linger;   // how long it stays open after that
    bool wanted = false;       // by this plan's coming tones
    bool refused = false;      // an open for coming tones failed; not retried while they come
};

// A tone in a mixer, until its last frame has reached the output.
struct flight {
    shared_stream *stream;
    bool retired = false;
    double heard_at = 0;   // wall clock, once retired
    double missed_by = 0;  // once retired: retired_tone's
};

// The stream may still play as the process exits, its callback reading its
// mixer: it is never destroyed, at exit either.
shared_stream &the_stream = *new shared_stream;
std::unordered_map<const pa_tone_callback_data *, flight> flights;

// The rates a tone may have: those a stream opens at in the per-tone mode
// (README), so that either mode refuses the same tones.
constexpr uint32_t lowest_rate = 1000, highest_rate = 384000;
constexpr int invalid_sample_rate = -9997;   // paInvalidSampleRate

bool mix_callback(float *out, unsigned long frames, double output_time, double callback_time, void *user) {
    static_cast<mixer *>(user)->mix(out, frames, output_time, callback_time);
    return true;
}

// At the device's own rate, so that the server resamples nothing; tones at
// other rates are resampled by the mixer.
int open_stream(shared_stream &s) {
    output &out = current_output();
    output_stream *stream = nullptr;
    // With no device the output's open refuses, saying why (a name that
    // fits no device is told apart from no device at all).
    if (!out.has_device()) return out.open(&stream, 0, mix_callback, nullptr);
    const double rate = std::round(out.default_sample_rate());
    auto mix = std::make_unique<mixer>(rate);
    const double began = out.wall_clock();
    int result = out.open(&stream, rate, mix_callback, mix.get());
    if (result != 0) return result;
    result = out.start(stream);
    if (result != 0) {
        out.close(stream);
        return result;
    }
    s.stream = stream;
    s.mix = std::move(mix);
    s.clocks = read_clocks(out, stream);
    s.linger = std::clamp((s.clocks.wall - began) * timing::shared_linger_per_open, timing::shared_linger,
                          timing::shared_linger_longest);
    return 0;
}

void close_stream(shared_stream &s) {
    current_output().close(s.stream);
    s.stream = nullptr;
    s.mix.reset();
}

// Takes back what the stream's mixer has mixed out.
void take_retired(shared_stream &s) {
    for (retired_tone tone; s.mix->take_retired(tone);) {
        flight &f = flights.at(tone.record);
        f.retired = true;
        f.missed_by = tone.missed_by;
        f.heard_at = std::isnan(tone.heard_by) ? s.clocks.wall + timing::default_output_latency
                                               : s.clocks.to_wall(tone.heard_by);
    }
}

// The server stopped the stream: tones still being mixed are lost, those
// mixed out are over.
void lose_stream(shared_stream &s, std::vector<tone_event> &events) {
    take_retired(s);
    for (auto it = flights.begin(); it != flights.end();) {
        if (it->second.stream != &s) {
            ++it;
            continue;
        }
        events.push_back(it->second.retired ? over_event(it->first, it->second.missed_by)
                                            : tone_event{it->first, tone_event::lost});
        it = flights.erase(it);
    }
    close_stream(s);
}

void collect(double now, std::vector<tone_event> &events) {
    shared_stream &s = the_stream;
    if (s.stream != nullptr) {
        if (current_output().is_active(s.stream) != 1) {
            lose_stream(s, events);
        } else {
            take_retired(s);
        }
    }
    for (auto it = flights.begin(); it != flights.end();) {
        if (it->second.retired && now >= it->second.heard_at) {
            events.push_back(over_event(it->first, it->second.missed_by));
            it = flights.erase(it);
        } else {
            ++it;
        }
    }
}

// Mixes a due tone, unless it must wait for room; 0 or the output's code.
int mix_due(due_tone &due, double now) {
    const uint32_t rate = due.record->sample_rate;
    if (rate < lowest_rate || rate > highest_rate) return invalid_sample_rate;
    shared_stream &s = the_stream;
    if (s.stream == nullptr) {
        if (const int result = open_stream(s); result != 0) return result;
    } else if (s.clocks.wall < now) {
        s.clocks = read_clocks(current_output(), s.stream);   // once in this tick
    }
    if (due.frame) store_relaxed(due.record->current_sample, *due.frame);
    // Frame current_sample reaches the output the latency after it is due,
    // on the stream's clock.
    switch (s.mix->arm(due.record, s.clocks.to_stream(due.due_time) + timing::output_latency(), due.when_late)) {
    case mixer::arm_result::armed:
        break;
    case mixer::arm_result::full:
        if (!due.may_wait) {
            std::fprintf(stderr, "sytone: %zu tones are being mixed already; a tone is not played\n",
                         s.mix->in_flight());
        }
        return 0;
    case mixer::arm_result::too_many_rates:
        if (!due.may_wait) {
            std::fprintf(stderr,
                         "sytone: tones at %zu other sample rates are being mixed already; a tone at %u Hz is "
                         "not played\n",
                         mixer::max_rates, rate);
        }
        return 0;
    }
    flights[due.record] = flight{&s};
    due.started = true;
    return 0;
}

class shared_streams final : public output_mode {
public:
    // A coming tone's stream is opened early enough to wake an idle sink
    // before the tone.
    double looks_ahead() const override { return timing::sink_wake_ahead; }
    int carry_out(tick_plan &plan, std::vector<tone_event> &events) override;
    bool holds(const pa_tone_callback_data *record) const override {
        return !flights.empty() && flights.contains(record);
    }
    // Nothing is prepared for a single tone.
    void discard(const pa_tone_callback_data *) override {}
};

int shared_streams::carry_out(tick_plan &plan, std::vector<tone_event> &events) {
    shared_stream &s = the_stream;
    if (s.stream == nullptr && plan.due.empty() && plan.coming.empty()) return 0;
    collect(plan.now, events);
    int result = 0;
    for (due_tone &due : plan.due) {
        if (due.record == nullptr) continue;
        if ((result = mix_due(due, plan.now)) != 0) break;
    }
    if (s.mix != nullptr) s.mix->publish();
    if (result != 0) return result;
    s.wanted = !plan.coming.empty();
    const bool holds_tones = s.mix != nullptr && s.mix->in_flight() > 0;
    if (s.wanted || holds_tones) s.wanted_until = plan.now + s.linger;
    if (!s.wanted) s.refused = false;
    if (s.stream == nullptr && s.wanted && !s.refused) s.refused = open_stream(s) != 0;
    if (s.stream != nullptr && plan.now > s.wanted_until) close_stream(s);
    return 0;
}

}  // namespace

output_mode &shared_mode() {
    static shared_streams mode;
    return mode;
}

}  // namespace sytone::detail
