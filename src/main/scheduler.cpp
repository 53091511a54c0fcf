// The engine: the sound queue, enqueueing, and the tick, which surveys the
// queue into one plan (tick_plan.h) for the chosen output mode
// (output_mode.h), hands it over, and retires the elements whose tones the
// mode reports over. Also the wall clock and the exported calls that end
// the process when the output refuses a stream (the C boundary).
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LN_functions.h"
#include "PL_functions.h"
#include "SY_functions.h"
#include "export.h"
#include "output.h"
#include "mode_choice.h"
#include "pointer_set.h"
#include "relaxed.h"
#include "tick_plan.h"
#include "timing.h"
#include "tone_record.h"

extern "C" {
SYTONE_EXPORT SY_queue queue = {0, nullptr};
SYTONE_EXPORT uint8_t player_is_initialized = 0;
}

namespace sytone::detail {
namespace {

// A tone's life, from the queue's side: waiting to start, playing in the
// output mode, over (the mode reported it played out or lost; its
// element retires in the next walk), retired (its element left the queue).
enum class tone_life : uint8_t { waiting, playing, over, retired };

// An enqueued tone: its element and its record in one allocation. The
// element comes first, so its address is the box's.
struct tone_box {
    SY_sound element;
    pa_tone_callback_data record;
    tone_life life = tone_life::waiting;
    bool released = false;   // the caller gave the record back
};

// The boxes this library allocated; hosts may queue elements of their own,
// which are never freed here.
pointer_set boxes;

// The tones that hosts queued in elements of their own, from their start
// until their element retires: true once over.
std::unordered_map<const pa_tone_callback_data *, bool> host_tones_over;

tone_box *box_of_element(const SY_sound *element) {
    if (!boxes.contains(element)) return nullptr;
    return reinterpret_cast<tone_box *>(const_cast<SY_sound *>(element));
}

tone_box *box_of_record(const pa_tone_callback_data *record) {
    const auto address = reinterpret_cast<std::uintptr_t>(record) - offsetof(tone_box, record);
    if (!boxes.contains(reinterpret_cast<const void *>(address))) return nullptr;
    return reinterpret_cast<tone_box *>(address);
}

void free_box(tone_box *box) {
    boxes.erase(box);
    delete box;
}

// True while a mode holds the record.
bool held(const pa_tone_callback_data *record) {
    for (const output_mode *mode : output_modes()) {
        if (mode->holds(record)) return true;
    }
    return false;
}

// A released box goes once its element has left the queue and no mode
// holds its record (the host may have played it again itself).
void free_if_done(tone_box *box) {
    if (box->released && box->life == tone_life::retired && !held(&box->record)) free_box(box);
}

// The end of a process that cannot play: the documented line on standard
// output, and for the person reading the terminal what the output says of
// the code. Only the exported calls end the process.
[[noreturn]] void end_process(int code) {
    std::fprintf(stderr, "sytone: cannot play a tone on the output device: %s\n",
                 current_output().error_text(code));
    std::printf("PortAudio error: %d\n", code);
    std::exit(1);
}

// One walk of the list. queue.sounds must keep naming an element of the
// list when the one it names is removed while others remain, so the walk
// remembers an element it left in the list; the elements it removed are
// retired once the list is done with them.
struct queue_walk {
    bool in_tick = false;
    SY_sound *left_in_list = nullptr;
    bool head_removed = false;          // queue.sounds was removed, others remain
    std::vector<SY_sound *> removed;
};
queue_walk walk;
tick_plan plan;
std::vector<tone_event> events;

void pick_other(void *element, void *context) {
    auto &other = *static_cast<std::pair<SY_sound *, SY_sound *> *>(context);
    if (element != other.first) other.second = static_cast<SY_sound *>(element);
}

// Takes an element out of the queue outside a tick: queue.sounds moves to
// another element when it names this one.
void withdraw(SY_sound *element) {
    std::pair<SY_sound *, SY_sound *> other{element, nullptr};
    if (element == queue.sounds) LN_iterate(queue.sounds, &other, pick_other);
    if (LN_drop(element) == -1) {
        queue.sounds = nullptr;
    } else if (element == queue.sounds) {
        queue.sounds = other.second;
    }
}

// Within a tick, the element the walk left in the list last.
void stays_in_list(SY_sound *element) {
    if (!walk.in_tick) return;
    walk.left_in_list = element;
    if (walk.head_removed) {
        queue.sounds = element;
        walk.head_removed = false;
    }
}

// Removes an element that is over; it retires at the end of the tick (the
// next tick's, when a host steps the element itself).
void remove_element(SY_sound *element) {
    walk.removed.push_back(element);
    if (!walk.in_tick) {
        withdraw(element);
        return;
    }
    if (LN_drop(element) == -1) {
        queue.sounds = nullptr;
    } else if (element == queue.sounds) {
        if (walk.left_in_list != nullptr) {
            queue.sounds = walk.left_in_list;
        } else {
            walk.head_removed = true;   // the next element left in the list takes its place
        }
    }
}

// The removed elements this library allocated retire; their records go
// with them once the caller has released them.
void retire_removed() {
    for (SY_sound *element : walk.removed) {
        if (element->tone_data != nullptr) host_tones_over.erase(element->tone_data);
        tone_box *box = box_of_element(element);
        if (box == nullptr) continue;
        box->life = tone_life::retired;
        free_if_done(box);
    }
    walk.removed.clear();
    walk.left_in_list = nullptr;
    walk.head_removed = false;
}

// The tone of this element: its box's record, or a host's.
bool is_boxed_tone(const SY_sound &element) {
    const tone_box *box = box_of_element(&element);
    return box != nullptr && element.tone_data == &box->record;
}

bool tone_is_over(const SY_sound &element) {
    if (is_boxed_tone(element)) return box_of_element(&element)->life == tone_life::over;
    const auto found = host_tones_over.find(element.tone_data);
    return found != host_tones_over.end() && found->second;
}

bool sound_is_over(pa_callback_data *sound) {
    const float current = load_relaxed(sound->current_sample);
    return current >= static_cast<float>(sound->sample_count);
}

// How far into an element a start at cur_time falls, in its frames: a late
// start skips the frames that should already have sounded.
double start_position(const SY_sound &element, double cur_time) {
    const double time_offset = element.start_time >= 0 ? cur_time - element.start_time : 0;
    return time_offset * element.sample_rate;
}

// The element has started: its sound's position, its tone's life.
void mark_started(SY_sound &element, double cur_time) {
    if (element.sound_data != nullptr) {
        store_relaxed(element.sound_data->current_sample, static_cast<float>(start_position(element, cur_time)));
    }
    if (element.tone_data != nullptr) {
        if (is_boxed_tone(element)) {
            box_of_element(&element)->life = tone_life::playing;
        } else {
            host_tones_over[element.tone_data] = false;
        }
    }
    element.is_started = 1;
}

// When a tone's element starts, its tone handed to its stream:
// timing::handoff_ahead before its first frame is due at the output (at
// the default latency, at its start time).
double handoff_time(const SY_sound &element) {
    if (element.tone_data == nullptr || element.start_time < 0) return element.start_time;
    return element.start_time + (timing::output_latency() - timing::handoff_ahead);
}

// A tone skipped whole: its first frame was due missed_by seconds before
// its tick or its output came to it, past its end.
void say_unheard(const pa_tone_callback_data &tone, double missed_by) {
    std::fprintf(stderr, "sytone: a tone of %g s was due %.1f ms before the output could sound it "
                         "(a late tick, a slow open or a late callback), past its end: it is not heard\n",
                 static_cast<double>(tone.duration), missed_by * 1000);
}

// A waiting element, surveyed at plan.now: started at once when it carries
// no tone, handed to the plan when its tone is due, or left waiting.
void survey_waiting(SY_sound &element) {
    const double cur_time = plan.now;
    pa_tone_callback_data *tone = element.tone_data;
    const double handoff = handoff_time(element);
    if (cur_time >= handoff) {
        if (tone == nullptr) {
            mark_started(element, cur_time);
            return;
        }
        // A tone handed over before its start begins at frame 0 (its stream
        // skips what it is too late for); after, the tick's lateness is
        // skipped, counted from the later of its start and its hand-off.
        const double late_from = std::max(element.start_time, handoff);
        const uint32_t frame =
            frames_from(std::max(0.0, start_position(element, cur_time) - start_position(element, late_from)));
        const double rate = element.sample_rate;
        // The frame chosen is due at start_time + frame / rate.
        const double due_time = element.start_time >= 0 && rate > 0 && std::isfinite(rate)
                                    ? element.start_time + frame / rate
                                    : cur_time;
        // A tone with a start time keeps it; one without (a negative start
        // time) plays whole, from frame 0, however late the output is.
        const late_start when_late = element.start_time >= 0 ? late_start::skip_due_frames : late_start::play_whole;
        if (frame >= tone->sample_count && tone->sample_count > 0) say_unheard(*tone, cur_time - late_from);
        plan.due.push_back({tone, due_time, frame, true, when_late, handoff, &element, false});
        return;
    }
    plan.note_waiting(handoff);
    if (tone == nullptr) return;
    if (handoff - cur_time <= current_output_mode().looks_ahead()) {
        plan.coming.push_back({tone, handoff});
    }
}

// What became of a tone's stream.
void take_event(const tone_event &event) {
    if (event.kind == tone_event::lost) {
        std::fprintf(stderr, "sytone: a tone's output stream stopped before the tone ended "
                             "(the sound server went away?); the tone is retired\n");
    }
    if (event.kind == tone_event::unheard) say_unheard(*event.record, event.missed_by);
    const bool over = event.kind != tone_event::closed;
    tone_box *box = box_of_record(event.record);
    if (box == nullptr) {
        const auto found = host_tones_over.find(event.record);
        if (found != host_tones_over.end() && over) found->second = true;
    } else if (box->life == tone_life::playing && over) {
        box->life = tone_life::over;
    } else {
        free_if_done(box);
    }
}

// The chosen output mode carries the plan out, while the others finish the
// tones they began (the host may switch modes); what they did is taken in.
// 0, or the code of the stream the output refused (the rest of the plan was
// left), for the exported call to end the process with.
[[nodiscard]] int carry_out_plan() {
    static tick_plan rest;
    events.clear();
    output_mode &chosen = current_output_mode();
    int refused = chosen.carry_out(plan, events);
    for (output_mode *other : output_modes()) {
        if (refused != 0) break;
        if (other == &chosen) continue;
        rest.begin(plan.now, true);
        refused = other->carry_out(rest, events);
    }
    for (const due_tone &due : plan.due) {
        if (due.started && due.element != nullptr) mark_started(*due.element, plan.now);
    }
    for (const tone_event &event : events) take_event(event);
    return refused;
}

}  // namespace
}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" {

SYTONE_EXPORT double SY_seconds_since_epoch(void) noexcept {
    timeval now{};
    gettimeofday(&now, nullptr);
    return now.tv_usec / 1000000.0 + now.tv_sec;
}

SYTONE_EXPORT pa_tone_callback_data *SY_enqueue_tone(SY_tone_generator tone_generator, float sample_rate,
                                                     float duration, float value, double start_time) noexcept {
    if (player_is_initialized == 0) {
        PL_init_player();
        player_is_initialized = 1;
    }
    auto *box = new (std::nothrow) tone_box{};
    if (box == nullptr) return nullptr;
    if (!boxes.insert(box)) {
        delete box;
        return nullptr;
    }
    box->record = tone_record(tone_generator, sample_rate, duration, value);

    SY_sound &element = box->element;
    element.tone_data = &box->record;
    element.LN_next = nullptr;
    element.LN_prev = nullptr;
    element.sound_data = nullptr;
    element.is_started = 0;
    element.start_time = start_time;
    element.sample_rate = sample_rate;

    LN_append(queue.sounds, &element);
    queue.sounds = &element;
    return &box->record;
}

// Within SY_tick, one step of the survey. Called by a host outside a tick,
// the element's own tick (not the whole queue's: a mode that finds no tone
// coming leaves its streams as they are); what it removes retires at the
// next SY_tick, once the host's walk is done with it.
SYTONE_EXPORT void iterator(void *operand, void *) noexcept {
    auto *element = static_cast<SY_sound *>(operand);
    if (element == nullptr) return;
    const bool own_tick = !walk.in_tick;
    if (own_tick) plan.begin(current_output().wall_clock(), false);
    if (element->is_started != 0) {
        const bool finished = (element->sound_data != nullptr && sound_is_over(element->sound_data)) ||
                              (element->tone_data != nullptr && tone_is_over(*element));
        if (finished) {
            remove_element(element);
        } else {
            stays_in_list(element);
        }
    } else {
        survey_waiting(*element);
        stays_in_list(element);
    }
    if (!own_tick) return;
    if (const int refused = carry_out_plan(); refused != 0) end_process(refused);
}
SYTONE_OWN_NAME(iterator, own_iterator);

SYTONE_EXPORT void SY_tick(void) noexcept {
    plan.begin(current_output().wall_clock(), true);
    if (queue.sounds == nullptr) {
        queue.is_empty = 1;
    } else {
        queue.is_empty = 0;
        walk.in_tick = true;
        LN_iterate(queue.sounds, nullptr, own_iterator);
        walk.in_tick = false;
    }
    const int refused = carry_out_plan();
    retire_removed();
    if (refused != 0) end_process(refused);
}

SYTONE_EXPORT pa_tone_callback_data *SY_play_tone(pa_tone_callback_data *callback_data) noexcept {
    if (callback_data == nullptr) return nullptr;
    // At once, from current_sample as it is, handed over as a tone is at
    // its hand-off time (so whole, whatever the latency), and whole where
    // the output sounds it later (a slow open); past the server's stream
    // limit too, where the refusal is reported.
    plan.begin(current_output().wall_clock(), false);
    const double due_time = plan.now + (timing::handoff_ahead - timing::output_latency());
    plan.due.push_back(
        {callback_data, due_time, std::nullopt, false, late_start::play_whole, plan.now, nullptr, false});
    if (const int refused = carry_out_plan(); refused != 0) end_process(refused);
    return callback_data;
}

SYTONE_EXPORT SY_queue *SY_get_queue(void) noexcept {
    queue.is_empty = 1;
    return &queue;
}

SYTONE_EXPORT void SY_release_tone(pa_tone_callback_data *callback_data) noexcept {
    if (callback_data == nullptr) return;
    tone_box *box = box_of_record(callback_data);
    if (box == nullptr || box->released) return;   // not one of ours, or given back already
    box->released = true;
    switch (box->life) {
    case tone_life::waiting:
        // Not started yet: the tone is withdrawn.
        withdraw(&box->element);
        for (output_mode *mode : output_modes()) mode->discard(callback_data);
        free_box(box);
        break;
    case tone_life::retired:
        free_if_done(box);   // else once the stream that holds it lets it go
        break;
    case tone_life::playing:
    case tone_life::over:
        break;   // freed when it retires
    }
}

}  // extern "C"
