/* The tone library: generators, pitch, the tone stream and the scheduler.
 *
 * Threads: the scheduler calls (SY_enqueue_tone, SY_tick, iterator,
 * SY_get_queue, SY_release_tone) and SY_play_tone belong to one host thread.
 * Generators, pitch functions and SY_seconds_since_epoch are pure and safe on
 * any thread. tone_callback runs on PortAudio's audio thread. */
#ifndef SY_FUNCTIONS_H
#define SY_FUNCTIONS_H

#include <stdint.h>

#include "SY_types.h"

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

struct PaStreamCallbackTimeInfo;

/* Generators: (time in seconds, frequency in Hz) -> sample. Any thread. */
float SY_sine_wave_generator(float time, float value) SYTONE_NOEXCEPT;
float SY_square_wave_generator(float time, float value) SYTONE_NOEXCEPT; /* amplitude 0.5 */
float SY_triangle_wave_generator(float time, float value) SYTONE_NOEXCEPT;
float SY_saw_wave_generator(float time, float value) SYTONE_NOEXCEPT;
float SY_lsynth_wave_generator(float time, float value) SYTONE_NOEXCEPT; /* mean of the four */

/* Pitch, equal temperament. reference_note is the frequency of A in
 * octave 5, in Hz. Any thread. */
double SY_semitones_to_hz(double reference_note, double semitones) SYTONE_NOEXCEPT;
/* note: natural letter then an optional modifier ('#'/'s' sharp, 'b'/'f'
 * flat); characters after the second are not read. A null or empty note
 * reads as A. */
double SY_note_to_hz(double reference_note, const char *note, uint32_t octave) SYTONE_NOEXCEPT;

/* Fade lengths in seconds, read by every callback (0.05 each at load). */
extern float tone_fade_in_duration;
extern float tone_fade_out_duration;

/* PortAudio stream callback rendering the pa_tone_callback_data behind
 * user_data into interleaved stereo floats. Audio thread. Returns 1
 * (paComplete) once current_sample has reached sample_count, else 0. */
int tone_callback(const void *input, void *output, unsigned long frames_per_buffer,
                  const struct PaStreamCallbackTimeInfo *time_info,
                  unsigned long status_flags, void *user_data) SYTONE_NOEXCEPT;

/* Opens and starts a stream on the default output device for the tone and
 * returns callback_data. PortAudio must be initialised (PL_init_player). If
 * the stream cannot be opened or started, prints "PortAudio error: N" to
 * standard output and ends the process with status 1. Host thread. */
pa_tone_callback_data *SY_play_tone(pa_tone_callback_data *callback_data) SYTONE_NOEXCEPT;

/* The queue of the process, and whether the player has been initialised
 * (set it to 1 to skip PL_init_player). */
extern SY_queue queue;
extern uint8_t player_is_initialized;

/* Queues a tone starting at start_time (seconds since the Unix epoch;
 * negative: at the next tick) and returns its record. The record stays
 * valid until it is given back with SY_release_tone. Host thread. */
pa_tone_callback_data *SY_enqueue_tone(SY_tone_generator tone_generator, float sample_rate,
                                       float duration, float value, double start_time) SYTONE_NOEXCEPT;

/* Starts the queued sounds that are due and retires the finished ones.
 * Call regularly from the host's loop. Host thread. */
void SY_tick(void) SYTONE_NOEXCEPT;

/* The per-element step of SY_tick (operand: an SY_sound; ptr unused). */
void iterator(void *operand, void *ptr) SYTONE_NOEXCEPT;

/* Sets queue.is_empty to 1 and returns &queue. Host thread. */
SY_queue *SY_get_queue(void) SYTONE_NOEXCEPT;

/* The wall clock, in seconds since the Unix epoch. Any thread. */
double SY_seconds_since_epoch(void) SYTONE_NOEXCEPT;

/* Gives a record from SY_enqueue_tone back to the library, which frees it
 * as soon as its tone is over and its stream closed. The record must not be
 * used afterwards. Null is ignored. Host thread. */
void SY_release_tone(pa_tone_callback_data *callback_data) SYTONE_NOEXCEPT;

/* Chooses how tones reach the output device from now on: "per-tone" (each
 * tone on a stream of its own, the default) or "shared" (one stream at the
 * device's rate mixes every tone, resampling those at other rates).
 * Overrides the environment variable
 * SYTONE_OUTPUT. Tones already playing finish as they began. Returns 0, or
 * -1 for any other name (with a line on standard error; the mode stays).
 * Host thread. */
int SY_set_output_mode(const char *mode) SYTONE_NOEXCEPT;

/* Sets the output latency: how long after its start time a tone's first
 * frame reaches the output, in either mode (0.1 s unless the environment
 * variable SYTONE_LATENCY, read when the first tone is surveyed, says
 * otherwise; overridden by this call). At 0 a tone sounds at its start
 * time when it was enqueued with enough notice for its stream to run by
 * then; with less it starts late, the frames already due skipped. A tone
 * is handed to its stream (its element started) 0.1 s before its first
 * frame is due at the output: at the default latency, at its start time.
 * Tones already handed over keep their placement. Returns 0, or -1 for a
 * value that is negative, not finite or over 10 s (with a line on
 * standard error; the latency stays). Host thread. */
int SY_set_latency(double seconds) SYTONE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
