// The generators' formulas written out plainly, one step at a time, for
// tests and benchmarks to compare the library against.
#pragma once

#include <math.h>

#include "SY_functions.h"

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

}  // namespace reference
