/*
 * Renders a schedule of chords to a sink and provides a WAV file that can serve as one. Each
 * frequency of an event is generated in full by tone_callback and added to a sliding window of
 * frames. Before an event is mixed, the window hands over what lies ahead of its start, because no
 * later event can reach back there. The schedule must therefore be in start order.
 */
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sy_play {
namespace {

constexpr std::size_t buffer_frames = 512;

pa_tone_callback_data record_for(SY_tone_generator wave, unsigned rate, float duration, double hz) {
    pa_tone_callback_data record{};
    record.tone_generator = wave;
    record.sample_rate = rate;
    record.duration = duration;
    // The fraction of a frame is dropped: 0.0001 s at 44100 is 4.41 and gives 4 frames.
    record.sample_count = static_cast<uint32_t>(static_cast<int64_t>(duration * static_cast<float>(rate)));
    record.value = static_cast<float>(hz);
    record.left_amplitude = record.right_amplitude = 1.0f;
    return record;
}

// Frames not yet handed to the sink, from frame `first` of the output on.
struct mix_window {
    uint64_t first = 0;
    std::vector<float> samples;   // interleaved stereo

    // The window grows to fit, with silence in any gap. `at` must not lie before `first`, or the
    // unsigned difference wraps. With first 100 and at 150, mixing begins at sample 100.
    void add(uint64_t at, const float *frames, std::size_t count) {
        const std::size_t offset = 2 * (at - first);
        if (samples.size() < offset + 2 * count) samples.resize(offset + 2 * count, 0.0f);
        for (std::size_t i = 0; i < 2 * count; ++i) samples[offset + i] += frames[i];
    }

    // Hands over every frame before `until`, silence where nothing plays.
    void flush(uint64_t until, const frame_sink &sink) {
        // `until` must not be below `first`, for the same unsigned reason.
        const std::size_t count = 2 * (until - first);
        if (samples.size() < count) samples.resize(count, 0.0f);
        // Clamping waits until here because tones still to come may bring a sum back into range.
        for (std::size_t i = 0; i < count; ++i) samples[i] = std::clamp(samples[i], -1.0f, 1.0f);
        if (count > 0) sink(samples.data(), count / 2);
        // What remains is the tails of tones that sound past `until`; they move to the front, so
        // that index 0 is frame `first` again.
        samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(count));
        first = until;
    }
};

}  // namespace

void render(const std::vector<timed_event> &timed, SY_tone_generator wave, unsigned rate, const frame_sink &sink) {
    mix_window window;
    std::vector<float> tone;
    std::vector<float> buffer(2 * buffer_frames);
    for (const timed_event &t : timed) {
        const auto start = static_cast<uint64_t>(std::llround(t.start * rate));
        window.flush(start, sink);
        for (const double hz : t.source->frequencies) {
            pa_tone_callback_data record = record_for(wave, rate, t.duration, hz);
            tone.clear();
            // The callback fills whole buffers; only the tone's own frames count.
            while (tone_callback(nullptr, buffer.data(), buffer_frames, nullptr, 0, &record) == 0) {
                tone.insert(tone.end(), buffer.begin(), buffer.end());
            }
            // The buffer of the call that ends the loop is kept too, as it can hold the tone's
            // last frames.
            tone.insert(tone.end(), buffer.begin(), buffer.end());
            window.add(start, tone.data(), record.sample_count);
        }
    }
    // The tails go out first; then silence fills up to the schedule's end if that is later.
    window.flush(window.first + window.samples.size() / 2, sink);
    const auto end = static_cast<uint64_t>(std::llround(total_seconds(timed) * rate));
    if (end > window.first) window.flush(end, sink);
}

wav_file::wav_file(const std::string &path, unsigned rate, bool pcm16) : path_(path) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr) throw std::runtime_error("cannot write " + path + ": " + sf_strerror(nullptr));
}

// Closes a file that close() has not, for example while an exception unwinds. An error here goes
// unreported, so call close() to learn of one.
wav_file::~wav_file() {
    if (file_ != nullptr) sf_close(file_);
}

// `count` is in frames, so twice as many floats are read.
void wav_file::write(const float *frames, std::size_t count) {
    if (sf_writef_float(file_, frames, static_cast<sf_count_t>(count)) != static_cast<sf_count_t>(count)) {
        throw std::runtime_error("writing " + path_ + " failed: " + sf_strerror(file_));
    }
}

void wav_file::close() {
    const int result = sf_close(file_);
    // Cleared before the throw, so that the destructor does not close the handle again.
    file_ = nullptr;
    if (result != 0) throw std::runtime_error("finishing " + path_ + " failed: " + sf_error_number(result));
}

}  // namespace sy_play
