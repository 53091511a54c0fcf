// An output mode: where tones sound. Two implement it, side by side, and
// neither knows the other: the stream pool (stream_pool.h, a stream per
// tone) and the shared streams (shared_stream.h, one mixing stream per
// sample rate). The engine (scheduler.cpp) hands the chosen mode
// (mode_choice.h) each tick's plan, and every other mode an empty plan, so
// that it finishes the tones it began (the host may switch modes).
//
// Host's thread.
#pragma once

#include <vector>

#include "SY_types.h"
#include "tick_plan.h"

namespace sytone::detail {

class output_mode {
public:
    virtual ~output_mode() = default;

    // Seconds: the waiting tones that start within this time of a tick are
    // the plan's `coming`.
    virtual double looks_ahead() const = 0;

    // Carries out the plan: starts the due tones it can (setting `started`
    // on each), prepares for the coming ones, and appends to events what
    // became of the tones it held. 0, or the output's code for the first
    // call it refused (the rest of the plan is then left).
    virtual int carry_out(tick_plan &plan, std::vector<tone_event> &events) = 0;

    // True while the mode holds the record: its callback may still read it.
    virtual bool holds(const pa_tone_callback_data *record) const = 0;

    // A tone that will not start gives up what was prepared for it.
    virtual void discard(const pa_tone_callback_data *record) = 0;
};

}  // namespace sytone::detail
