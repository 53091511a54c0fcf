// The streams this library opens, shared between the tone stream and the
// scheduler. Everything here runs on the host's thread.
#pragma once

#include <cstddef>

#include "SY_types.h"

namespace sytone::detail {

// Every tone's frame current_sample reaches the output this long after the
// wall-clock time it is due, in either output mode.
constexpr double output_latency = 0.1;

// Plays the tone whose frame current_sample is due at wall-clock time
// due_time (seconds since the epoch): its frame reaches the output a fixed
// latency after due_time. Uses the stream prepared for the record, a
// played-out one of its sample rate, or opens one. Ends the process with the documented error line if PortAudio refuses.
void play_tone_at(pa_tone_callback_data *record, double due_time);

// For a tone that starts at start_time, now being now: once it is near,
// hands it a played-out stream that plays silence until play_tone_at.
// True if the tone is near and still has no stream, so that one is worth
// opening ahead.
bool prepare_stream(pa_tone_callback_data *record, double start_time, double now);

// Opens a stream ahead for such a tone: one per tick at most, only while
// streams are to spare, and only if the open is unlikely to hold the host's
// thread past other_start, when another tone must start.
void open_stream_ahead(pa_tone_callback_data *record, double start_time, double other_start);

// Frees the stream prepared for a tone that will not start.
void discard_stream(const pa_tone_callback_data *record);

// Called at the start of every tick: closes one stream that has stopped
// (or a prepared one long overdue), so that a tick stays short; none if
// the close could hold the host's thread past next_start, when a tone must
// start.
void close_finished_streams(double next_start);

// Keeps one silent stream open while wanted: the scheduler wants it while a
// tone waits to start within sink_wake_ahead. Opens it only in a tick that
// has opened and closed nothing else, and only as open_stream_ahead would.
void keep_sink_awake(bool wanted, double next_start);
constexpr double sink_wake_ahead = 3.0;

// A PulseAudio server serves 32 streams per sink at once (and 64 client
// connections in all); a tone due while this many streams are open waits
// until one closes, then starts late with the frames already due skipped.
constexpr size_t max_open_streams = 32;
// True if the record's tone can start now: its stream is prepared, or one
// can be opened (closing a finished one if that makes room).
bool can_start_tone(const pa_tone_callback_data *record);

// True while a stream of this library plays the record.
bool has_open_stream(const pa_tone_callback_data *record);

// True once a stream of the record stopped before its tone was over (the
// sound server went away); forget_lost clears the mark.
bool stream_was_lost(const pa_tone_callback_data *record);
void forget_lost(const pa_tone_callback_data *record);

}  // namespace sytone::detail
