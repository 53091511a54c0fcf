// The tones of one sample rate other than the mix's: summed at their own
// rate, then resampled into the mix by one resampler (speexdsp's), so that
// a rate costs one resampler however many of its tones sound. Every piece
// of state is allocated by the constructor, on the host's thread; the
// audio thread's calls allocate, lock and block on nothing.
//
// Frames: the bus's input frame i sounds at mix frame origin + i * mix_rate
// / rate exactly (the resampler's delay is skipped), from the mix frame the
// bus was started at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct SpeexResamplerState_;

namespace sytone::detail {

class rate_bus {
public:
    // Renders pieces of up to `piece` mix frames. Throws std::bad_alloc
    // when the resampler cannot be made.
    rate_bus(uint32_t rate, uint32_t mix_rate, unsigned long piece);
    ~rate_bus();
    rate_bus(const rate_bus &) = delete;
    rate_bus &operator=(const rate_bus &) = delete;

    uint32_t rate() const { return rate_; }
    // The resampler's quality: speexdsp's "desktop" preset (about 100 dB of
    // stop band, 89 % of the band passed).
    static constexpr int quality = 5;

    // ---- Audio thread ----
    // Starts afresh, its input frame 0 sounding at mix frame `origin`.
    void start(uint64_t origin);
    // The input frame (fractional) that sounds at a mix frame; the reverse.
    double input_frame_at(double mix_frame) const;
    double mix_frame_at(double input_frame) const;
    // Makes room for the input the next `frames` mix frames (at most
    // `piece`) need, zeroed: input frames [piece_start(), + piece_count())
    // at piece_input(). Tones add their samples there; then resample_into
    // adds those mix frames to `mono`.
    void prepare(unsigned long frames);
    float *piece_input() { return input_.get() + (piece_start_ - consumed_); }
    uint64_t piece_start() const { return piece_start_; }
    unsigned long piece_count() const { return static_cast<unsigned long>(rendered_ - piece_start_); }
    void resample_into(float *mono, unsigned long frames);
    // True once every frame rendered has been resampled out, when no tone
    // adds to it.
    bool drained() const { return consumed_ >= drained_at_; }
    void hold_until(uint64_t input_frame) { drained_at_ = input_frame + 2 * latency_; }

    // The callback's bookkeeping.
    bool active = false;
    unsigned voices = 0;      // tones of it being mixed
    uint64_t seen = 0;        // tones of it the callback has taken
    // The host's.
    uint64_t handed = 0;      // tones of it armed
    uint64_t returned_seen = 0;   // `seen` when the callback last let it go

private:
    const uint32_t rate_, mix_rate_;
    const unsigned long piece_;
    SpeexResamplerState_ *state_ = nullptr;
    unsigned long latency_ = 0;   // input frames the resampler looks ahead
    std::unique_ptr<float[]> input_;
    size_t capacity_ = 0;
    uint64_t origin_ = 0;
    uint64_t consumed_ = 0;       // input frames the resampler has taken
    uint64_t rendered_ = 0;       // input frames written; input_[0] is frame consumed_
    uint64_t piece_start_ = 0;
    uint64_t produced_ = 0;       // mix frames given out
    uint64_t drained_at_ = 0;
};

}  // namespace sytone::detail
