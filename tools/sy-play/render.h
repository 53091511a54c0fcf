// Offline rendering: what live play would send to the device, through the
// library's own tone_callback, mixed into a WAV file.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <functional>
#include <string>

#include "SY_functions.h"
#include "score.h"

namespace sy_play {

// Receives interleaved stereo frames in order.
using frame_sink = std::function<void(const float *frames, std::size_t count)>;

// Renders every tone of the schedule (each on its own record, filled as
// SY_enqueue_tone fills it) at its start frame, mixes and clips to [-1, 1].
// The fade settings are the library's globals at the time of the call.
void render(const std::vector<timed_event> &timed, SY_tone_generator wave, unsigned rate, const frame_sink &sink);

// A stereo WAV file open for writing: 32-bit float, or 16-bit PCM.
class wav_file {
public:
    // Throws std::runtime_error naming the path and libsndfile's reason.
    wav_file(const std::string &path, unsigned rate, bool pcm16);
    ~wav_file();
    wav_file(const wav_file &) = delete;
    wav_file &operator=(const wav_file &) = delete;

    void write(const float *frames, std::size_t count);   // throws on a short write
    void close();                                         // throws if the file cannot be finished

private:
    std::string path_;
    SNDFILE *file_ = nullptr;
};

}  // namespace sy_play
