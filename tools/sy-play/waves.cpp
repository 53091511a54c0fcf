/*
 * Turns a wave and a velocity into a bare function pointer that plays at the right loudness. One
 * shared table holds a level per velocity, filled at startup without a master gain and refilled by
 * set_master_gain. A grid of functions, built at compile time, has each wave and velocity baked in
 * as template arguments and reads that table on every call.
 */
#include "waves.h"

#include <array>
#include <utility>

namespace sy_play {

const SY_tone_generator waves[wave_count] = {SY_sine_wave_generator, SY_square_wave_generator,
                                             SY_triangle_wave_generator, SY_saw_wave_generator,
                                             SY_lsynth_wave_generator};

namespace {

constexpr std::size_t velocities = full_velocity + 1;

std::array<float, velocities> levels = [] {
    std::array<float, velocities> l{};
    for (std::size_t v = 0; v < velocities; ++v) l[v] = static_cast<float>(velocity_gain(static_cast<unsigned>(v)));
    return l;
}();

template <std::size_t wave, std::size_t velocity>
float scaled(float time, float value) {
    return waves[wave](time, value) * levels[velocity];
}

template <std::size_t wave, std::size_t... velocity>
constexpr std::array<SY_tone_generator, velocities> row(std::index_sequence<velocity...>) {
    return {scaled<wave, velocity>...};
}

template <std::size_t... wave>
constexpr std::array<std::array<SY_tone_generator, velocities>, wave_count> table(std::index_sequence<wave...>) {
    return {row<wave>(std::make_index_sequence<velocities>())...};
}

constexpr auto scaled_generators = table(std::make_index_sequence<wave_count>());

}  // namespace

void set_master_gain(float gain) {
    for (std::size_t v = 0; v < velocities; ++v) levels[v] = static_cast<float>(gain * velocity_gain(static_cast<unsigned>(v)));
}

float note_level(unsigned velocity) { return levels[velocity < velocities ? velocity : full_velocity]; }

SY_tone_generator generator_for(unsigned wave, unsigned velocity) {
    if (wave >= wave_count) wave = sine_wave;
    if (velocity >= velocities) velocity = full_velocity;
    // The choice is fixed when the pointer is taken: a scaled generator follows a later change of
    // levels, a plain one does not, so the gain has to be set first.
    return levels[velocity] == 1.0f ? waves[wave] : scaled_generators[wave][velocity];
}

}  // namespace sy_play
