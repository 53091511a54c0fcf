// sy-play --list-devices.
#pragma once

namespace sy_play {

// Prints the output devices, one a line, marking with '*' the one the
// library plays on (SYTONE_DEVICE's, or its own choice); 0, or 1 when
// audio cannot be initialised.
int list_devices();

}  // namespace sy_play
