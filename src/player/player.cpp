// The sample player library: audio initialisation for the process.
#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <initializer_list>
#include <portaudio.h>

#include "PL_functions.h"
#include "export.h"

namespace {

void silent_alsa_error(const char *, int, const char *, int, const char *, ...) {}
void silent_jack_message(const char *) {}

// PortAudio probes JACK when it initialises, and JACK reports a missing
// server on standard error. JACK is reached through the process's symbols,
// so a PortAudio built without it needs nothing here.
void silence_jack() {
    using setter = void (*)(void (*)(const char *));
    for (const char *name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<setter>(dlsym(RTLD_DEFAULT, name))) set(silent_jack_message);
    }
}

}  // namespace

extern "C" SYTONE_EXPORT int PL_init_player(void) noexcept {
    // ALSA prints a line for every device it cannot open while PortAudio
    // enumerates them, and one for every underrun it recovers from while
    // streams play; none of it concerns the host, and PortAudio reports
    // what does. A host that wants ALSA's messages sets its own handler
    // afterwards.
    snd_lib_error_set_handler(silent_alsa_error);
    silence_jack();
    return Pa_Initialize();
}
