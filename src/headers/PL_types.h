/* The sample player's per-sound record. Hosts share it with the tone
 * scheduler by address, so the fields keep this order and the platform's
 * natural alignment. */
#ifndef PL_TYPES_H
#define PL_TYPES_H

#include <stdint.h>

typedef struct pa_callback_data {
    float current_sample;      /* playback position, in frames (fractional) */
    float *pcm_data;
    uint32_t channel_count;
    uint32_t sample_count;     /* length of the sound, in frames */
    double *pitch_multiplier;
    double *speed_multiplier;
    uint8_t *should_loop_audio;
    void (*end_function)(void *);
    void *custom_pointer_for_end_function;
} pa_callback_data;

#endif
