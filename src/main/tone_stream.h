// The pool of tone streams: one stream of the output (output.h) per
// sounding tone, opened ahead of its tone, padded with silence before and
// after it, reused for the next tone of its rate, and closed. The engine
// (scheduler.cpp) hands the pool one plan per tick; the pool carries it out
// within the plan's budget and reports what became of the tones.
//
// Everything here runs on the host's thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "SY_types.h"

namespace sytone::detail {

// A tone to start now.
struct due_tone {
    pa_tone_callback_data *record = nullptr;
    // Its frame current_sample reaches the output timing::output_latency
    // after this wall-clock time.
    double due_time = 0;
    // The frame it starts from, written to current_sample as it starts;
    // none: current_sample as the host left it.
    std::optional<uint32_t> frame;
    // True: with timing::max_open_streams open and none to close, the
    // tone waits for a later tick. False (SY_play_tone): a stream is opened
    // regardless, and the output's refusal reported.
    bool may_wait = true;
    double start_time = 0;         // the element's, for the budget while it waits
    SY_sound *element = nullptr;   // the engine's
    bool started = false;          // set by carry_out
};

// A tone that waits to start within timing::prepare_ahead.
struct coming_tone {
    pa_tone_callback_data *record = nullptr;
    double start_time = 0;
};

// What one tick asks of the pool, surveyed from the queue.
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
    // Whether to hold the silent stream (a tone waits to start within
    // timing::sink_wake_ahead); none: leave it as it is.
    std::optional<bool> silent_stream_wanted;

    void begin(double wall_clock, std::optional<bool> silent_stream) {
        now = wall_clock;
        due.clear();
        coming.clear();
        first_start = second_start = never;
        silent_stream_wanted = silent_stream;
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

// What became of a tone's stream. Each event names a stream that no longer
// holds the record.
struct tone_event {
    enum kind_t {
        played_out,   // the tone and its tail reached the output: the tone is over
        lost,         // the stream stopped before the tone was over (the sound server went away)
        closed,       // the stream prepared for the tone closed before the tone started
    };
    const pa_tone_callback_data *record;
    kind_t kind;
};

// Carries out the plan: starts the due tones (setting `started` on each
// that did), hands idle streams to the coming tones, then spends the
// tick's budget on at most one call ahead: closing a stopped stream,
// opening a stream for the earliest coming tone, or opening the silent
// stream. Appends to events what became of tones. 0, or the output's code
// for the first call it refused (the rest of the plan is then left).
int carry_out(tick_plan &plan, std::vector<tone_event> &events);

// A tone that will not start gives its prepared stream up (to another
// tone, or to be closed once it stops).
void discard_stream(const pa_tone_callback_data *record);

// True while a stream of the pool holds the record.
bool holds(const pa_tone_callback_data *record);

}  // namespace sytone::detail
