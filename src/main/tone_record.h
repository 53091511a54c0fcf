// A tone record as SY_enqueue_tone fills it, in one place: the library's
// queue, its tests and in-tree tools build records with it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "SY_types.h"

namespace sytone::detail {

// Float-to-count conversion: truncation toward zero to a signed 64-bit
// value, of which the low 32 bits are kept. NaN gives 0 and values beyond
// the 64-bit range saturate, where the bare conversion is undefined.
inline uint32_t truncate_to_count(double value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    if (std::isnan(value)) return 0;
    if (value >= limit) return static_cast<uint32_t>(std::numeric_limits<int64_t>::max());
    if (value < -limit) return static_cast<uint32_t>(std::numeric_limits<int64_t>::min());
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// A length or a position in frames: truncated toward zero and held to the
// 32-bit count. Negative values and NaN give 0 (an empty tone, not one of
// 2^32 - 44100 frames), and values from the longest count on give it.
inline uint32_t frames_from(double value) {
    constexpr double longest = std::numeric_limits<uint32_t>::max();
    if (!(value > 0)) return 0;
    if (value >= longest) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(value);
}

// A tone of duration seconds at sample_rate frames per second, from its
// first frame: the rate truncated to whole frames per second, the frame
// count the single-precision product as frames_from holds it. left_tone
// and right_tone are left at 0.
inline pa_tone_callback_data tone_record(SY_tone_generator generator, float sample_rate, float duration,
                                         float value) {
    pa_tone_callback_data record{};
    record.tone_generator = generator;
    record.current_sample = 0;
    record.duration = duration;
    record.left_amplitude = 1.0f;
    record.right_amplitude = 1.0f;
    record.sample_rate = truncate_to_count(sample_rate);
    record.sample_count = frames_from(duration * sample_rate);
    record.value = value;
    return record;
}

}  // namespace sytone::detail
