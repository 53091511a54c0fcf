// The stated arithmetic of the built-in generators, shared by the exported
// functions and the renderer. Each takes the phase t = time * value.
#pragma once

#include <cmath>

namespace sytone::detail {

// The sine's turn, 2 pi to twelve digits, as the generators state it.
constexpr double sine_turn = 6.28318530718;
// The layered wave's sine turns by 2 * 3.141564, not 2 pi.
constexpr double layered_half_turn = 3.141564;

inline float square_of_phase(float t) { return std::fmod(t, 1.0f) - std::fmod(t + 0.5f, 1.0f); }

// Left in double: the layered wave sums it unrounded.
inline double triangle_of_phase(float t) {
    const float x = std::fmod(t - 0.25f, 1.0f);
    return std::fabs(2.0 * x - 1.0) * 2.0 - 1.0;
}

inline double saw_of_phase(float t) { return static_cast<double>(std::fmod((t + t) + 1.0f, 2.0f)) - 1.0; }

inline double sine_of_phase(float t) { return std::sin(static_cast<double>(t) * sine_turn); }

inline double layered_of_phase(float t) {
    const double sum = ((triangle_of_phase(t) + static_cast<double>(square_of_phase(t))) +
                        std::sin(layered_half_turn * static_cast<double>(t) * 2)) +
                       saw_of_phase(t);
    return sum / 4.0;
}

}  // namespace sytone::detail

// This library's own generators, by addresses that a host defining functions
// under the exported names does not change: the renderer recognises them.
extern "C" {
__attribute__((visibility("hidden"))) float sytone_own_sine(float, float) noexcept;
__attribute__((visibility("hidden"))) float sytone_own_square(float, float) noexcept;
__attribute__((visibility("hidden"))) float sytone_own_triangle(float, float) noexcept;
__attribute__((visibility("hidden"))) float sytone_own_saw(float, float) noexcept;
__attribute__((visibility("hidden"))) float sytone_own_layered(float, float) noexcept;
}
