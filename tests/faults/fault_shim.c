// Faults put into PortAudio's stream callbacks, to show that the recorded
// tests fail when the sound is wrong (tests/faults/run). Preloaded
// (LD_PRELOAD) over Pa_OpenStream, it wraps each stream's callback;
// SYTONE_FAULT chooses what the wrapper does:
//   dropout     silences 30 ms in every 0.4 s of sound of each stream (the
//               frames from 60 ms into each 0.4 s of frames that sound);
//   output-time tells every second stream opened an output time 3 ms later
//               than its own (outputBufferDacTime).
// Like the library's callback, the wrapper allocates nothing and calls
// nothing but the callback it wraps.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <portaudio.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum fault { no_fault, dropout, output_time };

struct wrapped {
    PaStreamCallback *callback;
    void *user;
    int channels;
    int dropping;                // dropout: this stream loses frames
    int shifted;                 // output-time: this stream is told a wrong time
    double rate;
    unsigned long sound_frames;  // dropout: frames that sounded so far
};

// Streams are opened on the host's thread; a slot is never reused, since a
// closed stream's callback may be running still.
enum { slots = 65536 };
static struct wrapped streams[slots];
static atomic_int opened;

static enum fault chosen(void) {
    const char *name = getenv("SYTONE_FAULT");
    if (name == NULL || *name == 0) return no_fault;
    if (strcmp(name, "dropout") == 0) return dropout;
    if (strcmp(name, "output-time") == 0) return output_time;
    fprintf(stderr, "fault_shim: SYTONE_FAULT=%s is neither dropout nor output-time\n", name);
    abort();
}

static int with_fault(const void *in, void *out, unsigned long frames, const PaStreamCallbackTimeInfo *time,
                      PaStreamCallbackFlags flags, void *user) {
    struct wrapped *w = user;
    PaStreamCallbackTimeInfo told;
    if (w->shifted && time != NULL) {
        told = *time;
        told.outputBufferDacTime += 0.003;
        time = &told;
    }
    const int result = w->callback(in, out, frames, time, flags, w->user);
    if (!w->dropping || out == NULL) return result;
    float *sample = out;
    const unsigned long period = (unsigned long)(0.4 * w->rate);
    const unsigned long gap_from = (unsigned long)(0.06 * w->rate), gap_to = (unsigned long)(0.09 * w->rate);
    for (unsigned long f = 0; f < frames; ++f, sample += w->channels) {
        int sounding = 0;
        for (int c = 0; c < w->channels; ++c) sounding |= sample[c] != 0.0f;
        if (!sounding) continue;
        const unsigned long at = w->sound_frames++ % period;
        if (at >= gap_from && at < gap_to) memset(sample, 0, sizeof(float) * (size_t)w->channels);
    }
    return result;
}

PaError Pa_OpenStream(PaStream **stream, const PaStreamParameters *input, const PaStreamParameters *output,
                      double rate, unsigned long frames, PaStreamFlags flags, PaStreamCallback *callback,
                      void *user) {
    typedef PaError open_function(PaStream **, const PaStreamParameters *, const PaStreamParameters *, double,
                                  unsigned long, PaStreamFlags, PaStreamCallback *, void *);
    static open_function *real_open;
    if (real_open == NULL) real_open = (open_function *)dlsym(RTLD_NEXT, "Pa_OpenStream");
    const enum fault fault = chosen();
    if (fault == no_fault || callback == NULL || output == NULL || output->sampleFormat != paFloat32) {
        return real_open(stream, input, output, rate, frames, flags, callback, user);
    }
    const int index = atomic_fetch_add(&opened, 1);
    if (index >= slots) {
        fprintf(stderr, "fault_shim: more than %d streams\n", slots);
        abort();
    }
    struct wrapped *w = &streams[index];
    w->callback = callback;
    w->user = user;
    w->channels = output->channelCount;
    w->rate = rate;
    w->dropping = fault == dropout;
    w->shifted = fault == output_time && index % 2 == 1;
    w->sound_frames = 0;
    return real_open(stream, input, output, rate, frames, flags, with_fault, w);
}
