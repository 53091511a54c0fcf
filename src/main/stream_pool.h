// The per-tone output mode: the pool of tone streams, one stream of the
// output (output.h) per sounding tone, opened ahead of its tone, padded with
// silence before and after it, reused for the next tone of its rate, and
// closed. It carries out each tick's plan within the plan's budget: it
// starts the due tones, hands idle streams to the tones coming within
// timing::prepare_ahead, then spends the tick's budget on at most one call
// ahead (closing a stopped stream, opening a stream for the earliest coming
// tone, or opening the silent stream, held while a tone is coming within
// timing::sink_wake_ahead). At timing::max_open_streams a due tone that
// may wait waits for a later tick; one that may not (SY_play_tone) gets a
// stream regardless, and the output's refusal is reported.
//
// Everything here runs on the host's thread.
#pragma once

#include "output_mode.h"

namespace sytone::detail {

output_mode &per_tone_mode();

}  // namespace sytone::detail
