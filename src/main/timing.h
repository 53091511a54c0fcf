// Every timing choice of the library, with why. What they give is in
// docs/TIMING.md, the measurements behind them in docs/notes/ (this file's
// in docs/notes/2026-12-25-engine-comment-history.md);
// docs/ENGINE.md tells how a tone goes through them.
#pragma once

#include <cstddef>

namespace sytone::detail::timing {

// Seconds.

// Every tone's frame current_sample reaches the output output_latency()
// after it is due: the host's setting (SY_set_latency, SYTONE_LATENCY), by
// default long enough that opening a chord's streams in one tick still
// lands each note on time. Host's thread.
double output_latency();
constexpr double default_output_latency = 0.1;
constexpr double longest_output_latency = 10.0;
// A tone is handed to its stream this long before its first frame is due
// at the output: at the default latency, at its start time. Room for a
// late tick and the output's buffer (a callback runs some 35 ms ahead).
constexpr double handoff_ahead = default_output_latency;
// A tone's stream is opened up to this long before its start and plays
// silence until then: by the start its estimate of its output time has
// settled, and the open costs the start nothing.
constexpr double prepare_ahead = 0.6;
// The lead when the output gives no output time: a short silence before
// the tone, where the sound server would drop a new stream's first frames.
constexpr double fallback_lead = 0.01;
// No lead is longer, whatever the output's estimate says: a wild estimate
// delays a tone by a second at most.
constexpr double longest_lead = 1.0;
// Silence after each tone, so that a stream that stops loses none of it.
constexpr double tail_length = 0.1;
// A played-out stream waits this long for another tone of its rate before
// it stops: dense schedules then need neither an open nor a close per tone,
// and no stream outlives the queue for long.
constexpr double reuse_window = 0.15;
// Nor is a stream reused for a tone that starts once it has run this long:
// its estimate of the output time wanders, where a new stream's is fresh.
constexpr double longest_reuse = 1.0;
// A prepared stream whose tone has not started this long after it was due
// (the host took the element away) is closed.
constexpr double longest_wait = 2.0;
// While a tone is due within this time, one silent stream holds the sink,
// so that an idle sink's deep buffers do not cut the tone.
constexpr double sink_wake_ahead = 3.0;
// A call ahead (an open or a close) is made only where its recent cost and
// this margin fit before the next start.
constexpr double call_margin = 0.002;
// Each call's recent cost is the largest measured, decaying by this factor
// per call: one slow call makes the next ones careful for a while.
constexpr double call_cost_decay = 0.8;
// An open for a due tone that took this long (a stalled or stopped sound
// server) is the tick's last: the other due tones wait for a later tick,
// so that a tick waits for one such open at most, not one per tone.
constexpr double slow_open = 0.05;
// A stream's clock is read again while the wall clock's readings around it
// lie further apart than this, up to clock_read_attempts times
// (clock_pair.h).
constexpr double clock_read_bracket = 0.0002;
constexpr int clock_read_attempts = 4;

// The shared mode's stream stays open this long after its last tone, for
// the next (an open costs milliseconds); or shared_linger_per_open times as
// long as its open took, up to shared_linger_longest: where opens are slow
// (PipeWire's PulseAudio server), a tone enqueued at the last moment after
// a pause of seconds would wait for one.
constexpr double shared_linger = 1.0;
constexpr double shared_linger_per_open = 200;
constexpr double shared_linger_longest = 10.0;

// The shared mode's output clock (output_clock.h): how a stream's estimates of
// when its frames reach the output become the line tones are placed from.
// From the line's first pair, the line follows the newest pair this long,
// then takes the mean of the pairs until clock_settled.
constexpr double clock_track_for = 0.1;
constexpr double clock_settled = 0.5;
// A step between consecutive estimates that the output made: above their
// jitter (hundredths of a millisecond), their wander (tenths per second)
// and their own steps under load (a few milliseconds).
constexpr double clock_step = 0.010;
// The most the estimate may wander from the line.
constexpr double clock_drift = 0.003;
// The least of the callbacks' pace is taken over this: above the gaps
// between a server's requests (tens of milliseconds).
constexpr double clock_pace_window = 1.0;
// Points that lie this close to their line (rms), clock_clean_points of
// them or more, are the device's own pace, not a server's wander: they
// turn the line at once, with no pull toward the rate known before. A
// server's points scatter by tens of microseconds at the least (over a
// stream's first second, PulseAudio's least pace by 20, its estimates by
// 8; PipeWire's pace by 850), but PipeWire's estimates lie within 0.4-1.3
// and the fake output's within the rounding of a clock near 1e9 s, 0.2.
// Five points leave three degrees of freedom: points scattered by 20 lie
// this close about one stream in a thousand.
constexpr double clock_clean_pace = 2e-6;
constexpr int clock_clean_points = 5;
// Points that are not clean count from this long after the line's first
// pair (clean ones from clock_settled): over a fresh stream's first second
// PulseAudio's pace runs some 200-300 ppm fast while the server fills the
// stream's buffer (against 90 after).
constexpr double clock_fit_from = 1.0;
// Points that are not clean turn the line once this many are in (1.5 s of
// them): fewer give a scatter too rough to weigh.
constexpr int clock_fit_points = 6;
// How far a device's rate may lie from the rate known before (one standard
// deviation; crystals are tens of ppm off, a null sink under load some
// 90-250), weighed against the points' scatter, taken as this much at the
// least: a scatter of 70 us (PulseAudio's pace) weighs as 0.1 s^2 of
// evidence and is followed at once, one of 850 us (PipeWire's) as 18 s^2.
constexpr double clock_rate_spread = 200e-6;
constexpr double clock_least_scatter = 5e-6;

// The output (output_portaudio.cpp): a stream on PipeWire's own ALSA route
// whose callbacks have not come for this long while PortAudio calls it
// active is given up; far above the gaps between a live stream's
// callbacks (the route where an idle sink holds a new stream's callbacks
// back for seconds, PulseAudio's, is not watched).
constexpr double longest_silence_of_callbacks = 1.0;

// The device (device_portaudio.cpp): the pulse server is asked its name
// (is it PipeWire's?) for this long at most, in rounds of
// pulse_server_poll; a server that has not answered by then is taken for
// none.
constexpr double pulse_server_answer = 2.0;
constexpr double pulse_server_poll = 0.01;

// Streams.

// A PulseAudio server serves 32 streams per sink at once: a tone due while
// this many are open waits for one to close, then starts late with the
// frames already due skipped.
constexpr std::size_t max_open_streams = 32;
// Streams opened ahead leave this many of those to tones due now, so that
// dense schedules do not wait for streams held by silence.
constexpr std::size_t streams_reserved_for_due_tones = 8;

}  // namespace sytone::detail::timing
