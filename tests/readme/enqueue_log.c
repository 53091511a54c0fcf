/* Linked into the README's programs with -Wl,--wrap=SY_enqueue_tone: each
 * tone a program enqueues is appended to the file SYTONE_ENQUEUE_LOG names
 * (value, duration, start time, time of the call), so that the test knows
 * what the recording should hold. */
#include <stdio.h>
#include <stdlib.h>

#include "SY_functions.h"

pa_tone_callback_data *__real_SY_enqueue_tone(SY_tone_generator tone_generator, float sample_rate, float duration,
                                              float value, double start_time);

pa_tone_callback_data *__wrap_SY_enqueue_tone(SY_tone_generator tone_generator, float sample_rate, float duration,
                                              float value, double start_time) {
    const double called = SY_seconds_since_epoch();
    pa_tone_callback_data *tone = __real_SY_enqueue_tone(tone_generator, sample_rate, duration, value, start_time);
    const char *path = getenv("SYTONE_ENQUEUE_LOG");
    FILE *log = tone != NULL && path != NULL ? fopen(path, "a") : NULL;
    if (log != NULL) {
        fprintf(log, "%.9g %.9g %.6f %.6f\n", value, duration, start_time, called);
        fclose(log);
    }
    return tone;
}
