// What tests and benchmarks compare the library against: the generators'
// formulas and the envelope's arithmetic written out plainly, one step at a
// time; and tone records built by hand.
#pragma once

#include <math.h>
#include <stdint.h>

#include "SY_functions.h"
#include "tone_record.h"

namespace reference {

inline float sine(float time, float value) {
    float t = time * value;
    double widened = t;
    return (float)sin(widened * 6.28318530718);
}

inline float square(float time, float value) {
    float t = time * value;
    float shifted = t + 0.5f;
    return fmodf(t, 1.0f) - fmodf(shifted, 1.0f);
}

inline double triangle_double(float t) {
    float x = fmodf(t - 0.25f, 1.0f);
    double widened = x;
    return fabs(2.0 * widened - 1.0) * 2.0 - 1.0;
}

inline float triangle(float time, float value) { return (float)triangle_double(time * value); }

inline double saw_double(float t) {
    float doubled = t + t;
    float raised = doubled + 1.0f;
    float r = fmodf(raised, 2.0f);
    double widened = r;
    return widened - 1.0;
}

inline float saw(float time, float value) { return (float)saw_double(time * value); }

inline float layered(float time, float value) {
    float t = time * value;
    double tri = triangle_double(t);
    double sq = square(time, value);
    double widened = t;
    double sn = sin(3.141564 * widened * 2);
    double sw = saw_double(t);
    double sum = tri + sq;
    sum = sum + sn;
    sum = sum + sw;
    return (float)(sum / 4.0);
}

// The library's generators beside their plain formulas.
struct wave {
    const char *name;
    SY_tone_generator generator;
    float (*reference)(float, float);
};

inline const wave builtin_waves[] = {
    {"sine", SY_sine_wave_generator, sine},
    {"square", SY_square_wave_generator, square},
    {"triangle", SY_triangle_wave_generator, triangle},
    {"sawtooth", SY_saw_wave_generator, saw},
    {"layered", SY_lsynth_wave_generator, layered},
};

// The stated arithmetic of one frame of the record. Zero fade settings
// divide by zero on purpose (IEEE infinities and NaN).
__attribute__((no_sanitize("float-divide-by-zero"))) inline float plain_frame(
    float (*generator)(float, float), const pa_tone_callback_data &r, float fade_in, float fade_out,
    uint32_t frame) {
    double cur_second = (double)frame / (double)r.sample_rate;
    float a = (float)(cur_second / (double)fade_in);
    float b = (float)(((double)r.duration - cur_second) / (double)fade_out);
    double fa = pow(fmax(fmin((double)a, 1.0), 0.0), 2.0);
    double fb = pow(fmax(fmin((double)b, 1.0), 0.0), 2.0);
    float fade = (float)(fa * fb);
    float delta = generator((float)cur_second, r.value) * fade;
    if (delta >= 1.0f) delta = 1.0f;
    if (delta <= -1.0f) delta = -1.0f;
    if (isnan(delta)) delta = 0.0f;
    return delta;
}

// Renders frames of the record plainly, frame by frame, as tone_callback
// must: the same floats, without its vector arithmetic.
inline void plain_render(pa_tone_callback_data &data, float *out, unsigned long frames,
                         float (*generator)(float, float)) {
    const float fade_in = tone_fade_in_duration;
    const float fade_out = tone_fade_out_duration;
    float delta = 0;
    for (unsigned long i = 0; i < frames; ++i) {
        delta = plain_frame(generator, data, fade_in, fade_out, data.current_sample);
        out[2 * i] = delta;
        out[2 * i + 1] = delta;
        data.current_sample += 1;
    }
    data.left_tone = delta;
    data.right_tone = delta;
}

// A record as a host fills it by hand: as SY_enqueue_tone fills its own
// (the library's tone_record), from frame `from`.
inline pa_tone_callback_data hand_built_record(SY_tone_generator generator, uint32_t rate, float duration,
                                               float value = 1.0f, uint32_t from = 0) {
    pa_tone_callback_data record = sytone::detail::tone_record(generator, static_cast<float>(rate), duration, value);
    record.current_sample = from;
    return record;
}

}  // namespace reference
