// The tone record's stream: the exported callback with its fade envelope,
// and the streams this library opens, pads and closes.
#include "tone_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>
#include <vector>

#include "SY_functions.h"
#include "export.h"
#include "output_mode.h"
#include "render.h"
#include "shared.h"
#include "shared_stream.h"

extern "C" {
SYTONE_EXPORT float tone_fade_in_duration = 0.05f;
SYTONE_EXPORT float tone_fade_out_duration = 0.05f;
}

namespace sytone::detail {
namespace {

// Every tone's frame current_sample reaches the output output_latency
// (tone_stream.h) after the wall-clock time it is due. Streams of PulseAudio (through ALSA) drop
// the first milliseconds of a new stream and the last tens of milliseconds
// before it stops, so every stream plays silence around its tone. The lead
// lasts until the buffer in which the tone's due frame reaches the output,
// reckoned afresh at each callback from that buffer's time at the output:
// the estimate grows better as the stream settles.
//
// A tone's stream is opened up to prepare_ahead before its start time and
// plays silence until the host starts the tone, so that opening streams
// (milliseconds each, tens of milliseconds on a loaded machine) neither
// delays the tone nor the others of its chord. The lead is also more exact
// then: a stream's estimate of its output time settles over its first half
// second (the notes of chords whose streams were 0.6 s old at the start
// landed within 0.17-0.5 ms of each other, p95; 0.3-0.6 ms at 0.15 s) and
// wanders again after a second (longest_reuse). A stream opened at the start
// time instead (a tone due at once, or no stream to spare earlier) lands on
// time too: a new stream's output time settles within some 50 ms of its
// start (at 50 ms of latency such streams came up to 7 ms apart, at 100 ms
// within 1.5 ms), and the rest absorbs opening the streams of a chord in
// one tick.
//
// A stream whose tone has played out goes on playing silence for a while,
// ready for the next tone of its sample rate: in a dense schedule most
// tones then need neither an open nor a close, which is what costs the
// host's thread time.
constexpr double prepare_ahead = 0.6;
constexpr double fallback_lead = 0.01;   // when the host API gives no output time
constexpr double longest_lead = 1.0;
constexpr double tail_length = 0.1;
// A played-out stream that no tone claims within this time stops, and the
// host's next tick closes it; its tone retires then, so no stream outlives
// the queue, nor plays on for a host that no longer ticks.
constexpr double reuse_window = 0.15;
// Nor is a stream reused for a tone that starts once it has run this long:
// its estimate of when frames reach the output wanders from the truth by up
// to a millisecond per second (streams 2-3 s old put clicks meant together
// up to 1.6 ms apart), where a new stream's starts afresh.
constexpr double longest_reuse = 1.0;
// A prepared stream whose tone has not started this long after it was due
// (the host dropped the element) is closed.
constexpr double longest_wait = 2.0;
// Streams prepared ahead leave this many of the server's streams to tones
// due now, so that dense schedules do not wait for streams held by silence.
constexpr size_t streams_kept_for_due_tones = 8;

// Who may touch a slot's record and playing state: the host while waiting
// or played_out, the callback while armed. Either side leaves played_out
// by a compare-exchange: the host to claim the stream for a tone, the
// callback to stop it (retiring).
enum class slot_state : int { waiting, armed, played_out, retiring };
enum class stream_phase { lead, tone, tail };

struct stream_slot {
    PaStream *stream = nullptr;
    uint32_t sample_rate = 0;
    pa_tone_callback_data *record = nullptr;
    double start_time = 0;        // when prepared: the start time the stream waits for
    double open_wall_time = 0;    // wall clock and stream clock read together at open
    double open_stream_time = 0;
    // Set by the host before it arms the stream.
    double due_stream_time = 0;   // stream clock: when frame current_sample should sound
    std::atomic<slot_state> state{slot_state::waiting};
    // Touched by the callback only, while armed (idle_frames while played
    // out); reset by the host when it claims the stream.
    stream_phase phase = stream_phase::lead;
    uint64_t lead_played = 0;
    uint64_t tail_left = 0;
    uint64_t idle_frames = 0;     // of silence since played out
};
static_assert(std::atomic<slot_state>::is_always_lock_free);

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
    float *out = static_cast<float *>(output);
    const slot_state state = slot.state.load(std::memory_order_acquire);
    if (state != slot_state::armed) {
        std::fill(out, out + 2 * frames, 0.0f);
        if (state != slot_state::played_out) return paContinue;
        slot.idle_frames += frames;
        if (static_cast<double>(slot.idle_frames) < reuse_window * slot.sample_rate) return paContinue;
        slot_state expected = slot_state::played_out;
        return slot.state.compare_exchange_strong(expected, slot_state::retiring, std::memory_order_acq_rel)
                   ? paComplete
                   : paContinue;
    }
    pa_tone_callback_data &data = *slot.record;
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
    if (slot.phase == stream_phase::tail) {
        slot.tail_left -= std::min<uint64_t>(slot.tail_left, frames - done);
        if (slot.tail_left == 0) slot.state.store(slot_state::played_out, std::memory_order_release);
    }
    return paContinue;
}

// What opening or closing a stream has lately cost the host's thread: a
// maximum that decays over the calls. A stream is opened or closed ahead
// only where that much time (and a little) is free before the next tone
// must start; under PipeWire an open takes 26-85 ms, which would otherwise
// start the tones around it that late, their first frames skipped.
struct call_cost {
    double expected = 0;
    void measured(double seconds) { expected = std::max(seconds, expected * 0.8); }
    bool fits_before(double deadline) const { return SY_seconds_since_epoch() + expected + 0.002 < deadline; }
};
call_cost open_cost, close_cost;

std::vector<stream_slot *> open_streams;
std::unordered_set<const pa_tone_callback_data *> lost_records;
// One stream is prepared per tick at most, and none in a tick that closed
// one.
bool prepared_this_tick = false;

// A sink that no client holds at low latency (an idle desktop's) buffers up
// to two seconds: a stream that joins it gets its first buffers, then none
// for up to two seconds, and a tone due meanwhile is cut or lost. Once one
// stream has run through that, the sink serves the others at their own
// latency; so while tones are coming the library keeps one silent stream
// on it.
PaStream *keeper = nullptr;
bool keeper_refused = false;   // until no longer wanted: its open failed

size_t streams_in_use() { return open_streams.size() + (keeper != nullptr ? 1 : 0); }

void close_keeper() {
    if (keeper == nullptr) return;
    Pa_CloseStream(keeper);
    keeper = nullptr;
}

// The documented line on standard output, and for the person reading the
// terminal what PortAudio says of the code.
[[noreturn]] void fail(PaError code) {
    std::fprintf(stderr, "sytone: cannot play a tone on the default output device: %s\n", Pa_GetErrorText(code));
    std::printf("PortAudio error: %d\n", code);
    std::exit(1);
}

slot_state state_of(const stream_slot *slot) { return slot->state.load(std::memory_order_acquire); }

// The stream prepared for the record, waiting for its start.
stream_slot *slot_of(const pa_tone_callback_data *record) {
    for (stream_slot *slot : open_streams) {
        if (slot->record == record && state_of(slot) == slot_state::waiting) return slot;
    }
    return nullptr;
}

// A played-out stream of the record's sample rate, young enough at the
// tone's start.
bool reusable_for(const stream_slot *slot, const pa_tone_callback_data *record, double start_time) {
    return slot->sample_rate == record->sample_rate && start_time - slot->open_wall_time < longest_reuse &&
           state_of(slot) == slot_state::played_out;
}

// A reusable stream, handed to the record and waiting for its start; null
// when there is none.
stream_slot *reuse_stream(pa_tone_callback_data *record, double start_time) {
    for (stream_slot *slot : open_streams) {
        slot_state expected = slot_state::played_out;
        if (!reusable_for(slot, record, start_time) ||
            !slot->state.compare_exchange_strong(expected, slot_state::waiting, std::memory_order_acq_rel)) {
            continue;
        }
        slot->record = record;
        slot->phase = stream_phase::lead;
        slot->lead_played = 0;
        slot->idle_frames = 0;
        return slot;
    }
    return nullptr;
}

int silent_callback(const void *, void *output, unsigned long frames, const PaStreamCallbackTimeInfo *,
                    PaStreamCallbackFlags, void *) {
    std::fill(static_cast<float *>(output), static_cast<float *>(output) + 2 * frames, 0.0f);
    return paContinue;
}

// Stereo float on the default device; its device is paNoDevice when there
// is none.
PaStreamParameters default_output() {
    PaStreamParameters parameters{};
    parameters.device = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *device = parameters.device == paNoDevice ? nullptr : Pa_GetDeviceInfo(parameters.device);
    if (device == nullptr) {
        parameters.device = paNoDevice;
        return parameters;
    }
    parameters.channelCount = 2;
    parameters.sampleFormat = paFloat32;
    parameters.suggestedLatency = device->defaultHighOutputLatency;
    return parameters;
}

// Opens and starts a stream playing silence for the record. The default
// device's low suggested latency would wake each stream four times as often
// for a shorter buffer; with one stream per tone that costs more than the
// tone's placement gains, since the lead places it within the buffer.
stream_slot *open_stream(pa_tone_callback_data *record) {
    const double began = SY_seconds_since_epoch();
    auto *slot = new stream_slot;
    slot->record = record;
    slot->sample_rate = record->sample_rate;
    const PaStreamParameters parameters = default_output();
    if (parameters.device == paNoDevice) fail(paDeviceUnavailable);
    PaError result = Pa_OpenStream(&slot->stream, nullptr, &parameters, record->sample_rate,
                                   paFramesPerBufferUnspecified, paNoFlag, padded_callback, slot);
    if (result != paNoError) fail(result);
    result = Pa_StartStream(slot->stream);
    if (result != paNoError) fail(result);
    slot->open_stream_time = Pa_GetStreamTime(slot->stream);
    slot->open_wall_time = SY_seconds_since_epoch();
    open_cost.measured(slot->open_wall_time - began);
    open_streams.push_back(slot);
    return slot;
}

stream_slot *stream_for(pa_tone_callback_data *record) {
    if (stream_slot *slot = reuse_stream(record, SY_seconds_since_epoch())) return slot;
    return open_stream(record);
}

void close_slot(stream_slot *slot) {
    // Pa_CloseStream aborts a stream still playing.
    const double began = SY_seconds_since_epoch();
    Pa_CloseStream(slot->stream);
    close_cost.measured(SY_seconds_since_epoch() - began);
    if (slot->record != nullptr && state_of(slot) == slot_state::armed) {
        std::fprintf(stderr, "sytone: a tone's output stream stopped before the tone ended "
                             "(the sound server went away?); the tone is retired\n");
        lost_records.insert(slot->record);
    }
    delete slot;
}

// A stream that may close: stopped (0 from Pa_IsStreamActive, negative if
// PortAudio no longer knows it; unclaimed, or on an error), or waiting for
// a tone long overdue.
bool is_done(const stream_slot *slot, double now) {
    if (Pa_IsStreamActive(slot->stream) != 1) return true;
    return state_of(slot) == slot_state::waiting && now - slot->start_time > longest_wait;
}

// Closes the first stream that is done; false when there is none.
bool close_one() {
    const double now = SY_seconds_since_epoch();
    const auto found = std::find_if(open_streams.begin(), open_streams.end(),
                                    [now](const stream_slot *slot) { return is_done(slot, now); });
    if (found == open_streams.end()) return false;
    stream_slot *slot = *found;
    open_streams.erase(found);
    close_slot(slot);
    return true;
}

}  // namespace

void play_tone_at(pa_tone_callback_data *record, double due_time) {
    stream_slot *slot = slot_of(record);
    if (slot == nullptr) slot = stream_for(record);
    // From the clocks' pair read at open, which holds over the second a
    // stream is reused for, rather than asking the device for its clock
    // from this thread while the callback runs.
    slot->due_stream_time = slot->open_stream_time + (due_time - slot->open_wall_time) + output_latency;
    slot->state.store(slot_state::armed, std::memory_order_release);
}

bool prepare_stream(pa_tone_callback_data *record, double start_time, double now) {
    if (start_time - now > prepare_ahead) return false;
    if (record == nullptr || slot_of(record) != nullptr) return false;
    stream_slot *slot = reuse_stream(record, start_time);
    if (slot == nullptr) return true;
    slot->start_time = start_time;
    return false;
}

// Whether this tick may open a stream ahead: it has opened and closed none,
// the open fits before deadline, and kept_free streams stay free after it.
bool may_open_ahead(double deadline, size_t kept_free) {
    return !prepared_this_tick && open_cost.fits_before(deadline) &&
           streams_in_use() + kept_free < max_open_streams;
}

void open_stream_ahead(pa_tone_callback_data *record, double start_time, double other_start) {
    if (!may_open_ahead(other_start, streams_kept_for_due_tones)) return;
    prepared_this_tick = true;
    open_stream(record)->start_time = start_time;
}

void discard_stream(const pa_tone_callback_data *record) {
    stream_slot *slot = slot_of(record);
    if (slot == nullptr) return;
    // Free for another tone, or stopped and closed later.
    slot->record = nullptr;
    slot->state.store(slot_state::played_out, std::memory_order_release);
}

// Closing a stream costs about a millisecond, opening one two or three
// (tens on a loaded machine): a tick with nothing due does one or the
// other, which keeps it short.
void close_finished_streams(double next_start) {
    prepared_this_tick = close_cost.fits_before(next_start) && close_one();
}

void keep_sink_awake(bool wanted, double next_start) {
    if (!wanted) {
        keeper_refused = false;
        close_keeper();
        return;
    }
    // Stopped when the sound server went away; another is opened once it
    // is back.
    if (keeper != nullptr && Pa_IsStreamActive(keeper) != 1) close_keeper();
    if (keeper != nullptr || keeper_refused || !may_open_ahead(next_start, 0)) return;
    prepared_this_tick = true;
    // Not worth ending the host for: a tone's own stream reports the failure
    // when it opens.
    const PaStreamParameters parameters = default_output();
    if (parameters.device != paNoDevice) {
        const double began = SY_seconds_since_epoch();
        const double rate = Pa_GetDeviceInfo(parameters.device)->defaultSampleRate;
        if (Pa_OpenStream(&keeper, nullptr, &parameters, rate, paFramesPerBufferUnspecified, paNoFlag,
                          silent_callback, nullptr) != paNoError) {
            keeper = nullptr;
        } else if (Pa_StartStream(keeper) != paNoError) {
            close_keeper();
        }
        open_cost.measured(SY_seconds_since_epoch() - began);
    }
    keeper_refused = keeper == nullptr;
}

bool can_start_tone(const pa_tone_callback_data *record) {
    if (slot_of(record) != nullptr) return true;
    const double now = SY_seconds_since_epoch();
    if (std::any_of(open_streams.begin(), open_streams.end(),
                    [record, now](const stream_slot *slot) { return reusable_for(slot, record, now); })) {
        return true;
    }
    // A due tone is worth another closing, and the silent stream gives way
    // to it: the tones' streams hold the sink.
    if (streams_in_use() >= max_open_streams) close_one();
    if (streams_in_use() >= max_open_streams) close_keeper();
    return streams_in_use() < max_open_streams;
}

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
    if (callback_data == nullptr) return nullptr;
    close_finished_streams(std::numeric_limits<double>::infinity());
    if (current_output_mode() == output_mode::shared) {
        // Mixed at once: published for the next callback.
        collect_shared_streams();
        if (const int result = mix_tone_at(callback_data, SY_seconds_since_epoch()); result != 0) fail(result);
        publish_shared_tones();
        return callback_data;
    }
    play_tone_at(callback_data, SY_seconds_since_epoch());
    return callback_data;
}

}  // extern "C"
