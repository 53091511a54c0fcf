// The sound queue: enqueueing, the tick that starts and retires sounds, and
// the wall clock.
#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "LN_functions.h"
#include "PL_functions.h"
#include "SY_functions.h"
#include "export.h"
#include "output.h"
#include "output_mode.h"
#include "pointer_set.h"
#include "shared.h"
#include "shared_stream.h"
#include "tone_stream.h"

extern "C" {
SYTONE_EXPORT SY_queue queue = {0, nullptr};
SYTONE_EXPORT uint8_t player_is_initialized = 0;
}

namespace sytone::detail {
namespace {

// An enqueued tone: its element and its record in one allocation. The
// element comes first, so its address is the box's.
struct tone_box {
    SY_sound element;
    pa_tone_callback_data record;
    bool retired = false;    // the element has left the queue
    bool released = false;   // the caller has given the record back
};

// The boxes this library allocated; hosts may queue elements of their own,
// which are never freed here.
pointer_set boxes;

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

// Float-to-count conversion: truncation toward zero to a signed 64-bit
// value, of which the low 32 bits are kept. NaN gives 0 and values beyond
// the 64-bit range saturate, where the bare conversion is undefined.
uint32_t truncate_to_count(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return 0;
    if (value >= limit) return static_cast<uint32_t>(std::numeric_limits<int64_t>::max());
    if (value < -limit) return static_cast<uint32_t>(std::numeric_limits<int64_t>::min());
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// One tick's walk of the list. queue.sounds must keep naming an element of
// the list when the one it names is removed while others remain, so the
// walk remembers an element it has kept.
struct tick_pass {
    // The clock as the tick began: every element found due in one tick is
    // late by the same amount, however long opening the streams before it
    // took, so tones due together start together.
    double now = 0;
    bool active = false;
    bool tone_coming = false;           // a tone waits to start within sink_wake_ahead
    // The two earliest start times of the elements left waiting, and the
    // tone that starts first among those that want a stream opened ahead.
    double soonest = 0, second = 0;
    pa_tone_callback_data *wants_stream = nullptr;
    double wants_stream_at = 0;
    void note_waiting(double start_time) {
        if (start_time < soonest) {
            second = soonest;
            soonest = start_time;
        } else if (start_time < second) {
            second = start_time;
        }
    }
    SY_sound *kept = nullptr;           // an element visited and left in the list
    bool head_removed = false;          // queue.sounds was removed, others remain
    std::vector<SY_sound *> removed;    // freed once the list is done with them
};
tick_pass pass;
// The earliest start time of an element left waiting by the last tick, or
// enqueued since: the tick's first close must not hold a start back.
double next_start = std::numeric_limits<double>::infinity();

void keep(SY_sound *element) {
    pass.kept = element;
    if (pass.head_removed) {
        queue.sounds = element;
        pass.head_removed = false;
    }
}

void remove_element(SY_sound *element) {
    if (LN_drop(element) == -1) {
        queue.sounds = nullptr;
    } else if (element == queue.sounds) {
        if (pass.kept != nullptr) {
            queue.sounds = pass.kept;
        } else {
            pass.head_removed = true;   // the next element kept takes its place
        }
    }
    pass.removed.push_back(element);
}

// Frees the removed elements this library allocated; their records go
// with them once the caller has released them.
void free_removed() {
    for (SY_sound *element : pass.removed) {
        tone_box *box = box_of_element(element);
        if (box == nullptr) continue;
        box->retired = true;
        if (box->released) free_box(box);
    }
    pass.removed.clear();
}

// Released records of retired tones whose record a stream still plays (the
// host played it again itself); freed once that stream has closed.
std::vector<tone_box *> awaiting_close;

// True while a stream of either mode plays the record.
bool is_playing(const pa_tone_callback_data *record) { return has_open_stream(record) || is_mixing(record); }

void free_released_after_close() {
    std::erase_if(awaiting_close, [](tone_box *box) {
        if (is_playing(&box->record)) return false;
        free_box(box);
        return true;
    });
}

void pick_other(void *element, void *context) {
    auto &other = *static_cast<std::pair<SY_sound *, SY_sound *> *>(context);
    if (element != other.first) other.second = static_cast<SY_sound *>(element);
}

// Takes a waiting element out of the queue outside a tick.
void withdraw(SY_sound *element) {
    std::pair<SY_sound *, SY_sound *> other{element, nullptr};
    if (element == queue.sounds) LN_iterate(queue.sounds, &other, pick_other);
    if (LN_drop(element) == -1) {
        queue.sounds = nullptr;
    } else if (element == queue.sounds) {
        queue.sounds = other.second;
    }
}

bool tone_is_over(pa_tone_callback_data *tone) {
    if (stream_was_lost(tone) || lost_from_mix(tone)) return true;
    const uint32_t current = load_shared(tone->current_sample);
    // The tone is over once all of it has reached the output: its own
    // stream plays silence after it and is closed, or the shared stream has
    // played its last frame.
    return current >= tone->sample_count && !is_playing(tone);
}

bool sound_is_over(pa_callback_data *sound) {
    const float current = load_shared(sound->current_sample);
    return current >= static_cast<float>(sound->sample_count);
}

// The C boundary's one failure: the documented line on standard output,
// and for the person reading the terminal what the output says of the
// code; then the process ends.
[[noreturn]] void end_process(int code) {
    std::fprintf(stderr, "sytone: cannot play a tone on the default output device: %s\n",
                 current_output().error_text(code));
    std::printf("PortAudio error: %d\n", code);
    std::exit(1);
}

void end_process_on_error(int code) {
    if (code != 0) end_process(code);
}

void start(SY_sound &element, double cur_time) {
    const double time_offset = element.start_time >= 0 ? cur_time - element.start_time : 0;
    const double position = time_offset * element.sample_rate;
    if (element.sound_data != nullptr) {
        store_shared(element.sound_data->current_sample, static_cast<float>(position));
    }
    if (element.tone_data != nullptr) {
        const uint32_t frame = truncate_to_count(position);
        store_shared(element.tone_data->current_sample, frame);
        const double rate = element.sample_rate;
        // The frame chosen is due at start_time + frame / rate.
        const double due = element.start_time >= 0 && rate > 0 && std::isfinite(rate)
                               ? element.start_time + frame / rate
                               : cur_time;
        if (current_output_mode() == output_mode::shared) {
            end_process_on_error(mix_tone_at(element.tone_data, due));
        } else {
            play_tone_at(element.tone_data, due);
        }
    }
    element.is_started = 1;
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
    pa_tone_callback_data &record = box->record;
    record.tone_generator = tone_generator;
    record.current_sample = 0;
    record.duration = duration;
    record.left_amplitude = 1.0f;
    record.right_amplitude = 1.0f;
    record.sample_rate = truncate_to_count(sample_rate);
    record.sample_count = truncate_to_count(duration * sample_rate);
    record.value = value;

    SY_sound &element = box->element;
    element.tone_data = &record;
    element.LN_next = nullptr;
    element.LN_prev = nullptr;
    element.sound_data = nullptr;
    element.is_started = 0;
    element.start_time = start_time;
    element.sample_rate = sample_rate;

    LN_append(queue.sounds, &element);
    queue.sounds = &element;
    next_start = std::min(next_start, start_time);
    return &record;
}

SYTONE_EXPORT void iterator(void *operand, void *) noexcept {
    auto *element = static_cast<SY_sound *>(operand);
    if (element == nullptr) return;
    if (element->is_started != 0) {
        const bool finished = (element->sound_data != nullptr && sound_is_over(element->sound_data)) ||
                              (element->tone_data != nullptr && tone_is_over(element->tone_data));
        if (finished) {
            if (element->tone_data != nullptr) {
                forget_lost(element->tone_data);
                forget_lost_from_mix(element->tone_data);
            }
            remove_element(element);
            return;
        }
    } else {
        const double cur_time = pass.active ? pass.now : SY_seconds_since_epoch();
        const bool due = cur_time >= element->start_time;
        const bool shared = current_output_mode() == output_mode::shared;
        pa_tone_callback_data *tone = element->tone_data;
        // A due tone waits while the server has no stream to spare, or the
        // shared stream no room.
        if (due && (tone == nullptr || (shared ? shared_stream_has_room(tone) : can_start_tone(tone)))) {
            start(*element, cur_time);
        }
        if (element->is_started == 0 && shared) {
            pass.note_waiting(element->start_time);
            if (tone != nullptr && element->start_time - cur_time <= sink_wake_ahead) {
                want_shared_stream(tone->sample_rate);
            }
        } else if (element->is_started == 0) {
            pass.note_waiting(element->start_time);
            if (!due && tone != nullptr && prepare_stream(tone, element->start_time, cur_time) &&
                (pass.wants_stream == nullptr || element->start_time < pass.wants_stream_at)) {
                pass.wants_stream = tone;
                pass.wants_stream_at = element->start_time;
            }
            if (tone != nullptr && element->start_time - cur_time <= sink_wake_ahead) pass.tone_coming = true;
        }
    }
    keep(element);
}

SYTONE_EXPORT void SY_tick(void) noexcept {
    constexpr double never = std::numeric_limits<double>::infinity();
    close_finished_streams(next_start);
    collect_shared_streams();
    free_released_after_close();
    if (queue.sounds == nullptr) {
        queue.is_empty = 1;
        next_start = never;
        keep_sink_awake(false, never);
        tend_shared_streams();
        return;
    }
    queue.is_empty = 0;
    pass.now = SY_seconds_since_epoch();
    pass.active = true;
    pass.tone_coming = false;
    pass.soonest = pass.second = never;
    pass.wants_stream = nullptr;
    LN_iterate(queue.sounds, nullptr, iterator);
    pass.active = false;
    next_start = pass.soonest;
    if (pass.wants_stream != nullptr) {
        // Opening it must not hold back any other tone's start.
        const double other = pass.wants_stream_at == pass.soonest ? pass.second : pass.soonest;
        open_stream_ahead(pass.wants_stream, pass.wants_stream_at, other);
    }
    keep_sink_awake(pass.tone_coming, next_start);
    tend_shared_streams();
    pass.kept = nullptr;
    pass.head_removed = false;
    free_removed();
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
    if (!box->retired && box->element.is_started == 0) {
        // Not started yet: the tone is withdrawn.
        withdraw(&box->element);
        discard_stream(callback_data);
        free_box(box);
    } else if (box->retired) {
        if (is_playing(callback_data)) {
            awaiting_close.push_back(box);
        } else {
            free_box(box);
        }
    }
    // A tone that is playing is freed when it retires.
}

}  // extern "C"
