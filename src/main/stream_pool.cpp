// The pool of tone streams. A stream plays silence until its tone's frame
// is due (the lead), the tone, then silence again (the tail): PulseAudio
// (through ALSA) drops the first milliseconds of a new stream and the last
// tens of milliseconds before it stops. The lead lasts until the buffer in
// which the tone's due frame reaches the output, reckoned afresh at each
// callback from that buffer's time at the output: the estimate grows better
// as the stream settles. docs/ENGINE.md tells the whole road.
#include "stream_pool.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "clock_pair.h"
#include "output.h"
#include "render.h"
#include "relaxed.h"
#include "timing.h"

namespace sytone::detail {
namespace {

using namespace timing;

// A stream's life, as one value both threads see. The host owns the slot in
// `prepared` (its tone has not started) and may take an `idle` one back for
// a tone by a compare-exchange; arming it (`lead`) hands it to the callback,
// which moves it on through `tone` and `tail` to `idle`, and from `idle`,
// unclaimed for timing::reuse_window, to `stopping` by a compare-exchange.
enum class slot_state : int { prepared, lead, tone, tail, idle, stopping };
static_assert(std::atomic<slot_state>::is_always_lock_free && std::atomic<uint64_t>::is_always_lock_free);

bool is_armed(slot_state s) { return s == slot_state::lead || s == slot_state::tone || s == slot_state::tail; }

struct stream_slot {
    output_stream *stream = nullptr;
    uint32_t sample_rate = 0;
    pa_tone_callback_data *record = nullptr;   // the tone it plays or played; null when given up
    double start_time = 0;        // when prepared: the start time the stream waits for
    clock_pair opened;            // the clocks read together at open
    double due_stream_time = 0;   // stream clock: when frame current_sample should sound; set before arming
    late_start when_late = late_start::skip_due_frames;   // set before arming
    std::atomic<slot_state> state{slot_state::prepared};
    // The callback's while armed; reset by the host when it claims the
    // stream.
    uint64_t lead_played = 0;
    uint64_t tail_left = 0;
    // Seconds: how long before the stream could sound it the tone was due,
    // where that skipped all of it; 0 while it is heard.
    double missed_by = 0;
    // Frames of silence since played out: counted by the callback while
    // idle, reset by the host as it claims the stream, which may be while a
    // callback that saw it idle still counts.
    std::atomic<uint64_t> idle_frames{0};
};

// Frames of silence still due before the tone in a buffer that reaches the
// output at output_time; negative when the tone is late by as many frames.
int64_t lead_frames(const stream_slot &slot, double output_time, double rate) {
    const double lead_limit = longest_lead * rate;
    const auto played = static_cast<double>(slot.lead_played);
    if (output_time <= 0) return static_cast<int64_t>(fallback_lead * rate - played);
    const double frames = std::round((slot.due_stream_time - output_time) * rate);
    if (!(frames < lead_limit - played)) return static_cast<int64_t>(lead_limit - played);  // NaN too
    return static_cast<int64_t>(std::max(frames, -lead_limit));
}

void silence(float *out, unsigned long frames) { std::fill(out, out + 2 * frames, 0.0f); }

// output_callback of a tone's stream.
bool padded_callback(float *out, unsigned long frames, double output_time, double, void *user) {
    stream_slot &slot = *static_cast<stream_slot *>(user);
    slot_state state = slot.state.load(std::memory_order_acquire);
    if (!is_armed(state)) {
        silence(out, frames);
        if (state != slot_state::idle) return state != slot_state::stopping;
        const uint64_t idle = slot.idle_frames.fetch_add(frames, std::memory_order_relaxed) + frames;
        if (static_cast<double>(idle) < reuse_window * slot.sample_rate) return true;
        slot_state expected = slot_state::idle;
        return !slot.state.compare_exchange_strong(expected, slot_state::stopping, std::memory_order_acq_rel);
    }
    pa_tone_callback_data &data = *slot.record;
    unsigned long done = 0;

    if (state == slot_state::lead) {
        const int64_t lead = lead_frames(slot, output_time, data.sample_rate);
        if (lead >= static_cast<int64_t>(frames)) {
            silence(out, frames);
            slot.lead_played += frames;
            return true;
        }
        if (lead < 0) {
            slot.missed_by = start_late(data, static_cast<double>(-lead), slot.when_late);
        } else {
            done = static_cast<unsigned long>(lead);
            silence(out, done);
        }
        state = slot_state::tone;
        slot.tail_left = static_cast<uint64_t>(tail_length * data.sample_rate);
    }

    if (state == slot_state::tone) {
        const uint32_t current = load_relaxed(data.current_sample);
        const uint32_t tone_left = current < data.sample_count ? data.sample_count - current : 0;
        const unsigned long tone_frames = std::min<uint64_t>(tone_left, frames - done);
        render(data, out + 2 * done, tone_frames);
        done += tone_frames;
        if (tone_frames == tone_left) state = slot_state::tail;
    }

    silence(out + 2 * done, frames - done);
    if (state == slot_state::tail) {
        slot.tail_left -= std::min<uint64_t>(slot.tail_left, frames - done);
        if (slot.tail_left == 0) state = slot_state::idle;
    }
    slot.state.store(state, std::memory_order_release);
    return true;
}

bool silent_callback(float *out, unsigned long frames, double, double, void *) {
    silence(out, frames);
    return true;
}

// What opening or closing a stream has lately cost the host's thread: a
// maximum that decays over the calls.
struct call_cost {
    double expected = 0;
    void measured(double seconds) { expected = std::max(seconds, expected * call_cost_decay); }
    bool fits_before(double now, double deadline) const { return now + expected + call_margin < deadline; }
};

// The pool: every stream of the library's tones, and the silent stream. A
// sink that no client holds at low latency (an idle desktop's) buffers up
// to two seconds: a stream that joins it gets its first buffers, then none
// for up to two seconds, and a tone due meanwhile is cut or lost. Once one
// stream has run through that, the sink serves the others at their own
// latency; so while tones are coming the pool holds one silent stream on
// it.
class stream_pool final : public output_mode {
public:
    // Up to the silent stream's horizon; streams are prepared within
    // prepare_ahead only.
    double looks_ahead() const override { return sink_wake_ahead; }
    int carry_out(tick_plan &plan, std::vector<tone_event> &events) override;
    bool holds(const pa_tone_callback_data *record) const override;
    void discard(const pa_tone_callback_data *record) override;

private:
    // One call ahead per tick at most, within the plan's budget.
    struct tick_budget {
        bool spent = false;
    };

    static slot_state state_of(const stream_slot *slot) { return slot->state.load(std::memory_order_acquire); }
    double wall_clock() const { return current_output().wall_clock(); }
    std::size_t streams_in_use() const { return slots_.size() + (silent_ != nullptr ? 1 : 0); }

    stream_slot *prepared_for(const pa_tone_callback_data *record) const;
    stream_slot *claim_idle(pa_tone_callback_data *record, double start_time, std::vector<tone_event> &events);
    int open_slot(pa_tone_callback_data *record, stream_slot **opened);
    void close_slot(stream_slot *slot, std::vector<tone_event> &events);
    bool close_one_stopped(std::vector<tone_event> &events);
    void close_silent_stream();
    bool may_open_ahead(double deadline, std::size_t left_free) const;
    int start(due_tone &due, bool &may_open, std::vector<tone_event> &events);
    void hold_silent_stream(bool wanted, double deadline, tick_budget &budget);

    std::vector<stream_slot *> slots_;
    output_stream *silent_ = nullptr;
    bool silent_refused_ = false;   // its open failed; not tried again until no longer wanted
    call_cost open_cost_, close_cost_;
};

stream_slot *stream_pool::prepared_for(const pa_tone_callback_data *record) const {
    for (stream_slot *slot : slots_) {
        if (slot->record == record && state_of(slot) == slot_state::prepared) return slot;
    }
    return nullptr;
}

// An idle stream of the record's sample rate, young enough at the tone's
// start, taken back from the callback for the record; null when there is
// none. Its last tone is over.
stream_slot *stream_pool::claim_idle(pa_tone_callback_data *record, double start_time,
                                     std::vector<tone_event> &events) {
    for (stream_slot *slot : slots_) {
        if (slot->sample_rate != record->sample_rate || start_time - slot->opened.wall >= longest_reuse) continue;
        slot_state expected = slot_state::idle;
        if (!slot->state.compare_exchange_strong(expected, slot_state::prepared, std::memory_order_acq_rel)) continue;
        if (slot->record != nullptr) events.push_back(over_event(slot->record, slot->missed_by));
        slot->record = record;
        slot->lead_played = 0;
        slot->missed_by = 0;
        slot->idle_frames.store(0, std::memory_order_relaxed);
        return slot;
    }
    return nullptr;
}

// Opens and starts a stream playing silence for the record; 0 or the
// output's code.
int stream_pool::open_slot(pa_tone_callback_data *record, stream_slot **opened) {
    output &out = current_output();
    const double began = out.wall_clock();
    auto *slot = new stream_slot;
    slot->record = record;
    slot->sample_rate = record->sample_rate;
    int result = out.open(&slot->stream, record->sample_rate, padded_callback, slot);
    if (result == 0) {
        result = out.start(slot->stream);
        if (result != 0) out.close(slot->stream);
    }
    if (result != 0) {
        delete slot;
        return result;
    }
    slot->opened = read_clocks(out, slot->stream);
    open_cost_.measured(slot->opened.wall - began);
    slots_.push_back(slot);
    *opened = slot;
    return 0;
}

void stream_pool::close_slot(stream_slot *slot, std::vector<tone_event> &events) {
    output &out = current_output();
    const double began = out.wall_clock();
    out.close(slot->stream);
    close_cost_.measured(out.wall_clock() - began);
    if (slot->record != nullptr) {
        const slot_state state = state_of(slot);
        events.push_back(is_armed(state)                  ? tone_event{slot->record, tone_event::lost}
                         : state == slot_state::prepared ? tone_event{slot->record, tone_event::closed}
                                                          : over_event(slot->record, slot->missed_by));
    }
    delete slot;
}

// Closes the first stream that has stopped (unclaimed, or the output
// stopped it), or waits for a tone long overdue; false when there is none.
bool stream_pool::close_one_stopped(std::vector<tone_event> &events) {
    const double now = wall_clock();
    output &out = current_output();
    const auto found = std::find_if(slots_.begin(), slots_.end(), [&](const stream_slot *slot) {
        return out.is_active(slot->stream) != 1 ||
               (state_of(slot) == slot_state::prepared && now - slot->start_time > longest_wait);
    });
    if (found == slots_.end()) return false;
    stream_slot *slot = *found;
    slots_.erase(found);
    close_slot(slot, events);
    return true;
}

void stream_pool::close_silent_stream() {
    if (silent_ == nullptr) return;
    current_output().close(silent_);
    silent_ = nullptr;
}

// Whether a stream may be opened ahead: the open fits before deadline, and
// left_free streams stay free after it.
bool stream_pool::may_open_ahead(double deadline, std::size_t left_free) const {
    return open_cost_.fits_before(wall_clock(), deadline) && streams_in_use() + left_free < max_open_streams;
}

// A due tone plays on the stream prepared for it, an idle one of its rate,
// or a new one. From the clocks' pair read at open, which holds over the
// second a stream is reused for, rather than asking the output for its
// clock from this thread while the callback runs. A tone that may wait
// and needs a new stream waits while may_open is false; a slow open sets it
// false.
int stream_pool::start(due_tone &due, bool &may_open, std::vector<tone_event> &events) {
    pa_tone_callback_data *record = due.record;
    stream_slot *slot = prepared_for(record);
    if (slot == nullptr) slot = claim_idle(record, wall_clock(), events);
    if (slot == nullptr) {
        if (due.may_wait) {
            // A due tone is worth another closing, and the silent stream
            // gives way to it: the tones' streams hold the sink.
            if (streams_in_use() >= max_open_streams) close_one_stopped(events);
            if (streams_in_use() >= max_open_streams) close_silent_stream();
            if (streams_in_use() >= max_open_streams || !may_open) return 0;
        }
        const double began = wall_clock();
        if (const int result = open_slot(record, &slot); result != 0) return result;
        if (wall_clock() - began >= slow_open) may_open = false;
    }
    if (due.frame) store_relaxed(record->current_sample, *due.frame);
    slot->due_stream_time = slot->opened.to_stream(due.due_time) + output_latency();
    slot->when_late = due.when_late;
    slot->state.store(slot_state::lead, std::memory_order_release);
    due.started = true;
    return 0;
}

// Holds one silent stream while wanted. Not worth ending the host for when
// refused: a tone's own stream reports the failure when it opens.
void stream_pool::hold_silent_stream(bool wanted, double deadline, tick_budget &budget) {
    if (!wanted) {
        silent_refused_ = false;
        close_silent_stream();
        return;
    }
    output &out = current_output();
    // Stopped when the sound server went away; another is opened once it
    // is back.
    if (silent_ != nullptr && out.is_active(silent_) != 1) close_silent_stream();
    if (silent_ != nullptr || silent_refused_ || budget.spent || !may_open_ahead(deadline, 0)) return;
    budget.spent = true;
    if (out.has_device()) {
        const double began = out.wall_clock();
        if (out.open(&silent_, out.default_sample_rate(), silent_callback, nullptr) != 0) {
            silent_ = nullptr;
        } else if (out.start(silent_) != 0) {
            close_silent_stream();
        }
        open_cost_.measured(out.wall_clock() - began);
    }
    silent_refused_ = silent_ == nullptr;
}

int stream_pool::carry_out(tick_plan &plan, std::vector<tone_event> &events) {
    // Due tones first: nothing ahead may hold them back.
    bool tone_waits = false, may_open = true;
    for (due_tone &due : plan.due) {
        if (const int result = start(due, may_open, events); result != 0) return result;
        if (!due.started) {
            plan.note_waiting(due.start_time);
            tone_waits = true;
        }
    }
    // A played-out stream is handed to a coming tone of its rate; the
    // earliest coming tone still without a stream is worth an open.
    const coming_tone *wants_stream = nullptr;
    for (const coming_tone &coming : plan.coming) {
        if (coming.start_time - plan.now > prepare_ahead || prepared_for(coming.record) != nullptr) continue;
        if (stream_slot *slot = claim_idle(coming.record, coming.start_time, events)) {
            slot->start_time = coming.start_time;
        } else if (wants_stream == nullptr || coming.start_time < wants_stream->start_time) {
            wants_stream = &coming;
        }
    }

    // One call ahead per tick, so that each tick stays short (what the
    // calls cost: docs/TIMING.md).
    tick_budget budget;
    budget.spent = close_cost_.fits_before(wall_clock(), plan.first_start) && close_one_stopped(events);
    // Opening it must not hold back any other tone's start.
    if (wants_stream != nullptr && !budget.spent) {
        const double other = wants_stream->start_time == plan.first_start ? plan.second_start : plan.first_start;
        // Streams are kept for tones due sooner; where none is (the notes of
        // a chord or a burst, all due at once), every stream may be opened
        // ahead: on PipeWire's own route a stream opened at its tone's start
        // sounds late while many others play (measured in
        // docs/notes/2026-12-25-engine-comment-history.md).
        const std::size_t left_free = other < wants_stream->start_time ? streams_reserved_for_due_tones : 0;
        if (may_open_ahead(other, left_free)) {
            budget.spent = true;
            stream_slot *slot = nullptr;
            if (const int result = open_slot(wants_stream->record, &slot); result != 0) return result;
            slot->start_time = wants_stream->start_time;
        }
    }
    // The silent stream is wanted while a tone is coming; one element's
    // tick that finds none leaves it as it is.
    if (!plan.coming.empty() || plan.whole_queue) {
        hold_silent_stream(!plan.coming.empty() || tone_waits, plan.first_start, budget);
    }
    return 0;
}

void stream_pool::discard(const pa_tone_callback_data *record) {
    stream_slot *slot = prepared_for(record);
    if (slot == nullptr) return;
    // Free for another tone, or stopped and closed later.
    slot->record = nullptr;
    slot->state.store(slot_state::idle, std::memory_order_release);
}

bool stream_pool::holds(const pa_tone_callback_data *record) const {
    return std::any_of(slots_.begin(), slots_.end(), [record](const stream_slot *slot) { return slot->record == record; });
}

}  // namespace

output_mode &per_tone_mode() {
    static stream_pool pool;
    return pool;
}

}  // namespace sytone::detail
