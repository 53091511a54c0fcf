// The output: what the library asks of the audio system, and nothing more.
// The pool of tone streams and the engine reach the audio system only
// through this interface. output_portaudio.cpp implements it over
// PortAudio, on the output device device.h chooses (it and
// device_portaudio.cpp are the only sources of the library that include
// portaudio.h); tests install a fake whose clocks, callback timing, costs
// and refusals they drive.
//
// Threads: every member of `output` is called on the host's thread only,
// never from an output_callback. Streams are opened, started and closed on
// that thread.
#pragma once

namespace sytone::detail {

// Fills one buffer of a stream: `frames` frames of interleaved stereo
// float at out[0 .. 2 * frames). output_time is when out[0] reaches the
// output, and callback_time when the output asked for the buffer (the
// moment output_time was estimated at), in seconds on the stream's own
// clock (see stream_time); either is 0 when the output cannot tell.
//
// Runs on the output's audio thread. It MUST NOT allocate, lock, block,
// print, make a system call or call the output. It MUST write every frame
// of the buffer. It returns true to be called again for the next buffer,
// false when this buffer is the stream's last: the output then plays out
// what was written and the stream stops (is_active gives 0).
using output_callback = bool (*)(float *out, unsigned long frames, double output_time, double callback_time,
                                 void *user);

// A stream of the output, opaque to its users.
struct output_stream;

// Error codes are PortAudio's: 0 for success, negative for a failure, with
// a text from error_text. This one is given when there is no output device.
constexpr int output_device_unavailable = -9985;   // paDeviceUnavailable

class output {
public:
    virtual ~output() = default;

    // The wall clock, in seconds since the epoch (SY_seconds_since_epoch's).
    virtual double wall_clock() = 0;

    // True when there is an output device to open streams on.
    virtual bool has_device() = 0;
    // The device's own sample rate; MUST be called only when has_device().
    virtual double default_sample_rate() = 0;

    // Opens a stream of two channels of float at sample_rate on the
    // device. On success returns 0 and sets *stream; callback(..., user)
    // is not called before start. On failure returns a negative code and
    // leaves *stream unset.
    virtual int open(output_stream **stream, double sample_rate, output_callback callback, void *user) = 0;
    // Starts an open stream: its callback runs from now on. 0 or a
    // negative code; a stream that failed to start MUST still be closed.
    virtual int start(output_stream *stream) = 0;
    // Closes a stream, stopping it first if it still plays. Once close
    // returns, its callback is not running and will not run again; the
    // stream MUST NOT be used afterwards.
    virtual void close(output_stream *stream) = 0;
    // 1 while the stream plays; 0 once it stopped (its callback returned
    // false and the output played it out, or the output stopped it, as a
    // sound server that went away does); negative if the output no longer
    // knows it. Either of the last two: the stream only waits to be closed.
    virtual int is_active(output_stream *stream) = 0;
    // The stream's clock, in seconds: the clock of output_callback's
    // output_time. Its origin is the output's; only differences and
    // comparisons with output_time mean anything.
    virtual double stream_time(output_stream *stream) = 0;

    // What a code means, for the person reading the terminal.
    virtual const char *error_text(int code) = 0;
};

// The output in use: PortAudio's unless a test installed another.
output &current_output();
// Installs an output for the process (tests); nullptr restores PortAudio's.
// MUST be called while no stream is open.
void set_output(output *replacement);

}  // namespace sytone::detail
