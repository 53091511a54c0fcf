// A sample rate's bus: its tones' sum, resampled into the mix.
#include "rate_bus.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace sytone::detail {

rate_bus::rate_bus(uint32_t rate, uint32_t mix_rate, unsigned long piece)
    : rate_(rate), mix_rate_(mix_rate), piece_(piece) {
    int error = 0;
    state_ = speex_resampler_init(1, rate, mix_rate, quality, &error);
    if (state_ == nullptr) throw std::bad_alloc();
    latency_ = static_cast<unsigned long>(speex_resampler_get_input_latency(state_));
    // Room for one piece's input plus frames the resampler has yet to take: rate 24000, mix rate
    // 48000 and piece 480 give 240 + 4 * latency_ + 16.
    capacity_ = static_cast<size_t>(std::ceil(static_cast<double>(piece) * rate / mix_rate)) + 4 * latency_ + 16;
    input_.reset(new float[capacity_]);
}

rate_bus::~rate_bus() { speex_resampler_destroy(state_); }

void rate_bus::start(uint64_t origin) {
    speex_resampler_reset_mem(state_);
    // Must follow the reset, which would undo it: dropping the leading delay makes the first
    // output line up with input frame 0.
    speex_resampler_skip_zeros(state_);
    origin_ = origin;
    consumed_ = rendered_ = piece_start_ = produced_ = drained_at_ = 0;
}

// Negative before origin_. With origin_ 1000, rate 24000 and mix rate 48000, mix frame 1480 gives
// 240.
double rate_bus::input_frame_at(double mix_frame) const {
    return (mix_frame - static_cast<double>(origin_)) * rate_ / mix_rate_;
}

double rate_bus::mix_frame_at(double input_frame) const {
    return static_cast<double>(origin_) + input_frame * mix_rate_ / rate_;
}

void rate_bus::prepare(unsigned long frames) {
    // Output j needs the input up to j * rate / mix_rate plus the
    // resampler's look-ahead.
    const uint64_t last_out = produced_ + std::min(frames, piece_);
    // Counted from the start, not per piece, so rounding never accumulates.
    const uint64_t needed = last_out * rate_ / mix_rate_ + latency_ + 2;
    // Set before the early return, so that piece_count() is 0 when earlier calls already rendered
    // enough.
    piece_start_ = rendered_;
    if (needed <= rendered_) return;
    float *at = piece_input();
    std::fill(at, at + (needed - rendered_), 0.0f);
    rendered_ = needed;
}

void rate_bus::resample_into(float *mono, unsigned long frames) {
    float out[1024];
    for (unsigned long done = 0; done < frames;) {
        // In: frames available; out: frames taken.
        spx_uint32_t in_len = static_cast<spx_uint32_t>(rendered_ - consumed_);
        spx_uint32_t out_len = static_cast<spx_uint32_t>(std::min<unsigned long>(frames - done, std::size(out)));
        speex_resampler_process_float(state_, 0, input_.get(), &in_len, out, &out_len);
        for (spx_uint32_t i = 0; i < out_len; ++i) mono[done + i] += out[i];
        consumed_ += in_len;
        // Keeps input_[0] at frame consumed_, which piece_input() relies on; the ranges may
        // overlap.
        std::memmove(input_.get(), input_.get() + in_len, (rendered_ - consumed_) * sizeof(float));
        produced_ += out_len;
        done += out_len;
        // input() gave what these frames need: no output means no input.
        if (out_len == 0) break;
    }
}

}  // namespace sytone::detail
