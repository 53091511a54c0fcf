// The shared output mode: one stream of the output (output.h) at the
// device's rate, whose callback mixes every tone (mixer.h), resampling those
// at other rates. Each tick it:
// - takes back the tones the streams have mixed out, and reports each
//   played_out once its last frame has reached the output; closes the
//   stream once the sound server stopped it, reporting its unfinished tones
//   lost;
// - mixes the due tones (from their frame, when the plan gives one), all of
//   a tick's together, so that tones due together share a frame; a tone
//   that may wait waits while the stream holds as many tones as it can;
// - opens the stream for coming tones (it also keeps an idle sink awake),
//   and closes it once no tone has wanted it for its linger
//   (timing::shared_linger, longer where the open was slow).
// carry_out gives the output's code when it refused the stream a due tone
// needs; a tone at a rate outside 1000-384000 Hz is refused as PortAudio
// refuses a stream at that rate (paInvalidSampleRate). An open for coming tones that fails is not retried while they keep
// coming: their start reports it. A record is held while a stream mixes it
// or its last frame has not yet reached the output.
//
// Everything here runs on the host's thread; the streams are opened,
// started and closed here only.
#pragma once

#include "output_mode.h"

namespace sytone::detail {

output_mode &shared_mode();

}  // namespace sytone::detail
