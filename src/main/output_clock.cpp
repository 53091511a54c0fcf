// A stream's output clock: a line through its frames, turned to the
// device's rate.
#include "output_clock.h"

#include <algorithm>
#include <cmath>

#include "timing.h"

namespace sytone::detail {

void output_clock::restart(uint64_t frame, double output_time) {
    known_ = true;
    first_frame_ = frame;
    count_ = 0;
    sum_ = sum_x_ = moved_ = 0;
    last_off_ = 0;
    has_stray_ = false;
    anchor_at(frame, output_time);
    restart_pace(frame);
}

void output_clock::anchor_at(uint64_t frame, double output_time) {
    anchor_frame_ = frame;
    anchor_time_ = output_time;
}

void output_clock::place_line() {
    if (count_ > 0) anchor_time_ = first_time_ + moved_ + (sum_ - slope_ * sum_x_) / count_;
}

void output_clock::restart_pace(uint64_t frame) {
    prior_slope_ = slope_;
    part_count_ = 0;
    part_sum_ = part_frames_ = 0;
    part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
    clear_fit();
}

void output_clock::close_part() {
    if (part_count_ == 0) return;
    double value = part_value_;
    double frame = static_cast<double>(part_frame_);
    if (!has_pace_) {
        value = part_sum_ / part_count_;
        frame = part_frames_ / part_count_;
    }
    part_count_ = 0;
    part_sum_ = part_frames_ = 0;
    const double x = (frame - static_cast<double>(first_frame_)) / rate_;
    if (x <= timing::clock_settled) return;
    const bool early = x < timing::clock_pace_from;
    // The points of a stream's first seconds count while they lie on their
    // line; once they do not (a server settling the buffer moves them),
    // the fit starts again from timing::clock_pace_from.
    if (!early && has_early_ && !clean()) clear_fit();
    has_early_ |= early;
    if (n_ == 0) y0_ = value;
    const double y = value - y0_;
    if (clean() || !early) {
        double residual = 0;
        if (n_ >= 2) {
            const double mean_x = sx_ / n_, mean_y = sy_ / n_;
            residual = y - (mean_y + slope_ * (x - mean_x));
        }
        recent_[parts_ % pace_parts] = residual;
        ++parts_;
    }
    n_ += 1;
    sx_ += x;
    sy_ += y;
    sxx_ += x * x;
    sxy_ += x * y;
    syy_ += y * y;
    const bool follows = clean();
    if (early && !follows) {
        // Not the device's pace after all: the line is as before.
        if (slope_ != prior_slope_) {
            slope_ = prior_slope_;
            place_line();
        }
        return;
    }
    const double spread_x = sxx_ - sx_ * sx_ / n_;
    const double spread_xy = sxy_ - sx_ * sy_ / n_;
    const double prior = follows ? 0 : has_pace_ ? timing::clock_rate_prior : timing::clock_estimate_rate_prior;
    if (spread_x + prior <= 0) return;
    slope_ = (spread_xy + prior * prior_slope_) / (spread_x + prior);
    place_line();
}

bool output_clock::clean() const {
    if (n_ < timing::clock_clean_points) return false;
    const double spread_x = sxx_ - sx_ * sx_ / n_;
    const double spread_xy = sxy_ - sx_ * sy_ / n_;
    const double spread_y = syy_ - sy_ * sy_ / n_;
    const double off_line = spread_y - spread_xy * spread_xy / spread_x;   // the residuals' squares
    return off_line <= (n_ - 2) * timing::clock_clean_pace * timing::clock_clean_pace;
}

void output_clock::clear_fit() {
    parts_ = 0;
    has_early_ = false;
    n_ = sx_ = sy_ = sxx_ = sxy_ = syy_ = 0;
}

void output_clock::add_pace(uint64_t frame, double value) {
    if (frame >= part_end_) {
        close_part();
        part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
    }
    if (part_count_ == 0 || value < part_value_) {
        part_value_ = value;
        part_frame_ = frame;
    }
    part_sum_ += value;
    part_frames_ += static_cast<double>(frame);
    ++part_count_;
}

bool output_clock::output_moved(double off) const {
    if (!has_pace_) return true;
    if (parts_ < 2 * pace_parts) return false;   // a whole window since the line's
    double moved = 0;
    for (double r : recent_) moved += r / pace_parts;
    return moved * off > 0 && std::fabs(moved) >= timing::clock_drift / 2;
}

void output_clock::add(uint64_t frame, double output_time, double callback_time) {
    if (!std::isfinite(output_time)) return;
    if (!known_) {
        restart(frame, output_time);
        return;
    }
    const double age = static_cast<double>(frame - first_frame_) / rate_;
    if (age < timing::clock_track_for) {
        anchor_at(frame, output_time);
        restart_pace(frame);
        return;
    }
    if (callback_time > 0 && std::isfinite(callback_time)) {
        has_pace_ = true;
        add_pace(frame, callback_time - nominal(frame));
    } else if (!has_pace_) {
        add_pace(frame, output_time - nominal(frame));
    }
    const double off = output_time - time_at(static_cast<double>(frame));
    if (std::fabs(off - last_off_) > timing::clock_step) {
        // A step, once the next pair agrees: the line moves by it, and a
        // line still settling starts afresh. The pace stepped too.
        const bool confirmed = has_stray_ && std::fabs(off - stray_off_) <= timing::clock_step;
        has_stray_ = !confirmed;
        stray_off_ = off;
        if (!confirmed) return;
        ++reanchors_;
        if (age <= timing::clock_settled) {
            restart(frame, output_time);
            return;
        }
        moved_ += off - last_off_;
        place_line();
        restart_pace(frame);
        return;
    }
    has_stray_ = false;
    last_off_ = off;
    if (std::fabs(off) > timing::clock_drift && output_moved(off)) {
        ++reanchors_;
        restart(frame, output_time);
        return;
    }
    if (age > timing::clock_settled) return;
    const double x = static_cast<double>(frame - anchor_frame_) / rate_;
    if (count_ == 0) {
        anchor_at(frame, output_time);
        first_time_ = output_time;
        sum_ = sum_x_ = 0;
    } else {
        sum_ += output_time - x - first_time_;
        sum_x_ += x;
    }
    ++count_;
    place_line();
    last_off_ = output_time - time_at(static_cast<double>(frame));
}

double output_clock::time_at(double frame) const {
    return anchor_time_ + (frame - static_cast<double>(anchor_frame_)) / rate_ * (1 + slope_);
}

double output_clock::frame_at(double output_time) const {
    return static_cast<double>(anchor_frame_) + (output_time - anchor_time_) * rate_ / (1 + slope_);
}

}  // namespace sytone::detail
