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
// quarter second: the least of the callbacks' pace (a callback's time less
// the frames asked for so far at the nominal rate; a loaded machine's
// callbacks come late, never early), or without callback times the
// estimates' mean. The fit's gain follows how far its points lie off their
// line. Points within timing::clock_clean_pace are the device's own: the
// line takes their slope as it is, from its settling on. Others are a
// server's wander about the device's pace: they turn the line only from
// timing::clock_pace_from seconds on (before, a server settling the
// buffer moves them), drawn toward the slope known before by
// timing::clock_rate_prior seconds squared of evidence.
//
// Only what moves the output moves the line: a pair more than
// timing::clock_step off its predecessor, confirmed by the next, moves it
// by as much (a stream restart, a server stall); a lone stray is ignored,
// and so is a smaller lasting step of the estimate alone. An estimate
// timing::clock_drift off the line while the pace's last window lies half
// as far off the fit the same way starts the line afresh. Why, with the
// measurements: docs/notes/2026-12-26-clock-follows-the-device.md.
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
    void add_pace(uint64_t frame, double pace);
    void close_part();
    bool clean() const;
    void clear_fit();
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

    // The pace, or the estimates where callback times are unknown: one
    // value per quarter window (the least, or the mean), and its frame.
    static constexpr int pace_parts = 4;
    bool has_pace_ = false;       // callback times seen
    uint64_t part_end_ = 0;       // frame that closes the current part
    double part_value_ = 0, part_sum_ = 0, part_frames_ = 0;
    uint64_t part_frame_ = 0;
    int part_count_ = 0;
    int parts_ = 0;               // whole parts since restart_pace
    double recent_[pace_parts] = {};   // residuals of the latest whole parts from the fit
    // The fit: x seconds of frames from the anchor, y the value less the
    // first part's.
    double y0_ = 0;
    double n_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0, syy_ = 0;
    bool has_early_ = false;      // points before timing::clock_pace_from in the fit
};

}  // namespace sytone::detail
