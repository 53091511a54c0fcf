// The streams this library opens, shared between the tone stream and the
// scheduler. Everything here runs on the host's thread.
#pragma once

#include <cstddef>

#include "SY_types.h"

namespace sytone::detail {

// Opens and starts a stream for the tone whose frame current_sample is due
// at wall-clock time due_time (seconds since the epoch). Ends the process
// with the documented error line if PortAudio refuses.
void play_tone_at(pa_tone_callback_data *record, double due_time);

// Closes the streams that have gone inactive.
void close_finished_streams();

// A PulseAudio server serves 32 streams per sink at once (and 64 client
// connections in all); a tone due while this many streams are open waits
// until one closes, then starts late with the frames already due skipped.
constexpr size_t max_open_streams = 32;
bool can_open_stream();

// True while a stream of this library plays the record.
bool has_open_stream(const pa_tone_callback_data *record);

// True once a stream of the record stopped before its tone was over (the
// sound server went away); forget_lost clears the mark.
bool stream_was_lost(const pa_tone_callback_data *record);
void forget_lost(const pa_tone_callback_data *record);

}  // namespace sytone::detail
