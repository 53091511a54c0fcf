// The choice of output mode (output_mode.h): the environment's
// SYTONE_OUTPUT, read on first use, until SY_set_output_mode chooses.
// Host's thread.
#pragma once

#include <span>

#include "output_mode.h"

namespace sytone::detail {

// The mode tones started now use.
output_mode &current_output_mode();

// Every mode, the default ("per-tone") first.
std::span<output_mode *const> output_modes();

}  // namespace sytone::detail
