/* The records of the tone library. Hosts and the companion libraries share
 * them by address: fields keep this order and the platform's natural
 * alignment. */
#ifndef SY_TYPES_H
#define SY_TYPES_H

#include <stdint.h>

#include "PL_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A tone generator: time in seconds since the tone began and the tone's
 * value (the frequency in Hz for the built-in generators) -> one sample,
 * nominally in [-1, 1]. */
typedef float (*SY_tone_generator)(float time, float value);

/* One tone, rendered by tone_callback. */
typedef struct pa_tone_callback_data {
    float left_tone;            /* last left sample written, after clamping */
    float right_tone;           /* last right sample written */
    float left_amplitude;       /* 1.0 when created; not applied */
    float right_amplitude;      /* 1.0 when created; not applied */
    SY_tone_generator tone_generator;
    uint32_t current_sample;    /* next frame to render; shared with the audio thread */
    uint32_t sample_count;      /* frames in the tone */
    uint32_t sample_rate;       /* frames per second */
    float duration;             /* seconds, used by the fade-out */
    float value;                /* second argument of the generator */
} pa_tone_callback_data;

/* One element of the sound queue. The list library finds its links at the
 * start of the record. */
typedef struct SY_sound {
    void *LN_next;
    void *LN_prev;
    pa_tone_callback_data *tone_data;  /* the tone this element plays, or null */
    pa_callback_data *sound_data;      /* a sample-player sound, or null */
    uint8_t is_started;                /* 1 once the element has started */
    double sample_rate;                /* frames per second, for late starts */
    double start_time;                 /* seconds since the Unix epoch; negative: next tick */
} SY_sound;

/* The queue of the process. */
typedef struct SY_queue {
    uint8_t is_empty;   /* 1 after a tick that found no element, and after SY_get_queue */
    SY_sound *sounds;   /* the element appended last, or null when empty */
} SY_queue;

#ifdef __cplusplus
}
#endif

#endif
