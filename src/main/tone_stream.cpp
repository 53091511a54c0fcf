// The tone record's stream: the exported callback with its fade envelope,
// and the streams this library opens, pads and closes.
#include "tone_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "SY_functions.h"
#include "export.h"
#include "render.h"
#include "shared.h"

extern "C" {
SYTONE_EXPORT float tone_fade_in_duration = 0.05f;
SYTONE_EXPORT float tone_fade_out_duration = 0.05f;
}

namespace sytone::detail {
namespace {

// Streams of PulseAudio (through ALSA) drop the first milliseconds of a new
// stream and the last tens of milliseconds before it completes, so every
// stream plays silence around its tone. The lead lasts until the buffer in
// which the tone's due frame reaches the output output_latency after its
// due time, whatever opening the stream cost: each callback of the lead
// reckons it afresh from that buffer's time at the output, the estimate
// growing better as the stream settles.
constexpr double output_latency = 0.05;
constexpr double fallback_lead = 0.01;   // when the host API gives no output time
constexpr double longest_lead = 1.0;
constexpr double tail_length = 0.1;

enum class stream_phase { lead, tone, tail };

struct stream_slot {
    PaStream *stream = nullptr;
    pa_tone_callback_data *record = nullptr;
    double due_stream_time = 0;   // stream clock: when frame current_sample should sound
    // Touched by the callback only, once the stream has started.
    stream_phase phase = stream_phase::lead;
    uint64_t lead_played = 0;
    uint64_t tail_left = 0;
    std::atomic<bool> completed{false};
};

// Frames of silence still due before the tone in a buffer starting now;
// negative when the tone is late by as many frames.
int64_t lead_frames(const stream_slot &slot, const PaStreamCallbackTimeInfo *time_info, double rate) {
    const double lead_limit = longest_lead * rate;
    const auto played = static_cast<double>(slot.lead_played);
    if (time_info == nullptr || time_info->outputBufferDacTime <= 0) {
        return static_cast<int64_t>(fallback_lead * rate - played);
    }
    const double frames = std::round((slot.due_stream_time - time_info->outputBufferDacTime) * rate);
    if (!(frames < lead_limit - played)) return static_cast<int64_t>(lead_limit - played);  // NaN too
    return static_cast<int64_t>(std::max(frames, -lead_limit));
}

// Late: skip the frames that should already have sounded, as a late start
// does, so the tone still ends on time.
void skip_frames(pa_tone_callback_data &data, uint64_t frames) {
    const uint32_t current = load_shared(data.current_sample);
    if (current >= data.sample_count) return;
    const uint64_t skip = std::min<uint64_t>(frames, data.sample_count - current);
    store_shared(data.current_sample, current + static_cast<uint32_t>(skip));
}

int padded_callback(const void *, void *output, unsigned long frames,
                    const PaStreamCallbackTimeInfo *time_info, PaStreamCallbackFlags, void *user_data) {
    stream_slot &slot = *static_cast<stream_slot *>(user_data);
    pa_tone_callback_data &data = *slot.record;
    float *out = static_cast<float *>(output);
    unsigned long done = 0;

    if (slot.phase == stream_phase::lead) {
        const int64_t lead = lead_frames(slot, time_info, data.sample_rate);
        if (lead >= static_cast<int64_t>(frames)) {
            std::fill(out, out + 2 * frames, 0.0f);
            slot.lead_played += frames;
            return paContinue;
        }
        if (lead < 0) {
            skip_frames(data, static_cast<uint64_t>(-lead));
        } else {
            done = static_cast<unsigned long>(lead);
            std::fill(out, out + 2 * done, 0.0f);
        }
        slot.phase = stream_phase::tone;
        slot.tail_left = static_cast<uint64_t>(tail_length * data.sample_rate);
    }

    if (slot.phase == stream_phase::tone) {
        const uint32_t current = load_shared(data.current_sample);
        const uint32_t tone_left = current < data.sample_count ? data.sample_count - current : 0;
        const unsigned long tone_frames = std::min<uint64_t>(tone_left, frames - done);
        render(data, out + 2 * done, tone_frames);
        done += tone_frames;
        if (tone_frames == tone_left) slot.phase = stream_phase::tail;
    }

    std::fill(out + 2 * done, out + 2 * frames, 0.0f);
    if (slot.phase != stream_phase::tail) return paContinue;
    slot.tail_left -= std::min<uint64_t>(slot.tail_left, frames - done);
    if (slot.tail_left > 0) return paContinue;
    slot.completed.store(true, std::memory_order_relaxed);
    return paComplete;
}

std::vector<stream_slot *> open_streams;
std::unordered_set<const pa_tone_callback_data *> lost_records;

[[noreturn]] void fail(PaError code) {
    std::printf("PortAudio error: %d\n", code);
    std::exit(1);
}

}  // namespace

void play_tone_at(pa_tone_callback_data *record, double due_time) {
    close_finished_streams();
    auto *slot = new stream_slot;
    slot->record = record;
    PaError result = Pa_OpenDefaultStream(&slot->stream, 0, 2, paFloat32, record->sample_rate,
                                          paFramesPerBufferUnspecified, padded_callback, slot);
    if (result != paNoError) fail(result);
    slot->due_stream_time = Pa_GetStreamTime(slot->stream) + (due_time - SY_seconds_since_epoch()) + output_latency;
    result = Pa_StartStream(slot->stream);
    if (result != paNoError) fail(result);
    open_streams.push_back(slot);
}

void close_finished_streams() {
    std::erase_if(open_streams, [](stream_slot *slot) {
        // 1 while the stream plays; 0 once it has played out or stopped on
        // an error; negative if PortAudio no longer knows it.
        if (Pa_IsStreamActive(slot->stream) == 1) return false;
        Pa_CloseStream(slot->stream);
        if (!slot->completed.load(std::memory_order_relaxed)) lost_records.insert(slot->record);
        delete slot;
        return true;
    });
}

bool can_open_stream() { return open_streams.size() < max_open_streams; }

bool has_open_stream(const pa_tone_callback_data *record) {
    return std::any_of(open_streams.begin(), open_streams.end(),
                       [record](const stream_slot *slot) { return slot->record == record; });
}

bool stream_was_lost(const pa_tone_callback_data *record) {
    return !lost_records.empty() && lost_records.contains(record);
}

void forget_lost(const pa_tone_callback_data *record) { lost_records.erase(record); }

}  // namespace sytone::detail

using namespace sytone::detail;

extern "C" {

SYTONE_EXPORT int tone_callback(const void *, void *output, unsigned long frames_per_buffer,
                                const PaStreamCallbackTimeInfo *, unsigned long, void *user_data) noexcept {
    auto *data = static_cast<pa_tone_callback_data *>(user_data);
    float *out = static_cast<float *>(output);
    if (data == nullptr) {
        if (out != nullptr) std::fill(out, out + 2 * frames_per_buffer, 0.0f);
        return paComplete;
    }
    if (out != nullptr) render(*data, out, frames_per_buffer);
    return load_shared(data->current_sample) >= data->sample_count ? paComplete : paContinue;
}

SYTONE_EXPORT pa_tone_callback_data *SY_play_tone(pa_tone_callback_data *callback_data) noexcept {
    if (callback_data != nullptr) play_tone_at(callback_data, SY_seconds_since_epoch());
    return callback_data;
}

}  // extern "C"
