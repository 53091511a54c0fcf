// How tones reach the output: each on a stream of its own, or all mixed in
// one shared stream per sample rate. Host's thread.
#pragma once

namespace sytone::detail {

enum class output_mode { per_tone, shared };

// The mode tones started now use: the environment's SYTONE_OUTPUT, read
// on first use, until SY_set_output_mode chooses.
output_mode current_output_mode();

// The mode a name gives ("per-tone", "shared"); false for any other.
bool output_mode_named(const char *name, output_mode &mode);

}  // namespace sytone::detail
