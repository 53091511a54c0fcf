/* The sample player library: audio initialisation. */
#ifndef PL_FUNCTIONS_H
#define PL_FUNCTIONS_H

#include "PL_types.h"

/* Every call is noexcept in C++. */
#ifndef SYTONE_NOEXCEPT
#ifdef __cplusplus
#define SYTONE_NOEXCEPT noexcept
#else
#define SYTONE_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Initialises PortAudio for the process and returns its PaError code
 * (0 on success). Host thread; call once before the first stream is opened.
 * ALSA's and JACK's messages are kept off standard error from then on (set
 * an ALSA error handler of your own afterwards to see ALSA's). */
int PL_init_player(void) SYTONE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
