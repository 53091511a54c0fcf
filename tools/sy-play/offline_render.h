// Offline rendering: what live play would send to the device, through the
// library's own tone_callback, mixed block by block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "SY_functions.h"
#include "score.h"

namespace sy_play {

// Receives interleaved stereo frames in order, a block at a time.
using frame_sink = std::function<void(const float *frames, std::size_t count)>;

struct render_settings {
    pitch_settings pitch;
    SY_tone_generator wave = SY_sine_wave_generator;
    float gain = 1;   // linear, applied to every tone
};

struct render_result {
    uint64_t frames = 0;
    uint64_t clipped = 0;   // samples (either channel) the clamp to [-1, 1] changed
    float peak = 0;         // the largest magnitude before the clamp
};

// How many frames render() hands over: to the end of the last tone or of
// the score, whichever is later.
uint64_t rendered_frames(const score &s, const pitch_settings &pitch);

// Renders every tone (each on its own record, filled as SY_enqueue_tone
// fills it) from its start frame, block by block: the tones sounding in a
// block are mixed, scaled by the gain, clamped to [-1, 1] and handed to the
// sink before the next block is made, so memory does not grow with the
// score. The fade settings are the library's globals at the time of the call.
render_result render(const score &s, const render_settings &settings, const frame_sink &sink);

}  // namespace sy_play
