/*
 * Simulates a sound device in the test's own time: callbacks run on the caller's thread, and only
 * when a call moves the clock. advance, open and close all go through run_until, which picks the
 * earliest due buffer among the playing streams and has run_buffer call back, record the samples
 * and schedule the next one. A stream must be opened and then started before it is served. Closed
 * streams stay in the list, so their recordings can still be read.
 */
#include "fake_output.h"

#include <algorithm>
#include <limits>

namespace sytone::test {
namespace {

// The handle is the stream's own address, which stays put when the vector of unique_ptr grows.
fake_output::stream &as_stream(detail::output_stream *s) { return *reinterpret_cast<fake_output::stream *>(s); }

bool plays(const fake_output::stream &s) { return s.started && !s.closed && !s.stopped; }

}  // namespace

std::size_t fake_output::stream::first_sound(std::size_t from) const {
    for (std::size_t i = from; i < left.size(); ++i) {
        if (left[i] != 0.0f) return i;
    }
    return left.size();
}

std::size_t fake_output::stream::end_of_sound() const {
    for (std::size_t i = left.size(); i > 0; --i) {
        if (left[i - 1] != 0.0f) return i;
    }
    return 0;
}

void fake_output::run_buffer(stream &s) {
    std::vector<float> buffer(2 * buffer_frames, -7.0f);   // a frame left unwritten shows
    const double stream_clock = now - s.clock_offset;
    const double output_time = reports_output_time ? stream_clock + latency : 0.0;
    const double callback_time = reports_output_time ? stream_clock : 0.0;
    if (s.buffers == 0) s.first_frame_time = now + latency;
    ++s.buffers;
    const bool go_on = s.callback(buffer.data(), buffer_frames, output_time, callback_time, s.user);
    for (unsigned long i = 0; i < buffer_frames; ++i) {
        s.left.push_back(buffer[2 * i]);
        s.channels_differ |= buffer[2 * i] != buffer[2 * i + 1];
    }
    // From whole frames, so that no rounding accumulates over the buffers.
    s.next_buffer = s.started_at + static_cast<double>(s.left.size()) / (s.sample_rate * s.speed);
    // The last buffer still has to play out: with the defaults, a stream that ends on its first
    // 512 frames at 48000 stops 0.035 + 0.0107 s after that callback.
    if (!go_on) {
        s.stopped = true;
        s.stops_at = s.time_of(s.left.size());
    }
}

void fake_output::run_until(double time) {
    for (;;) {
        stream *next = nullptr;
        for (auto &s : streams) {
            // Buffers due exactly at time run too; on a tie the stream opened first goes first.
            if (plays(*s) && s->next_buffer <= time && (next == nullptr || s->next_buffer < next->next_buffer)) {
                next = s.get();
            }
        }
        if (next == nullptr) break;
        now = std::max(now, next->next_buffer);
        run_buffer(*next);
    }
    now = std::max(now, time);
}

void fake_output::advance(double seconds) { run_until(now + seconds); }

int fake_output::open_now() const {
    return static_cast<int>(std::count_if(streams.begin(), streams.end(), [](const auto &s) { return !s->closed; }));
}

int fake_output::open(detail::output_stream **stream, double sample_rate, detail::output_callback callback,
                      void *user) {
    // The cost is paid before the new stream exists and even if the open then fails.
    run_until(now + open_cost);
    if (!device) return detail::output_device_unavailable;
    // A missing device returned above, so it uses up no scripted result and counts as no refusal.
    const int result = open_results.empty() ? 0 : open_results.front();
    if (!open_results.empty()) open_results.pop_front();
    if (result != 0) {
        ++refusals;
        return result;
    }
    auto s = std::make_unique<fake_output::stream>();
    s->sample_rate = sample_rate;
    // At 100 ppm this is 1.0001, so 48000 Hz consumes 48004.8 frames per wall-clock second.
    s->speed = 1 + clock_ppm * 1e-6;
    s->callback = callback;
    s->user = user;
    // Clocks of different streams have different origins.
    s->clock_offset = now - 100.0 * static_cast<double>(streams.size() + 1);
    *stream = reinterpret_cast<detail::output_stream *>(s.get());
    streams.push_back(std::move(s));
    ++opens;
    most_open = std::max(most_open, open_now());
    return 0;
}

int fake_output::start(detail::output_stream *handle) {
    const int result = start_results.empty() ? 0 : start_results.front();
    if (!start_results.empty()) start_results.pop_front();
    if (result != 0) return result;
    stream &s = as_stream(handle);
    s.started = true;
    // The first buffer is due at once but runs when the clock is next moved, not inside start.
    s.started_at = s.next_buffer = now;
    return 0;
}

void fake_output::close(detail::output_stream *handle) {
    // Marked before time passes, so during close_cost only the other streams are called.
    as_stream(handle).closed = true;
    ++closes;
    run_until(now + close_cost);
}

int fake_output::is_active(detail::output_stream *handle) {
    const stream &s = as_stream(handle);
    if (!s.started) return 0;
    return s.stopped && now >= s.stops_at ? 0 : 1;
}

double fake_output::stream_time(detail::output_stream *handle) { return now - as_stream(handle).clock_offset; }

const char *fake_output::error_text(int code) { return code == 0 ? "no error" : "refused by the fake output"; }

}  // namespace sytone::test
