// One output stream that mixes every armed tone, at the device's rate: the
// hand-off of tones from the host's thread to the stream's callback, where
// each tone is placed on the frame its due time gives, and the callback
// itself; tones at other rates are resampled into it (rate_bus.h). Knows nothing of
// PortAudio: the stream around it is the output's.
//
// Threads: arm, publish, take_retired and the constructor on the host's
// thread; mix on the stream's callback thread, where it allocates, locks,
// blocks on nothing and makes no system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "SY_types.h"
#include "handoff_ring.h"
#include "rate_bus.h"

namespace sytone::detail {

// When the mix's frames reach the output: a line at the stream's sample
// rate, placed from the pairs (mix frame of a buffer's first frame, its
// output time on the stream's clock) of the stream's first half second,
// then held. A stream's first estimates, given while the output fills its
// buffer at start, are off by milliseconds, so the line follows the newest
// pair for the first timing::clock_track_for seconds, then takes the mean
// of the pairs until timing::clock_settled. After that the frames reach the
// output at the sink's steady rate while each callback's estimate wanders
// about them: the held line places tones closer than the estimates would.
//
// What truly moves the output moves the estimate at once (the stream
// restarts, or the server stalls and the frames queued behind it reach the
// output later): a pair more than timing::clock_step off its predecessor,
// followed by one that agrees with it, moves the line by as much; a lone
// stray pair is ignored. Smaller lasting steps are the estimate's, not the
// output's, and are not followed.
//
// A device whose clock drifts from the stream's moves the estimate slowly,
// and with it the callbacks' pace: the callback's time less the frames
// asked for so far, whose least value over timing::clock_pace_window holds
// steady while the output is (the callbacks of a loaded machine come late,
// never early). Once the estimate lies timing::clock_drift off the line and
// the pace has moved at least half as far the same way since the line was
// placed, the line starts afresh from the estimate; an estimate that
// wanders alone is not followed. Without callback times the estimate alone
// decides. The measurements behind this: docs/notes/2026-12-25-engine-comment-history.md.
class output_clock {
public:
    explicit output_clock(double sample_rate) : rate_(sample_rate) {}

    // A buffer's pair, and when its callback ran (0 if unknown).
    void add(uint64_t frame, double output_time, double callback_time = 0);
    bool known() const { return known_; }
    // Fractional mix frame that reaches the output at output_time; and the
    // reverse. Valid once known.
    double frame_at(double output_time) const;
    double time_at(double frame) const;
    // How many times the line was moved or started afresh.
    unsigned reanchors() const { return reanchors_; }

private:
    void restart(uint64_t frame, double output_time);
    void anchor_at(uint64_t frame, double output_time);
    // The pace: its least value over each quarter window, from `frame` on.
    void restart_pace(uint64_t frame);
    void add_pace(uint64_t frame, double pace);
    bool output_moved(double off) const;

    const double rate_;
    bool known_ = false;
    uint64_t first_frame_ = 0;    // of the line's first pair
    uint64_t anchor_frame_ = 0;
    double anchor_time_ = 0;      // when the anchor frame reaches the output
    // The mean: of the pairs' times brought back to the anchor frame, as
    // offsets from the first of them.
    double first_time_ = 0, sum_ = 0;
    int count_ = 0;
    double last_off_ = 0;         // the latest pair's offset from the line, but a stray's
    bool has_stray_ = false;
    double stray_off_ = 0;
    unsigned reanchors_ = 0;

    static constexpr int pace_parts = 4;
    bool has_pace_ = false;       // callback times seen
    uint64_t part_end_ = 0;       // frame that closes the current part
    double part_least_ = 0;
    double least_[pace_parts] = {};   // of the latest whole parts
    int parts_ = 0;               // whole parts since restart_pace
    double pace_at_line_ = 0;     // least over the first whole window
};

// A tone handed to the callback: frame current_sample of the record is due
// to reach the output at due_time, on the stream's clock. A tone at another
// rate than the mix's sounds through its rate's bus.
struct armed_tone {
    pa_tone_callback_data *record = nullptr;
    double due_time = 0;
    rate_bus *bus = nullptr;
};

// A tone the callback has mixed out: its last frame reaches the output at
// heard_by on the stream's clock (NaN when the stream gives no output
// times).
struct retired_tone {
    pa_tone_callback_data *record = nullptr;
    double heard_by = 0;
};

class mixer {
public:
    // Mixes at sample_rate, holding up to capacity tones at once; renders
    // in pieces of up to scratch_frames frames (any buffer size works).
    explicit mixer(double sample_rate, size_t capacity = 1024, size_t scratch_frames = 2048);
    ~mixer();

    enum class arm_result { armed, full, too_many_rates };
    // Host's thread. Tones armed between two publishes are seen by one
    // callback together, so tones due at the same time share a frame. Not
    // armed when capacity tones are in flight (armed and not yet taken back
    // by take_retired), or when the tone's rate would be the
    // (max_rates + 1)th other rate being mixed at once. A tone at another
    // rate is given its rate's bus here, made on the first such tone.
    arm_result arm(pa_tone_callback_data *record, double due_time);
    void publish();
    bool take_retired(retired_tone &tone);
    size_t in_flight() const { return in_flight_; }
    size_t capacity() const { return capacity_; }
    static constexpr size_t max_rates = 64;

    // Audio thread: fills frames of interleaved stereo with the sum of the
    // armed tones, output_time being when out[0] reaches the output on the
    // stream's clock (0 when the stream gives none: tones then start in
    // the first buffer mixed after they were published) and callback_time
    // when the buffer was asked for (see output_callback). Each tone's
    // samples are exactly tone_callback's (both channels are equal); a
    // tone at another rate is summed with its rate's tones and resampled.
    // The sum is not clamped, as a server does not clamp the float streams
    // it sums (a device or a fixed-point sink clamps the sum of separate
    // streams and this sum alike).
    void mix(float *out, unsigned long frames, double output_time, double callback_time = 0);

    // The callback's own record of its clock; read on the host's thread
    // only by tests, while no callback runs.
    const output_clock &clock() const { return clock_; }
    uint64_t frames_mixed() const { return frames_mixed_; }

private:
    struct voice {
        pa_tone_callback_data *record;
        double due_time;
        rate_bus *bus;
        bool started;
    };
    // A bus the callback lets go of, and how many of its tones it had taken.
    struct bus_return {
        rate_bus *bus;
        uint64_t seen;
    };
    rate_bus *bus_for(uint32_t rate);
    void take_armed();
    void mix_piece(float *out, unsigned long frames, bool &any_done);
    void mix_voice(voice &v, float *dst, uint64_t grid_start, unsigned long count, bool &done);
    bool place(voice &v, uint64_t grid_start, unsigned long count, unsigned long &offset);

    const double rate_;
    const size_t capacity_;
    const size_t scratch_frames_;
    handoff_ring<armed_tone> armed_;
    handoff_ring<retired_tone> retired_;
    handoff_ring<bus_return> returned_;
    size_t in_flight_ = 0;   // host's
    std::vector<std::unique_ptr<rate_bus>> buses_;   // host's

    // The callback's.
    std::unique_ptr<voice[]> voices_;
    size_t voice_count_ = 0;
    std::unique_ptr<rate_bus *[]> active_;   // buses sounding, up to max_rates
    size_t active_count_ = 0;
    std::unique_ptr<float[]> scratch_;       // stereo, scratch_frames
    std::unique_ptr<float[]> sum_;           // one channel of a piece
    output_clock clock_;
    uint64_t frames_mixed_ = 0;
};

}  // namespace sytone::detail
