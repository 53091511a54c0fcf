// The shared stream's mixer: placement from a fitted output clock, the
// hand-off of tones, and the sum of their rendered frames.
#include "mixer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "render.h"
#include "relaxed.h"
#include "timing.h"

namespace sytone::detail {

// ---- The output clock ----

void output_clock::restart(uint64_t frame, double output_time) {
    known_ = true;
    first_frame_ = frame;
    count_ = 0;
    last_off_ = 0;
    has_stray_ = false;
    anchor_at(frame, output_time);
    restart_pace(frame);
}

void output_clock::anchor_at(uint64_t frame, double output_time) {
    anchor_frame_ = frame;
    anchor_time_ = output_time;
}

void output_clock::restart_pace(uint64_t frame) {
    parts_ = 0;
    part_least_ = std::numeric_limits<double>::infinity();
    part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
}

void output_clock::add_pace(uint64_t frame, double pace) {
    if (frame >= part_end_) {
        if (std::isfinite(part_least_)) {
            least_[parts_ % pace_parts] = part_least_;
            if (++parts_ == pace_parts) pace_at_line_ = *std::min_element(least_, least_ + pace_parts);
        }
        part_least_ = std::numeric_limits<double>::infinity();
        part_end_ = frame + static_cast<uint64_t>(timing::clock_pace_window / pace_parts * rate_);
    }
    part_least_ = std::min(part_least_, pace);
}

bool output_clock::output_moved(double off) const {
    if (!has_pace_) return true;
    if (parts_ < 2 * pace_parts) return false;   // a whole window since the line's
    const double moved = *std::min_element(least_, least_ + pace_parts) - pace_at_line_;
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
        add_pace(frame, callback_time - static_cast<double>(frame) / rate_);
    }
    const double off = output_time - time_at(static_cast<double>(frame));
    if (std::fabs(off - last_off_) > timing::clock_step) {
        // A step, once the next pair agrees: the line moves by it, and a
        // line still settling starts afresh.
        const bool confirmed = has_stray_ && std::fabs(off - stray_off_) <= timing::clock_step;
        has_stray_ = !confirmed;
        stray_off_ = off;
        if (!confirmed) return;
        ++reanchors_;
        if (age <= timing::clock_settled) {
            restart(frame, output_time);
            return;
        }
        anchor_time_ += off - last_off_;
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
    if (count_ == 0) {
        anchor_at(frame, output_time);
        first_time_ = output_time;
        sum_ = 0;
    } else {
        sum_ += output_time - static_cast<double>(frame - anchor_frame_) / rate_ - first_time_;
    }
    ++count_;
    anchor_time_ = first_time_ + sum_ / count_;
    last_off_ = output_time - time_at(static_cast<double>(frame));
}

double output_clock::time_at(double frame) const {
    return anchor_time_ + (frame - static_cast<double>(anchor_frame_)) / rate_;
}

double output_clock::frame_at(double output_time) const {
    return static_cast<double>(anchor_frame_) + (output_time - anchor_time_) * rate_;
}

// ---- The mixer ----

mixer::mixer(double sample_rate, size_t capacity, size_t scratch_frames)
    : rate_(sample_rate),
      capacity_(capacity),
      scratch_frames_(scratch_frames),
      armed_(capacity),
      retired_(capacity),
      voices_(new voice[capacity]),
      scratch_(new float[2 * scratch_frames]),
      clock_(sample_rate) {}

bool mixer::arm(pa_tone_callback_data *record, double due_time) {
    if (in_flight_ >= capacity_ || !armed_.push({record, due_time})) return false;
    ++in_flight_;
    return true;
}

void mixer::publish() { armed_.publish(); }

bool mixer::take_retired(retired_tone &tone) {
    if (!retired_.pop(tone)) return false;
    --in_flight_;
    return true;
}

// Finds where a tone not yet started begins in a buffer of `frames`
// frames from frames_mixed_: false while it is due in a later buffer.
// Late (its frame lies in a buffer already mixed), it begins with the
// buffer, its frames already due skipped.
bool mixer::place(voice &v, unsigned long frames, unsigned long &offset) {
    offset = 0;
    if (!clock_.known() || !std::isfinite(v.due_time)) return true;
    const double at = std::round(clock_.frame_at(v.due_time)) - static_cast<double>(frames_mixed_);
    if (!(at < static_cast<double>(frames))) return false;
    if (at >= 0) {
        offset = static_cast<unsigned long>(at);
        return true;
    }
    skip_frames(*v.record, -at);
    return true;
}

// Adds the voice's frames of this buffer to out; done once it has been
// mixed out.
void mixer::mix_voice(voice &v, float *out, unsigned long frames, bool &done) {
    unsigned long offset = 0;
    done = false;
    if (!v.started) {
        if (!place(v, frames, offset)) return;
        v.started = true;
    }
    pa_tone_callback_data &data = *v.record;
    const uint32_t current = load_relaxed(data.current_sample);
    const uint32_t tone_left = current < data.sample_count ? data.sample_count - current : 0;
    const unsigned long tone_frames = std::min<uint64_t>(tone_left, frames - offset);
    float *at = out + 2 * offset;
    for (unsigned long rendered = 0; rendered < tone_frames;) {
        const unsigned long n = std::min<unsigned long>(scratch_frames_, tone_frames - rendered);
        render(data, scratch_.get(), n);
        const float *s = scratch_.get();
        for (unsigned long i = 0; i < 2 * n; ++i) at[i] += s[i];
        at += 2 * n;
        rendered += n;
    }
    if (tone_frames < tone_left) return;
    done = true;
    const double end_frame = static_cast<double>(frames_mixed_ + offset + tone_frames);
    const double heard_by = clock_.known() ? clock_.time_at(end_frame) : std::numeric_limits<double>::quiet_NaN();
    // Never full: it holds no more than the tones in flight.
    retired_.push({v.record, heard_by});
}

void mixer::mix(float *out, unsigned long frames, double output_time, double callback_time) {
    if (output_time > 0) clock_.add(frames_mixed_, output_time, callback_time);
    // Room for every tone in flight: the host arms no more than capacity.
    for (armed_tone tone; voice_count_ < capacity_ && armed_.pop(tone);) {
        voices_[voice_count_++] = {tone.record, tone.due_time, false};
    }
    std::fill(out, out + 2 * frames, 0.0f);
    size_t kept = 0;
    bool any_done = false;
    for (size_t i = 0; i < voice_count_; ++i) {
        bool done = false;
        mix_voice(voices_[i], out, frames, done);
        any_done |= done;
        // The order of the sum stays the order of arming.
        if (!done) voices_[kept++] = voices_[i];
    }
    voice_count_ = kept;
    if (any_done) retired_.publish();
    frames_mixed_ += frames;
}

}  // namespace sytone::detail
