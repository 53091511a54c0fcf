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

// ---- The mixer ----

namespace {
// Frames mixed at a time: a bus resamples this many at most per call.
constexpr unsigned long piece_frames = 1024;
}  // namespace

mixer::mixer(double sample_rate, size_t capacity, size_t scratch_frames)
    : rate_(sample_rate),
      capacity_(capacity),
      scratch_frames_(scratch_frames),
      armed_(capacity),
      retired_(capacity),
      returned_(capacity + max_rates),
      voices_(new voice[capacity]),
      active_(new rate_bus *[max_rates]),
      scratch_(new float[2 * scratch_frames]),
      sum_(new float[piece_frames]),
      clock_(sample_rate) {}

mixer::~mixer() = default;

// A bus is the host's to reuse or destroy once the callback has let it go
// after taking every tone handed to it.
rate_bus *mixer::bus_for(uint32_t rate) {
    for (bus_return r; returned_.pop(r);) r.bus->returned_seen = r.seen;
    for (auto &b : buses_) {
        if (b->rate() == rate) return b.get();
    }
    if (buses_.size() >= max_rates) {
        const auto idle = std::find_if(buses_.begin(), buses_.end(),
                                       [](const auto &b) { return b->handed == b->returned_seen; });
        if (idle == buses_.end()) return nullptr;
        buses_.erase(idle);
    }
    buses_.push_back(std::make_unique<rate_bus>(rate, static_cast<uint32_t>(std::lround(rate_)), piece_frames));
    return buses_.back().get();
}

mixer::arm_result mixer::arm(pa_tone_callback_data *record, double due_time, late_start when_late) {
    if (in_flight_ >= capacity_) return arm_result::full;
    rate_bus *bus = nullptr;
    if (static_cast<double>(record->sample_rate) != rate_) {
        bus = bus_for(record->sample_rate);
        if (bus == nullptr) return arm_result::too_many_rates;
    }
    if (!armed_.push({record, due_time, bus, when_late})) return arm_result::full;
    if (bus != nullptr) ++bus->handed;
    ++in_flight_;
    return arm_result::armed;
}

void mixer::publish() { armed_.publish(); }

bool mixer::take_retired(retired_tone &tone) {
    if (!retired_.pop(tone)) return false;
    --in_flight_;
    return true;
}

// Finds where a tone not yet started begins among the frames [grid_start,
// grid_start + count) of its rate (the mix's, or its bus's input): false
// while it is due later. Late (its frame lies before them), it begins with
// them, its frames already due skipped unless it plays whole.
bool mixer::place(voice &v, uint64_t grid_start, unsigned long count, unsigned long &offset) {
    offset = 0;
    if (!clock_.known() || !std::isfinite(v.due_time)) return true;
    const double mix_frame = clock_.frame_at(v.due_time);
    const double frame = v.bus != nullptr ? v.bus->input_frame_at(mix_frame) : mix_frame;
    const double at = std::round(frame) - static_cast<double>(grid_start);
    if (!(at < static_cast<double>(count))) return false;
    if (at >= 0) {
        offset = static_cast<unsigned long>(at);
        return true;
    }
    v.missed_by = start_late(*v.record, -at, v.when_late);
    return true;
}

// Adds the voice's frames among [grid_start, grid_start + count) of its
// rate to dst (one channel: render gives both alike); done once it has
// been mixed out.
void mixer::mix_voice(voice &v, float *dst, uint64_t grid_start, unsigned long count, bool &done) {
    unsigned long offset = 0;
    done = false;
    if (!v.started) {
        if (!place(v, grid_start, count, offset)) return;
        v.started = true;
    }
    pa_tone_callback_data &data = *v.record;
    const uint32_t current = load_relaxed(data.current_sample);
    const uint32_t tone_left = current < data.sample_count ? data.sample_count - current : 0;
    const unsigned long tone_frames = std::min<uint64_t>(tone_left, count - offset);
    float *at = dst + offset;
    for (unsigned long rendered = 0; rendered < tone_frames;) {
        const unsigned long n = std::min<unsigned long>(scratch_frames_, tone_frames - rendered);
        render(data, scratch_.get(), n);
        const float *s = scratch_.get();
        for (unsigned long i = 0; i < n; ++i) at[i] += s[2 * i];
        at += n;
        rendered += n;
    }
    if (tone_frames < tone_left) return;
    done = true;
    const uint64_t end = grid_start + offset + tone_frames;
    double end_frame = static_cast<double>(end);
    if (v.bus != nullptr) {
        --v.bus->voices;
        v.bus->hold_until(end);
        end_frame = v.bus->mix_frame_at(end_frame);
    }
    const double heard_by = clock_.known() ? clock_.time_at(end_frame) : std::numeric_limits<double>::quiet_NaN();
    // Never full: it holds no more than the tones in flight.
    retired_.push({v.record, heard_by, v.missed_by});
}

void mixer::take_armed() {
    // Room for every tone in flight: the host arms no more than capacity.
    for (armed_tone tone; voice_count_ < capacity_ && armed_.pop(tone);) {
        voices_[voice_count_++] = {tone.record, tone.due_time, tone.bus, tone.when_late, false, 0};
        rate_bus *bus = tone.bus;
        if (bus == nullptr) continue;
        ++bus->seen;
        ++bus->voices;
        if (!bus->active) {
            bus->active = true;
            bus->start(frames_mixed_);
            active_[active_count_++] = bus;
        }
    }
}

void mixer::mix_piece(float *out, unsigned long frames, bool &any_done) {
    float *sum = sum_.get();
    std::fill(sum, sum + frames, 0.0f);
    for (size_t b = 0; b < active_count_; ++b) active_[b]->prepare(frames);
    size_t kept = 0;
    for (size_t i = 0; i < voice_count_; ++i) {
        voice &v = voices_[i];
        bool done = false;
        if (v.bus == nullptr) {
            mix_voice(v, sum, frames_mixed_, frames, done);
        } else {
            rate_bus &b = *v.bus;
            mix_voice(v, b.piece_input(), b.piece_start(), b.piece_count(), done);
        }
        any_done |= done;
        // The order of the sum stays the order of arming.
        if (!done) voices_[kept++] = v;
    }
    voice_count_ = kept;
    size_t still = 0;
    for (size_t b = 0; b < active_count_; ++b) {
        rate_bus *bus = active_[b];
        bus->resample_into(sum, frames);
        if (bus->voices == 0 && bus->drained()) {
            bus->active = false;
            // Never full: a bus is let go once per tone that started it.
            returned_.push({bus, bus->seen});
        } else {
            active_[still++] = bus;
        }
    }
    if (still != active_count_) returned_.publish();
    active_count_ = still;
    for (unsigned long i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = sum[i];
    frames_mixed_ += frames;
}

void mixer::mix(float *out, unsigned long frames, double output_time, double callback_time) {
    if (output_time > 0) clock_.add(frames_mixed_, output_time, callback_time);
    take_armed();
    bool any_done = false;
    for (unsigned long done = 0; done < frames;) {
        const unsigned long n = std::min(piece_frames, frames - done);
        mix_piece(out + 2 * done, n, any_done);
        done += n;
    }
    if (any_done) retired_.publish();
}

}  // namespace sytone::detail
