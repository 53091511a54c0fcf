// Reading a WAV file back with libsndfile, for the tests.
#pragma once

#include <sndfile.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace sy_play_test {

// Loads a whole stereo file into one vector per channel, index i being the same frame in both;
// failures are thrown as std::runtime_error.
struct wav {
    SF_INFO info{};
    std::vector<float> left, right;
};

inline wav read_wav(const std::string &path) {
    wav w;
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &w.info);
    if (file == nullptr) throw std::runtime_error("cannot read " + path + ": " + sf_strerror(nullptr));
    std::vector<float> frames(static_cast<std::size_t>(w.info.frames) * w.info.channels);
    // Counts frames, not samples: 100 stereo frames fill 200 floats.
    const sf_count_t got = sf_readf_float(file, frames.data(), w.info.frames);
    sf_close(file);
    // Exactly two channels also keeps frames[i + 1] in range below.
    if (got != w.info.frames || w.info.channels != 2) throw std::runtime_error("short or not stereo: " + path);
    for (std::size_t i = 0; i < frames.size(); i += 2) {
        w.left.push_back(frames[i]);
        w.right.push_back(frames[i + 1]);
    }
    return w;
}

}  // namespace sy_play_test
