// The five built-in tone generators.
#include "waves.h"

#include "SY_functions.h"
#include "export.h"

using namespace sytone::detail;

extern "C" {

SYTONE_EXPORT float SY_sine_wave_generator(float time, float value) noexcept {
    // The product is rounded to float before the sine widens it to double, so phase steps coarsen
    // as time grows.
    return static_cast<float>(sine_of_phase(time * value));
}

SYTONE_EXPORT float SY_square_wave_generator(float time, float value) noexcept {
    // Phase 0.25 gives 0.25 - 0.75 = -0.5; phase 0.75 gives 0.75 - 0.25 = 0.5.
    return square_of_phase(time * value);
}

SYTONE_EXPORT float SY_triangle_wave_generator(float time, float value) noexcept {
    return static_cast<float>(triangle_of_phase(time * value));
}

SYTONE_EXPORT float SY_saw_wave_generator(float time, float value) noexcept {
    // Starts at 0; at phase 0.5 the remainder wraps from 2 to 0, dropping the wave to -1.
    return static_cast<float>(saw_of_phase(time * value));
}

SYTONE_EXPORT float SY_lsynth_wave_generator(float time, float value) noexcept {
    // At phase 0.25: (1 - 0.5 + about 1 + 0.5) / 4, about 0.5.
    return static_cast<float>(layered_of_phase(time * value));
}

}  // extern "C"

extern "C" {
// An alias target must be defined in this translation unit under its exact symbol name, which C
// linkage leaves unmangled.
float sytone_own_sine(float, float) noexcept __attribute__((alias("SY_sine_wave_generator")));
float sytone_own_square(float, float) noexcept __attribute__((alias("SY_square_wave_generator")));
float sytone_own_triangle(float, float) noexcept __attribute__((alias("SY_triangle_wave_generator")));
float sytone_own_saw(float, float) noexcept __attribute__((alias("SY_saw_wave_generator")));
float sytone_own_layered(float, float) noexcept __attribute__((alias("SY_lsynth_wave_generator")));
}
