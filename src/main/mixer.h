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
#include "output_clock.h"
#include "rate_bus.h"
#include "render.h"

namespace sytone::detail {

// A tone handed to the callback: frame current_sample of the record is due
// to reach the output at due_time, on the stream's clock. A tone at another
// rate than the mix's sounds through its rate's bus.
struct armed_tone {
    pa_tone_callback_data *record = nullptr;
    double due_time = 0;
    rate_bus *bus = nullptr;
    late_start when_late = late_start::skip_due_frames;
};

// A tone the callback has mixed out: its last frame reaches the output at
// heard_by on the stream's clock (NaN when the stream gives no output
// times). missed_by: seconds by which it was due before the mix could
// sound it, where that skipped all of it; 0 when heard.
struct retired_tone {
    pa_tone_callback_data *record = nullptr;
    double heard_by = 0;
    double missed_by = 0;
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
    arm_result arm(pa_tone_callback_data *record, double due_time,
                   late_start when_late = late_start::skip_due_frames);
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
        late_start when_late;
        bool started;
        double missed_by;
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
