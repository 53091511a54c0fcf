// Rendering a tone record, shared by tone_callback and the library's own
// stream callbacks. Audio thread: allocates, locks and blocks on nothing.
#pragma once

#include "SY_types.h"

namespace sytone::detail {

// Renders frames of the tone into interleaved stereo and advances
// current_sample by as many, exactly as the envelope's arithmetic states.
// The fade settings are read once per call.
void render(pa_tone_callback_data &data, float *out, unsigned long frames);

// What a stream does with a tone whose frame current_sample it can sound
// only after that frame was due.
enum class late_start : unsigned char {
    skip_due_frames,   // skip what was due, so that it still ends on time (a tone with a start time)
    play_whole,        // play it whole from current_sample, late (SY_play_tone, a negative start time)
};

// A late start: advances current_sample past the frames that should already
// have sounded (up to the tone's end), so that the tone still ends on time.
// True when it skipped every frame the tone had left (it had some): none of
// it will be heard.
bool skip_frames(pa_tone_callback_data &data, double frames);

// A tone whose frame current_sample reaches the output late_frames after it
// was due, started as when_late says: the seconds by which it missed its
// whole sound (0 while any of it is heard).
double start_late(pa_tone_callback_data &data, double late_frames, late_start when_late);

}  // namespace sytone::detail
