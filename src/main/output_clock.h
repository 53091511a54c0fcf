// When a stream's frames reach the output, as the stream's callback learns
// it from its pairs (frame of a buffer's first frame, its output time on the
// stream's clock) and from when the callbacks come. Audio thread only: its
// calls allocate, lock and block on nothing.
#pragma once

#include <cstdint>

namespace sytone::detail {

// A line through the stream's frames, tones are placed by: placed from
// the estimates of the stream's first half second (the newest for the
// first timing::clock_track_for seconds, then their mean until
// timing::clock_settled), then turned to the device's rate.
//
// The rate is the slope of a least-squares fit through one point per
// quarter second from the line's settling on. Two fits run side by side:
// the estimates' mean, and the least of the callbacks' pace (a callback's
// time less the frames asked for so far at the nominal rate; a loaded
// machine's callbacks come late, never early). Points within
// timing::clock_clean_pace of their line are the device's own, as the
// fake output and PipeWire's estimates give them: the line takes their
// slope as it is. Otherwise the pace (the estimates where there are no
// callback times) turns the line once timing::clock_fit_points points are
// in, drawn toward the rate known before by the evidence a device's spread
// of rates (timing::clock_rate_spread) weighs against the points' own
// scatter: PulseAudio's pace (some 70 us) is followed within seconds,
// PipeWire's (almost a millisecond, in bursts) over tens of seconds.
//
// Only what moves the output moves the line: a pair more than
// timing::clock_step off its predecessor, confirmed by the next, moves it
// by as much (a stream restart, a server stall); a lone stray is ignored,
// and so is a smaller lasting step of the estimate alone. An estimate
// timing::clock_drift off the line while the pace's last window lies half
// as far off the fit the same way starts the line afresh. Why, with the
// measurements: docs/notes/2026-12-26-clock-follows-the-device.md and
// docs/notes/2026-12-26-clock-from-the-first-seconds.md.
class output_clock {
public:
    explicit output_clock(double sample_rate) : rate_(sample_rate) {}

    // A buffer's pair, and when its callback ran (0 if unknown).
    void add(uint64_t frame, double output_time, double callback_time = 0);
    bool known() const { return known_; }
    // Fractional frame that reaches the output at output_time; and the
    // reverse. Valid once known.
    double frame_at(double output_time) const;
    double time_at(double frame) const;
    // The device's rate against the stream's clock, as learnt: parts per
    // million fast (positive: its frames reach the output sooner).
    double ppm_fast() const { return -slope_ * 1e6; }
    // How many times the line was moved or started afresh.
    unsigned reanchors() const { return reanchors_; }

private:
    void restart(uint64_t frame, double output_time);
    void anchor_at(uint64_t frame, double output_time);
    void restart_pace(uint64_t frame);
    void add_point(uint64_t frame, bool paced, double pace, double estimate);
    void close_part();
    void fit_slope();
    void place_line();
    bool output_moved(double off) const;
    double nominal(uint64_t frame) const { return static_cast<double>(frame) / rate_; }

    const double rate_;
    bool known_ = false;
    uint64_t first_frame_ = 0;    // of the line's first pair
    uint64_t anchor_frame_ = 0;
    double anchor_time_ = 0;      // when the anchor frame reaches the output
    double slope_ = 0;            // seconds per second of frames, beyond the nominal rate
    double prior_slope_ = 0;
    // The mean of the settling pairs: of their times brought back to the
    // anchor frame at the nominal rate, as offsets from the first of them,
    // and of their seconds of frames from it; the line passes through it at
    // its slope, moved by the steps since.
    double first_time_ = 0, sum_ = 0, sum_x_ = 0, moved_ = 0;
    int count_ = 0;
    double last_off_ = 0;         // the latest pair's offset from the line, but a stray's
    bool has_stray_ = false;
    double stray_off_ = 0;
    unsigned reanchors_ = 0;

    // One point per quarter window: the least of the pace, and the mean of
    // the estimates, each with its frame.
    static constexpr int pace_parts = 4;
    bool has_pace_ = false;       // callback times seen
    uint64_t part_end_ = 0;       // frame that closes the current part
    double part_least_ = 0, part_sum_ = 0, part_frames_ = 0;
    uint64_t part_least_frame_ = 0;
    int part_count_ = 0;
    bool part_paced_ = false;   // a callback time in the current part
    int parts_ = 0;               // whole parts since restart_pace
    double recent_[pace_parts] = {};   // residuals of the latest whole parts from the rate's fit
    // x seconds of frames from the line's first pair, y a point's value
    // less its fit's first.
    struct point_fit {
        double y0 = 0;
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
        void add(double x, double value);
        double spread_x() const { return sxx - sx * sx / n; }
        double spread_xy() const { return sxy - sx * sy / n; }
        double slope() const { return spread_xy() / spread_x(); }
        double off_line() const;   // the sum of the residuals' squares
        bool clean() const;
        double residual(double x, double value, double slope) const;
    };
    // From the line's settling on, to find clean points; and the rate's
    // points (the pace's, or the estimates' without callback times) from
    // timing::clock_fit_from on, weighed by their scatter.
    point_fit pace_fit_, estimate_fit_, weighed_fit_;
};

}  // namespace sytone::detail
