// Rendering a tone record, shared by tone_callback and the library's own
// stream callback. Audio thread: allocates, locks and blocks on nothing.
#pragma once

#include "SY_types.h"

namespace sytone::detail {

// Renders frames of the tone into interleaved stereo and advances
// current_sample by as many, exactly as the envelope's arithmetic states.
// The fade settings are read once per call.
void render(pa_tone_callback_data &data, float *out, unsigned long frames);

}  // namespace sytone::detail
