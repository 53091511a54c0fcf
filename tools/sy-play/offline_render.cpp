/*
 * Mixes a score into one stereo stream a block at a time, so that notes of any length overlap
 * without the whole output being held. Notes enter a list of sounding ones once the block reaches
 * their start, and each keeps its own record there, whose sample position carries its progress
 * from block to block. The admission loop moves through the score only once, so the notes must
 * come sorted by start. Each block is measured, then clamped, then handed over, in that order.
 */
#include "offline_render.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "tone_record.h"
#include "waves.h"

namespace sy_play {
namespace {

constexpr std::size_t block_frames = 4096;

// The record live play's SY_enqueue_tone would make for the note, so that
// both give a note the same frames.
pa_tone_callback_data record_for(SY_tone_generator wave, unsigned rate, float duration, double hz) {
    // The pitch arrives as a double and is narrowed here, where the record is made.
    return sytone::detail::tone_record(wave, static_cast<float>(rate), duration, static_cast<float>(hz));
}

// Rounds to the nearest frame: 0.00002 s at 44100 is 0.882 and starts at frame 1.
uint64_t start_frame(double seconds, unsigned rate) { return static_cast<uint64_t>(std::llround(seconds * rate)); }

// The largest |sample|. Magnitudes of finite floats order as their bits
// do, and an unsigned maximum vectorises.
float largest_magnitude(const float *samples, std::size_t count) {
    uint32_t top = 0;
    for (std::size_t i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, samples + i, sizeof bits);
        // Dropping the sign bit makes the value a magnitude: -0.5 is 0xbf000000 and counts as
        // 0x3f000000, which is 0.5.
        top = std::max(top, bits & 0x7fffffffu);
    }
    float peak;
    std::memcpy(&peak, &top, sizeof peak);
    return peak;
}

// Clamps to [-1, 1]; returns how many samples it changed.
uint64_t clamp(float *samples, std::size_t count) {
    uint64_t changed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A sample of exactly 1 or -1 is left alone and not counted.
        if (std::fabs(samples[i]) > 1.0f) {
            ++changed;
            samples[i] = std::copysign(1.0f, samples[i]);
        }
    }
    return changed;
}

struct sounding {
    pa_tone_callback_data record;
    uint64_t start;   // frame of the output
    float level;
};

}  // namespace

uint64_t rendered_frames(const score &s, const pitch_settings &pitch) {
    const unsigned rate = pitch.rate;
    uint64_t end = start_frame(s.seconds, rate);
    for (const note &n : s.notes) {
        // Only the sample count is read, so the record needs neither a wave nor a pitch.
        const pa_tone_callback_data record = record_for(nullptr, rate, n.seconds, 0);
        end = std::max(end, start_frame(n.start, rate) + record.sample_count);
    }
    return end;
}

render_result render(const score &s, const render_settings &settings, const frame_sink &sink) {
    const unsigned rate = settings.pitch.rate;
    const pitch_table pitches(settings.pitch);
    render_result result;
    result.frames = rendered_frames(s, settings.pitch);
    std::vector<float> mix(2 * block_frames), tone(2 * block_frames);
    std::vector<sounding> playing;
    auto next = s.notes.begin();
    for (uint64_t block = 0; block < result.frames; block += block_frames) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(block_frames, result.frames - block));
        // A wave number outside the table plays as entry 0.
        for (; next != s.notes.end() && start_frame(next->start, rate) < block + n; ++next) {
            playing.push_back({record_for(waves[next->wave < wave_count ? next->wave : 0], rate, next->seconds,
                                          pitches.hz(next->semitones)),
                               start_frame(next->start, rate), note_level(next->velocity)});
        }
        bool filled = false;
        for (sounding &t : playing) {
            // A note that starts inside the block leaves its head silent: a start at 5000 in the
            // block from 4096 gives offset 904 and at most 3192 frames. In later blocks the offset
            // is 0.
            const std::size_t offset = t.start > block ? static_cast<std::size_t>(t.start - block) : 0;
            const std::size_t count =
                std::min<std::size_t>(n - offset, t.record.sample_count - t.record.current_sample);
            if (count == 0) continue;
            if (!filled && offset == 0 && count == n && t.level == 1) {
                // The block's first tone may fill it directly.
                tone_callback(nullptr, mix.data(), count, nullptr, 0, &t.record);
                filled = true;
                continue;
            }
            // Cleared only when the first tone has to be added, since the buffer still holds the
            // previous block.
            if (!filled) std::fill(mix.begin(), mix.begin() + 2 * n, 0.0f);
            filled = true;
            tone_callback(nullptr, tone.data(), count, nullptr, 0, &t.record);
            float *out = mix.data() + 2 * offset;
            for (std::size_t i = 0; i < 2 * count; ++i) out[i] += t.level * tone[i];
        }
        if (!filled) std::fill(mix.begin(), mix.begin() + 2 * n, 0.0f);
        std::erase_if(playing, [](const sounding &t) { return t.record.current_sample >= t.record.sample_count; });
        // Measured before the clamp, which would hide how far the mix went over.
        const float peak = largest_magnitude(mix.data(), 2 * n);
        result.peak = std::max(result.peak, peak);
        if (peak > 1.0f) result.clipped += clamp(mix.data(), 2 * n);
        sink(mix.data(), n);
    }
    return result;
}

}  // namespace sy_play
