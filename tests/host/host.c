/* A C99 host of the installed library: queues a short tone to start at the
 * next tick, ticks until the queue has run dry, and checks that the tone's
 * record saw every frame played. */
#define _POSIX_C_SOURCE 199309L
#include <stdio.h>
#include <time.h>

#include <LN_functions.h>
#include <PL_functions.h>
#include <PL_types.h>
#include <SY_functions.h>
#include <SY_types.h>

int main(void) {
    const float rate = 44100.0f;
    const float seconds = 0.25f;
    SY_queue *queue_state = SY_get_queue();
    pa_tone_callback_data *tone = SY_enqueue_tone(SY_sine_wave_generator, rate, seconds,
                                                  (float)SY_note_to_hz(440.0, "A", 5), -1.0);
    if (tone == NULL) {
        fprintf(stderr, "host-c: SY_enqueue_tone returned null\n");
        return 1;
    }
    const double give_up = SY_seconds_since_epoch() + 10.0;
    const struct timespec pause = {0, 2000000};
    do {
        SY_tick();
        if (SY_seconds_since_epoch() > give_up) {
            fprintf(stderr, "host-c: the queue has not run dry after 10 s\n");
            return 1;
        }
        nanosleep(&pause, NULL);
    } while (!queue_state->is_empty);

    const int ok = tone->sample_rate == 44100 && tone->sample_count == 11025 &&
                   tone->current_sample >= tone->sample_count;
    printf("host-c: %u of %u frames at %u Hz\n", (unsigned)tone->current_sample,
           (unsigned)tone->sample_count, (unsigned)tone->sample_rate);
    if (!ok) fprintf(stderr, "host-c: expected 11025 of 11025 frames at 44100 Hz\n");
    SY_release_tone(tone);
    return ok ? 0 : 1;
}
