// What the audio tests share: a recorder of the private sound server's null
// sink (tools/with-sound-server), the analysis of a recording, how a take is
// judged, and counts of the process's resources.
//
// Judging a recorded test
// -----------------------
// A test plays a take (a lambda that plays, records and checks) and judges
// it with two kinds of check:
//   - what was heard: plain EXPECT_* / ASSERT_* (the tone is there, whole,
//     at its pitch; the right count; the queue emptied; no dropout:
//     expect_heard_whole, expect_no_dropout). Never excused, in any build.
//   - when it was heard: checks inside when([&] { ... }) (onsets, a chord's
//     spread, lateness). Their bounds widen by timing_slack in a sanitized
//     build.
// Run the take through judge_take(take). A take with any failed check is
// printed and taken once more. The second take's failures of what was heard
// fail the test. Its failures of when fail it too, unless a cause outside
// the library was measured while it played (the hypervisor withheld at
// least a quarter of the CPU time the machine wanted: steal in
// /proc/stat; the wall clock was set by more than 0.5 ms against the
// monotonic clock): then they are printed and the take counted as not
// judged, with the reason. Time spent in the library's own calls is never a
// reason, nor is a sanitized build.
// A take that finds, from outside the library, that its timing cannot be
// judged (the server kept the sink deep) calls excuse_when(reason): its
// when checks are still run and printed, their failures counted as not
// judged. A case that cannot be judged at all returns
// GTEST_SKIP() << not_judged_because(...).
// For instance:
//   judge_take([&] {
//       recorder rec;
//       ...enqueue a tone of seconds at hz for start, tick until the queue is empty...
//       const recording r = rec.stop();
//       expect_no_dropout(r.left);
//       const double onset = fade_edge(r.left, hz, r.frame_at(start - 0.05), r.frame_at(start + 0.5), true);
//       ASSERT_TRUE(std::isfinite(onset)) << "not heard";
//       expect_heard_whole(r.left, hz, onset, seconds, 1.0);
//       when([&] { EXPECT_NEAR(r.time_of(onset) - start, 0.09, 0.005 * timing_slack); });
//   });
// Every take's outcome (judged, retaken, not judged and why) is appended to
// the pass's log in the build tree (judged/PASS.log; tests/audio/judged
// starts a pass and prints a line for each, failing a pass in which more
// than a quarter of the recorded tests went unjudged).
#pragma once

#include <sys/types.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "SY_types.h"

namespace sytone::test {

// Sanitized builds run the host's threads several times slower, not the
// sound server's clock: an onset is placed by the stream's own timestamps,
// so timing bounds widen by only this factor there (measured sanitized
// figures stay within two thirds of the plain bounds; see docs/TIMING.md).
// It must stay below 2, or a 3 ms error in a stream's output time would
// pass the 1-1.5 ms bounds. Dense schedules may still underrun.
// Bounds on how long the host's own work takes (a process starting or
// stopping) widen by host_slack, the sanitizers' slowdown of the CPU.
#ifdef SYTONE_SANITIZED
constexpr bool sanitized = true;
constexpr double timing_slack = 1.5;
constexpr double host_slack = 5;
#else
constexpr bool sanitized = false;
constexpr double timing_slack = 1;
constexpr double host_slack = 1;
#endif

constexpr double record_rate = 44100;

// Whether the test runs in the shared output mode (one stream mixes every
// tone): ctest registers each audio test once per mode through SYTONE_OUTPUT.
bool shared_output();

// How far ahead of the sink's playing a monitor handed over the frames up
// to frame (seconds).
struct monitor_reading {
    double frame = 0;
    double ahead = 0;
};

struct recording {
    std::vector<float> left, right;
    // Wall-clock time (seconds since the epoch, as SY_seconds_since_epoch)
    // at which the monitor handed over frame 0. Frames arrive in order at
    // the record rate, so frame i arrived at first_frame_time + i / rate.
    double first_frame_time = 0;

    double time_of(double frame) const { return first_frame_time + frame / record_rate; }

    // The monitor hands over a few frames too many while streams come and
    // go (about 2 ms over 50 tones), so late in a recording time_of runs
    // behind the frames' true times. Frame 0's time as estimated from the
    // arrivals before playing and after it (when the monitor is quiet, so
    // the estimates hold), and the frame at which the second was taken:
    // drift_corrected_time_of shares the difference out along the frames.
    double start_estimate = 0, end_estimate = 0, end_estimate_frame = 0;
    double drift_corrected_time_of(double frame) const {
        const double share = end_estimate_frame > 0 ? std::clamp(frame / end_estimate_frame, 0.0, 1.0) : 0.0;
        return start_estimate + share * (end_estimate - start_estimate) + frame / record_rate;
    }
    double frame_at(double time) const { return (time - first_frame_time) * record_rate; }

    // Idle recordings (sink_mode::idle): the server's readings, in order.
    // How deep the sink buffered when it mixed frame: the first reading at
    // or past it (NaN past the last).
    std::vector<monitor_reading> monitor_ahead;
    // False when the server's readings cannot time an idle recording:
    // PipeWire's PulseAudio server reports its monitor as a capture, every
    // frame handed over some 1.8 s after it played, and its readings of
    // frame 0's time scatter over 70 ms (PulseAudio's agree within 0.1 ms
    // while the sink runs at low latency). time_of then means nothing to
    // the millisecond; the frames themselves are as the sink played them.
    bool wall_timed = true;
    double ahead_at(double frame) const {
        for (const monitor_reading &m : monitor_ahead) {
            if (m.frame >= frame) return m.ahead;
        }
        return NAN;
    }
};

// How the recorder leaves the sink. Busy: it holds the sink at 10 ms of
// latency, as a desktop playing something else does (parec); frames arrive
// as they sound, which times them. Idle: it asks for no latency, so the
// sink runs with the deepest buffers the server allows whenever the
// library plays nothing (an idle desktop); frames arrive seconds at a time
// there, so the recorder (monitor_recorder) times them from the server's
// own timing of the stream, as they play rather than as they arrive (some
// 10 ms later than a busy recording's times).
enum class sink_mode { busy, idle };

// Records capture.monitor from construction until stop(). The
// constructor returns once data flows (the monitor is silent for about its
// first 2 s), so what is played afterwards is recorded whole. With
// SYTONE_KEEP_RECORDINGS=DIR each recording is kept there as well (raw
// float32le stereo at 44100 Hz), its path printed.
class recorder {
public:
    explicit recorder(sink_mode mode = sink_mode::busy);
    ~recorder();
    recorder(const recorder &) = delete;
    recorder &operator=(const recorder &) = delete;

    // Waits linger seconds for the end of what was played to arrive, stops
    // recording and returns what it wrote.
    recording stop(double linger = 0.3);

private:
    void track_arrival(double seconds);
    void keep_recording();
    void end_child();

    sink_mode mode_;
    std::string path_;
    pid_t pid_ = -1;
    double first_frame_time_ = 1e300;
};

// A run of sound: frames [onset, end) from the first sample above the
// threshold to the last one. Gaps shorter than max_gap frames stay inside.
struct burst {
    std::size_t onset = 0;
    std::size_t end = 0;
    std::size_t length() const { return end - onset; }
};

std::vector<burst> find_bursts(const std::vector<float> &signal, float threshold = 1e-4f,
                               std::size_t max_gap = 441);

// The largest magnitude within half_window frames of frame (the envelope of
// a tone whose period is shorter than the window).
float amplitude_at(const std::vector<float> &signal, std::ptrdiff_t frame, std::size_t half_window = 110);

// The largest difference between consecutive samples in [begin, end).
float largest_step(const std::vector<float> &signal, std::ptrdiff_t begin, std::ptrdiff_t end);

// Frequency in Hz over [begin, end), from its rising zero crossings
// interpolated between samples.
double frequency(const std::vector<float> &signal, std::size_t begin, std::size_t end);

// Where the 50 ms quadratic fade of the tone at hz meets silence, in
// fractional frames: the frame at which the fade-in starts (rising) or the
// fade-out ends (falling), found in [from, to). The tone's envelope at hz
// (a 10 ms Hann window) is a parabola along the fade whose vertex is that
// edge, so other tones do not disturb it when every pitch is a multiple of
// 100 Hz; a late tone that starts past its fade-in gives where its frame 0
// would have been. The tone must sound at least 60 ms beyond the edge (on
// the far side from silence). NaN when no such tone is there.
double fade_edge(const std::vector<float> &signal, double hz, double from, double to, bool rising);

// The tone's amplitude at hz around frame (the same window).
double envelope_at(const std::vector<float> &signal, double hz, double frame);

// The amplitude of hz in the signal over the Hann window of `seconds`
// centred at frame: 80 ms tells apart pitches 25 Hz apart.
double amplitude_around(const std::vector<float> &signal, double hz, double frame, double seconds = 0.08);

// Order statistics of a set of figures (p in [0, 1]; absolute values).
double quantile_of_magnitudes(std::vector<double> values, double p);

// The largest difference between the channels.
float channel_difference(const recording &r);

// Checks with GoogleTest that the burst rises from silence along the whole
// quadratic fade-in (50 ms), without a step; and the same for its end.
void expect_fade_in(const std::vector<float> &signal, const burst &tone, double hz);
void expect_fade_out(const std::vector<float> &signal, const burst &tone, double hz);

// Checks that the burst is a whole tone of that length (within 3 ms) and
// frequency (within 1 %): both fades, full amplitude between them.
void expect_whole_tone(const std::vector<float> &signal, const burst &tone, double seconds, double hz);

// Checks that the tone at hz whose fade-in starts at frame onset (as
// fade_edge finds it) sounds as a whole tone of that length and amplitude
// would: from where it first reaches a quarter of its amplitude (a late
// tone's first frames are skipped, which is a matter of when) to its end,
// its envelope at hz is nowhere fainter than the tone's: no stretch of it
// is missing.
void expect_heard_whole(const std::vector<float> &signal, double hz, double onset, double seconds, double amplitude);

// Checks that no sound in the recording stops short: every run of sound
// ends in a fade (a dropout cuts it off at full amplitude).
void expect_no_dropout(const std::vector<float> &signal);

// Enqueues a 0.3 s tone of 440 Hz for 0.1 s from now, ticks until the
// queue is empty and checks that the tone was heard whole.
void expect_a_queued_tone_heard_whole();

// Runs take, which plays and checks what it heard, as the top of this
// file says: once more when any check fails, then judged; its outcome
// counted in the pass's log.
void judge_take(const std::function<void()> &take);

// Runs checks of when the take was heard (onsets, spreads, lateness): their
// failures may be excused by judge_take. Outside judge_take they are plain
// checks.
void when(const std::function<void()> &checks);

// Within a take: its when checks are not judged, for why (a cause measured
// outside the library), printed and counted.
void excuse_when(const std::string &why);

// Why a case is not judged (the machine or the route cannot play it as
// asked, whatever the library does), printed as "not judged: ...", counted
// in the pass's log and returned for GTEST_SKIP(). Within a take, why a
// part of it (not its sound) is not judged: printed and counted, the take
// judged.
std::string not_judged_because(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Initialises PortAudio once for the process, before any timing starts.
void init_player_once();

// Calls SY_tick about every millisecond for that long.
void tick_for(double seconds);

// Calls SY_tick about every millisecond until a tick finds q empty.
void tick_until_empty(const SY_queue *q);

// A row of tones, one after another, 150 ms apart plus up to 16 ms so that
// the start times fall anywhere in the sound server's buffers; the first
// 0.3 s from now. Pitches 400-2000 Hz, multiples of 400.
struct tone_row {
    std::vector<double> starts;
    std::vector<float> pitches;
};
// Enqueues such a row of sine tones that long, ticks until the queue is
// empty and gives the records back.
tone_row play_tone_row(int tones, double seconds);

// The record's current_sample, read as the audio thread writes it.
inline uint32_t rendered_frames(const pa_tone_callback_data &tone) {
    return __atomic_load_n(&tone.current_sample, __ATOMIC_RELAXED);
}

// The process's open file descriptors, threads and heap bytes in use.
int open_descriptors();
int thread_count();
std::size_t heap_in_use();
// The bytes held through C++'s operator new (counted_new.cpp): the library's
// and the test's, without what the C libraries below them keep. 0 under a
// sanitizer.
std::ptrdiff_t cpp_heap_in_use();
// Calls to operator new or delete made on other threads than the test's
// (the audio callbacks' among them). 0 under a sanitizer.
long cpp_heap_calls_off_the_test_thread();
// Whether the tones go through PipeWire's own ALSA plugin
// (tools/with-sound-server --server pipewire-native).
bool through_pipewire_plugin();
// Whether what the process keeps (heap, resident size) stands for what the
// library keeps. Not where a stream per tone goes through PipeWire's own
// ALSA plugin: its client keeps some 0.3 KB a stream for the first thousand
// or so (docs/TIMING.md, "Routes"). cpp_heap_in_use counts
// the library's part on every route.
bool process_memory_judged();

}  // namespace sytone::test
