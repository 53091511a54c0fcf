// A stream's output clock: a line through its frames, turned to the
// device's rate.
#include "output_clock.h"

#include <algorithm>
#include <cmath>

#include "timing.h"

namespace sytone::detail {

// Puts the line through this one pair and empties the settling mean. slope_ is kept, so a
// restarted line goes on at the rate learnt so far, which restart_pace makes the new prior.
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

// recent_ is not cleared: with parts_ at 0, output_moved does not read it for a paced stream until
// each entry has been rewritten.
void output_clock::restart_pace(uint64_t frame) {
    prior_slope_ = slope_;
    part_count_ = 0;
    part_sum_ = part_frames_ = 0;
    part_paced_ = false;
    part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
    parts_ = 0;
    pace_fit_ = estimate_fit_ = weighed_fit_ = point_fit{};
}

void output_clock::point_fit::add(double x, double value) {
    // Values are taken from the first one because syy squares them: at 50000 s a square is 2.5e9,
    // where a double no longer resolves the square of a microsecond.
    if (n == 0) y0 = value;
    const double y = value - y0;
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
}

double output_clock::point_fit::off_line() const {
    const double spread_y = syy - sy * sy / n;
    return spread_y - spread_xy() * spread_xy() / spread_x();
}

bool output_clock::point_fit::clean() const {
    return n >= timing::clock_clean_points &&
           off_line() <= (n - 2) * timing::clock_clean_pace * timing::clock_clean_pace;
}

// Measures from the line through the fit's mean point at the slope given, which need not be the
// fit's own.
double output_clock::point_fit::residual(double x, double value, double slope) const {
    if (n < 2) return 0;
    return value - y0 - (sy / n + slope * (x - sx / n));
}

void output_clock::close_part() {
    if (part_count_ == 0) return;
    const double estimate_x = (part_frames_ / part_count_ - static_cast<double>(first_frame_)) / rate_;
    const double estimate = part_sum_ / part_count_;
    const double least_x = (static_cast<double>(part_least_frame_) - static_cast<double>(first_frame_)) / rate_;
    const bool paced = part_paced_;
    // Cleared before the early return, so that a part dropped for lying in the settling time
    // leaves nothing to the next.
    part_count_ = 0;
    part_sum_ = part_frames_ = 0;
    part_paced_ = false;
    if (estimate_x <= timing::clock_settled) return;
    // Taken before the point joins its fit, so that the point is judged by the earlier ones alone.
    recent_[parts_ % pace_parts] = paced ? pace_fit_.residual(least_x, part_least_, slope_)
                                         : estimate_fit_.residual(estimate_x, estimate, slope_);
    ++parts_;
    estimate_fit_.add(estimate_x, estimate);
    if (paced) pace_fit_.add(least_x, part_least_);
    // A server's points of the first second are left out of the rate's
    // weighed fit.
    if (estimate_x > timing::clock_fit_from) {
        // Once callback times have been seen, a part without one adds nothing: an estimate lies
        // later than a pace by the output's delay, and mixing them would bend the fit.
        if (paced) weighed_fit_.add(least_x, part_least_);
        else if (!has_pace_) weighed_fit_.add(estimate_x, estimate);
    }
    fit_slope();
}

void output_clock::fit_slope() {
    const point_fit &rate_fit = has_pace_ ? pace_fit_ : estimate_fit_;
    // The pace first: a server's estimates can creep on a clean line of
    // their own while the frames reach the output as before.
    const point_fit *clean = nullptr;
    if (rate_fit.clean()) {
        clean = &rate_fit;
    } else if (estimate_fit_.clean() && std::fabs(estimate_fit_.slope() - prior_slope_) <= 3 * timing::clock_rate_spread) {
        clean = &estimate_fit_;
    }
    if (clean) {
        slope_ = clean->slope();
    } else if (weighed_fit_.n >= timing::clock_fit_points) {
        // The points' own scatter against how far a device's rate may lie
        // from the rate known before: the prior's weight in seconds squared.
        const double scatter = std::max(weighed_fit_.off_line() / (weighed_fit_.n - 2),
                                        timing::clock_least_scatter * timing::clock_least_scatter);
        const double prior = scatter / (timing::clock_rate_spread * timing::clock_rate_spread);
        // An average of the fit's slope and the prior's, weighted by spread_x and prior. If the
        // scatter were 100 us and the rate spread 20 ppm, prior would be 25, and points with a
        // spread_x of 25 would turn the line halfway.
        slope_ = (weighed_fit_.spread_xy() + prior * prior_slope_) / (weighed_fit_.spread_x() + prior);
    } else {
        slope_ = prior_slope_;
    }
    place_line();
}

void output_clock::add_point(uint64_t frame, bool paced, double pace, double estimate) {
    // The old part closes before this pair is added, and the new end counts from this frame, so a
    // gap in the frames closes one part, not several.
    if (frame >= part_end_) {
        close_part();
        part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
    }
    if (paced && (!part_paced_ || pace < part_least_)) {
        part_paced_ = true;
        part_least_ = pace;
        part_least_frame_ = frame;
    }
    part_sum_ += estimate;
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
    // Frames must not fall below first_frame_: the difference is unsigned and would wrap to a huge
    // age.
    const double age = static_cast<double>(frame - first_frame_) / rate_;
    if (age < timing::clock_track_for) {
        anchor_at(frame, output_time);
        restart_pace(frame);
        return;
    }
    const bool paced = callback_time > 0 && std::isfinite(callback_time);
    has_pace_ |= paced;
    // Comes before off is measured, since closing a part may turn the line.
    add_point(frame, paced, paced ? callback_time - nominal(frame) : 0, output_time - nominal(frame));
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
        // last_off_ stays as it is, being what remains after the move: offsets of 1, 21 and 20 ms,
        // if confirmed as a step, move the line by 19 ms and leave 1.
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
    // Measured again because place_line has just moved the line; the next pair's step is judged
    // against this offset.
    last_off_ = output_time - time_at(static_cast<double>(frame));
}

// At slope 0.0001, 48000 frames at 48000 Hz take 1.0001 s. Frames before the anchor work too, as
// the difference is taken in doubles.
double output_clock::time_at(double frame) const {
    return anchor_time_ + (frame - static_cast<double>(anchor_frame_)) / rate_ * (1 + slope_);
}

double output_clock::frame_at(double output_time) const {
    return static_cast<double>(anchor_frame_) + (output_time - anchor_time_) * rate_ / (1 + slope_);
}

}  // namespace sytone::detail
