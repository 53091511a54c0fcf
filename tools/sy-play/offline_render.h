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
    pitch_settings pitch;   // the rate and the reference
};

struct render_result {
    uint64_t frames = 0;
    uint64_t clipped = 0;   // samples (either channel) the clamp to [-1, 1] changed
    float peak = 0;         // the largest magnitude before the clamp
};

// How many frames render() hands over: to the end of the last note or of
// the score, whichever is later.
uint64_t rendered_frames(const score &s, const pitch_settings &pitch);

// Renders every note (each on its own record, filled as SY_enqueue_tone
// fills it, with its plain wave) from its start frame, block by block: the
// notes sounding in a block are each scaled by their level (note_level(),
// waves.h), mixed, clamped to [-1, 1] and handed to the sink before the
// next block is made, so memory does not grow with the score. The peak is
// the mix's before the clamp, the most the score reaches. The fade
// settings are the library's globals at the time of the call.
render_result render(const score &s, const render_settings &settings, const frame_sink &sink);

}  // namespace sy_play
