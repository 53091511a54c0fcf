// What one tick asks of the output mode (output_mode.h), surveyed from the
// queue by the engine (scheduler.cpp), and what the mode reports back.
//
// Host's thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "SY_types.h"
#include "render.h"

namespace sytone::detail {

// A tone to start now.
struct due_tone {
    pa_tone_callback_data *record = nullptr;
    // Its frame current_sample reaches the output timing::output_latency()
    // after this wall-clock time.
    double due_time = 0;
    // The frame it starts from, written to current_sample as it starts;
    // none: current_sample as the host left it.
    std::optional<uint32_t> frame;
    // True: where the mode has no room, the tone waits for a later tick.
    // False (SY_play_tone): the tone is tried regardless, and a refusal
    // reported.
    bool may_wait = true;
    // Where the output can sound it only after it is due.
    late_start when_late = late_start::skip_due_frames;
    double start_time = 0;         // its hand-off time, for the budget while it waits
    SY_sound *element = nullptr;   // the engine's
    bool started = false;          // set by the mode's carry_out
};

// A tone that waits to start within the mode's looks_ahead().
struct coming_tone {
    pa_tone_callback_data *record = nullptr;
    double start_time = 0;   // when it is handed to its stream (scheduler.cpp, handoff_time)
};

// What one tick asks of the mode.
struct tick_plan {
    static constexpr double never = std::numeric_limits<double>::infinity();

    double now = 0;                     // the wall clock as the tick began
    std::vector<due_tone> due;          // in queue order
    std::vector<coming_tone> coming;    // in queue order
    // The budget: the two earliest start times of the elements left
    // waiting. No stream is opened or closed ahead unless its cost fits
    // before the first (before the second, for a stream opened for the tone
    // of the first).
    double first_start = never, second_start = never;
    // True when the plan surveyed every waiting element (SY_tick): a tone
    // not in `coming` is not coming. False for one element's tick.
    bool whole_queue = false;

    void begin(double wall_clock, bool surveys_whole_queue) {
        now = wall_clock;
        due.clear();
        coming.clear();
        first_start = second_start = never;
        whole_queue = surveys_whole_queue;
    }
    void note_waiting(double start_time) {
        if (start_time < first_start) {
            second_start = first_start;
            first_start = start_time;
        } else if (start_time < second_start) {
            second_start = start_time;
        }
    }
};

// What became of a tone in the mode. Each event names a record the mode no
// longer holds.
struct tone_event {
    enum kind_t {
        played_out,   // the tone (and its tail) reached the output: the tone is over
        lost,         // its stream stopped before the tone was over (the sound server went away)
        closed,       // the stream prepared for the tone closed before the tone started
        unheard,      // over, but its output came too late for any of its frames (late_start::skip_due_frames)
    };
    const pa_tone_callback_data *record;
    kind_t kind;
    double missed_by = 0;   // unheard: how long before the output could sound it its frame current_sample was due
};

// A tone its output is done with: played out, or unheard where it was
// due missed_by seconds before the output could sound any of it.
inline tone_event over_event(const pa_tone_callback_data *record, double missed_by) {
    if (missed_by > 0) return {record, tone_event::unheard, missed_by};
    return {record, tone_event::played_out};
}

}  // namespace sytone::detail
