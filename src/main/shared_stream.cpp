// The shared output mode's streams, over the output (output.h).
#include "shared_stream.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "mixer.h"
#include "output.h"
#include "tone_stream.h"

namespace sytone::detail {
namespace {

struct shared_stream {
    uint32_t sample_rate = 0;
    output_stream *stream = nullptr;
    std::unique_ptr<mixer> mix;
    // The wall clock and the stream's clock read together, once per tick:
    // due times and heard times convert between them through this pair.
    double wall = 0, stream_clock = 0;
    double wanted_until = 0;   // wall clock: a tone wanted it until then
    bool wanted = false;       // in this tick
    bool refused = false;      // an open ahead failed; not retried ahead while wanted
    bool unpublished = false;  // tones mixed since the last publish

    double to_stream(double wall_time) const { return stream_clock + (wall_time - wall); }
    double to_wall(double stream_time) const { return wall + (stream_time - stream_clock); }
};

// A tone in a mixer: until its last frame has reached the output.
struct flight {
    shared_stream *stream;
    bool retired = false;
    double heard_at = 0;   // wall clock, once retired
};

std::vector<std::unique_ptr<shared_stream>> streams;
std::unordered_map<const pa_tone_callback_data *, flight> flights;
std::unordered_set<const pa_tone_callback_data *> lost;

bool mix_callback(float *out, unsigned long frames, double output_time, void *user) {
    static_cast<mixer *>(user)->mix(out, frames, output_time);
    return true;
}

shared_stream *stream_of(uint32_t sample_rate) {
    for (auto &s : streams) {
        if (s->sample_rate == sample_rate) return s.get();
    }
    return nullptr;
}

shared_stream &entry_of(uint32_t sample_rate) {
    if (shared_stream *s = stream_of(sample_rate)) return *s;
    streams.push_back(std::make_unique<shared_stream>());
    streams.back()->sample_rate = sample_rate;
    return *streams.back();
}

void read_clocks(shared_stream &s) {
    output &out = current_output();
    s.stream_clock = out.stream_time(s.stream);
    s.wall = out.wall_clock();
}

int open_stream(shared_stream &s) {
    output &out = current_output();
    auto mix = std::make_unique<mixer>(s.sample_rate);
    output_stream *stream = nullptr;
    int result = out.open(&stream, s.sample_rate, mix_callback, mix.get());
    if (result != 0) return result;
    result = out.start(stream);
    if (result != 0) {
        out.close(stream);
        return result;
    }
    s.stream = stream;
    s.mix = std::move(mix);
    read_clocks(s);
    return 0;
}

void close_stream(shared_stream &s) {
    current_output().close(s.stream);
    s.stream = nullptr;
    s.mix.reset();
}

// Takes back what the stream's mixer has mixed out.
void take_retired(shared_stream &s) {
    for (retired_tone tone; s.mix->take_retired(tone);) {
        flight &f = flights.at(tone.record);
        f.retired = true;
        f.heard_at = std::isnan(tone.heard_by) ? s.wall + output_latency : s.to_wall(tone.heard_by);
    }
}

// The server stopped the stream: tones still being mixed are lost, those
// mixed out are over.
void lose_stream(shared_stream &s) {
    take_retired(s);
    bool any_lost = false;
    for (auto it = flights.begin(); it != flights.end();) {
        if (it->second.stream != &s) {
            ++it;
            continue;
        }
        if (!it->second.retired) {
            lost.insert(it->first);
            any_lost = true;
        }
        it = flights.erase(it);
    }
    if (any_lost) {
        std::fprintf(stderr, "sytone: the shared output stream stopped before its tones ended "
                             "(the sound server went away?); they are retired\n");
    }
    close_stream(s);
}

}  // namespace

void collect_shared_streams() {
    if (streams.empty()) return;
    output &out = current_output();
    for (auto &s : streams) {
        s->wanted = false;
        if (s->stream == nullptr) continue;
        if (out.is_active(s->stream) != 1) {
            lose_stream(*s);
            continue;
        }
        read_clocks(*s);
        take_retired(*s);
    }
    const double now = out.wall_clock();
    std::erase_if(flights, [now](const auto &entry) { return entry.second.retired && now >= entry.second.heard_at; });
}

void want_shared_stream(uint32_t sample_rate) { entry_of(sample_rate).wanted = true; }

void publish_shared_tones() {
    for (auto &s : streams) {
        if (!s->unpublished) continue;
        s->mix->publish();
        s->unpublished = false;
    }
}

void tend_shared_streams() {
    publish_shared_tones();
    if (streams.empty()) return;
    const double now = current_output().wall_clock();
    for (auto &s : streams) {
        const bool holds_tones = s->mix != nullptr && s->mix->in_flight() > 0;
        if (s->wanted || holds_tones) s->wanted_until = now + shared_linger;
        if (!s->wanted) s->refused = false;
        if (s->stream == nullptr && s->wanted && !s->refused) s->refused = open_stream(*s) != 0;
        if (s->stream != nullptr && now > s->wanted_until) close_stream(*s);
    }
    std::erase_if(streams, [](const auto &s) { return s->stream == nullptr && !s->wanted; });
}

int mix_tone_at(pa_tone_callback_data *record, double due_time) {
    shared_stream &s = entry_of(record->sample_rate);
    if (s.stream == nullptr) {
        if (const int result = open_stream(s); result != 0) return result;
    }
    // Frame current_sample reaches the output output_latency after it is
    // due, on the stream's clock.
    if (!s.mix->arm(record, s.to_stream(due_time) + output_latency)) {
        // The queue waits for room (shared_stream_has_room); only a host
        // playing tones itself gets here.
        std::fprintf(stderr, "sytone: %zu tones are being mixed at %u Hz already; a tone is not played\n",
                     s.mix->in_flight(), s.sample_rate);
        return 0;
    }
    s.unpublished = true;
    s.wanted_until = std::max(s.wanted_until, s.wall + shared_linger);
    flights[record] = flight{&s};
    return 0;
}

bool shared_stream_has_room(const pa_tone_callback_data *record) {
    const shared_stream *s = stream_of(record->sample_rate);
    return s == nullptr || s->mix == nullptr || s->mix->in_flight() < s->mix->capacity();
}

bool is_mixing(const pa_tone_callback_data *record) { return !flights.empty() && flights.contains(record); }

bool lost_from_mix(const pa_tone_callback_data *record) { return !lost.empty() && lost.contains(record); }

void forget_lost_from_mix(const pa_tone_callback_data *record) { lost.erase(record); }

}  // namespace sytone::detail
