/*
 * Starts the audio player and lists the library's output devices on standard output, or reports
 * why it cannot.
 */
#include "devices.h"

#include <cstdio>

#include "PL_functions.h"
#include "device.h"

namespace sy_play {

int list_devices() {
    if (const int error = PL_init_player(); error != 0) {
        std::fprintf(stderr, "sy-play: cannot initialise audio (PortAudio error %d)\n", error);
        return 1;
    }
    sytone::detail::list_output_devices(stdout);
    return 0;
}

}  // namespace sy_play
