// The shared output mode's streams: one stream per sample rate in use, whose
// callback mixes every tone of that rate (mixer.h). Everything here runs on
// the host's thread; the streams are opened, started and closed here only.
#pragma once

#include <cstdint>

#include "SY_types.h"

namespace sytone::detail {

// Start of a tick: takes back the tones the streams have mixed out, retires
// those heard whole, and closes a stream the sound server stopped (its
// tones still playing are lost, with a line on standard error).
void collect_shared_streams();

// A tone of this rate waits to start within sink_wake_ahead: its rate's
// stream is to be open by then (it also keeps an idle sink awake).
void want_shared_stream(uint32_t sample_rate);

// End of a tick: makes the tones mixed this tick visible to the callbacks
// together (so tones due together share a frame), opens the streams wanted
// and not open, and closes those no tone has wanted for shared_linger. An
// open made ahead that fails is not fatal: the tone's own start reports it.
void tend_shared_streams();

// Mixes the tone whose frame current_sample is due at wall-clock time
// due_time: that frame reaches the output output_latency after it. Opens
// the rate's stream if it is not open. 0, or the output's error code when
// it refuses the stream. Seen by the callback at the next publish.
int mix_tone_at(pa_tone_callback_data *record, double due_time);
void publish_shared_tones();

// True if the tone's stream can take it now (or can be opened for it).
bool shared_stream_has_room(const pa_tone_callback_data *record);

// True while the tone is being mixed or its last frame has not yet reached
// the output.
bool is_mixing(const pa_tone_callback_data *record);

// True once the stream mixing the tone stopped before it was over;
// forget_lost_from_mix clears the mark.
bool lost_from_mix(const pa_tone_callback_data *record);
void forget_lost_from_mix(const pa_tone_callback_data *record);

// An idle stream stays open this long for the next tone of its rate.
constexpr double shared_linger = 1.0;

}  // namespace sytone::detail
