/*
 * Turns a Standard MIDI File held in memory into a score of notes timed in seconds. layout_of
 * checks the header and cuts the file into track chunks, walk decodes one track's events through
 * the bounds-checked bytes reader, and read_midi walks every track twice: first to gather tempo
 * changes for tempo_map, then to pair key strikes with releases. Unreadable input leaves through
 * fail as a midi_error naming a byte offset. The spans passed around are views of the caller's
 * buffer, which must stay alive during the read.
 */
#include "midi.h"

#include <algorithm>
#include <cstdarg>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace sy_play {
namespace {

constexpr double max_score_seconds = 24 * 3600;
constexpr uint32_t default_quarter_us = 500000;   // 120 beats per minute until a tempo event

// Declared apart from its definition to carry the attributes: the compiler checks the arguments
// against the format, and noreturn lets vlq end in a call to it without a return value.
[[noreturn]] void fail(std::size_t offset, const char *format, ...) __attribute__((format(printf, 2, 3)));
void fail(std::size_t offset, const char *format, ...) {
    char reason[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    char line[200];
    std::snprintf(line, sizeof line, "not a readable MIDI file: %s (at byte %zu)", reason, offset);
    throw midi_error(line);
}

// Big-endian reads over the file, each checked against the end of the
// chunk it lies in.
class bytes {
public:
    // base is the file position of data's first byte, so offset() gives positions in the whole
    // file even for a reader over a single chunk.
    bytes(std::span<const unsigned char> data, std::size_t base) : data_(data), base_(base) {}
    bool done() const { return at_ >= data_.size(); }
    std::size_t offset() const { return base_ + at_; }
    // Cannot wrap below zero, because byte and take never move at_ past the end.
    std::size_t left() const { return data_.size() - at_; }

    unsigned byte(const char *what) {
        if (done()) fail(offset(), "%s runs past the end of its track", what);
        return data_[at_++];
    }
    uint32_t big_endian(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i) v = v << 8 | byte("a number");
        return v;
    }
    // A variable-length quantity: at most four bytes, 28 bits.
    uint32_t vlq() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned b = byte("a variable-length number");
            // Seven bits a byte, highest first, with the top bit set on all but the last: 0x83
            // 0x60 gives 3 << 7 | 0x60 = 480.
            v = v << 7 | (b & 0x7f);
            if ((b & 0x80) == 0) return v;
        }
        // Steps back one to name the fourth byte, the one that still asked for another.
        fail(offset() - 1, "a variable-length number longer than 4 bytes");
    }
    std::span<const unsigned char> take(std::size_t count, const char *what) {
        // Compares with what is left instead of adding count to at_, so a huge count cannot
        // overflow the test.
        if (count > left()) fail(offset(), "%s of %zu bytes runs past the end of its track (%zu left)", what, count, left());
        const auto part = data_.subspan(at_, count);
        at_ += count;
        return part;
    }

private:
    std::span<const unsigned char> data_;
    std::size_t base_;
    std::size_t at_ = 0;
};

struct chunk {
    std::span<const unsigned char> data;
    std::size_t offset;   // of its data in the file
};

struct file_layout {
    unsigned format = 0;
    // The raw 16-bit field: ticks per quarter note, or, with the top bit set, SMPTE frames and
    // ticks per frame.
    unsigned division = 0;
    std::vector<chunk> tracks;
};

file_layout layout_of(std::span<const unsigned char> file) {
    file_layout layout;
    bytes head(file, 0);
    // Consumes the eight bytes that open a chunk: puts the four-letter id in type and returns the
    // length of the data that follows.
    const auto chunk_header = [&](bytes &b, std::string &type) {
        const auto id = b.take(4, "a chunk header");
        type.assign(id.begin(), id.end());
        return b.big_endian(4);
    };
    // 14 is the 8-byte chunk header plus 6 bytes of fields; having them also keeps file.size() - 8
    // below from wrapping.
    if (file.size() < 14) fail(file.size(), "shorter than a MIDI header (%zu bytes)", file.size());
    std::string type;
    const uint32_t header_length = chunk_header(head, type);
    if (type != "MThd") fail(0, "no MThd header");
    if (header_length < 6 || header_length > file.size() - 8) {
        fail(4, "header length %u (6, within the file)", header_length);
    }
    // A reader of its own, based at byte 8. head has already moved past the whole header, so extra
    // bytes in a longer one are skipped.
    bytes header(head.take(header_length, "the header"), 8);
    layout.format = header.big_endian(2);
    const unsigned declared = header.big_endian(2);
    layout.division = header.big_endian(2);
    if (layout.format > 1) fail(8, "type %u (types 0 and 1 are read; 2 holds independent patterns)", layout.format);
    if (layout.format == 0 && declared != 1) fail(10, "type 0 with %u tracks (it holds one)", declared);
    if (layout.division == 0) fail(12, "0 ticks per beat");
    if (layout.division & 0x8000) {
        // The high byte holds the frame rate as a negative two's complement number: 0xe728 gives
        // 0xe7 = -25, so 25 frames a second of 0x28 = 40 ticks each.
        const int fps = -static_cast<int8_t>(layout.division >> 8);
        if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || (layout.division & 0xff) == 0) {
            fail(12, "SMPTE timing of %d frames a second, %u ticks a frame", fps, layout.division & 0xff);
        }
    }
    while (!head.done()) {
        const std::size_t at = head.offset();
        if (head.left() < 8) fail(at, "%zu bytes after the last chunk, less than a chunk header", head.left());
        const uint32_t length = chunk_header(head, type);
        if (length > head.left()) {
            fail(at + 4, "chunk length %u runs past the end of the file (%zu bytes left)", length, head.left());
        }
        const std::size_t data_at = head.offset();
        const auto data = head.take(length, "a chunk");
        // Chunks of other types are skipped, as the format asks of readers.
        if (type == "MTrk") layout.tracks.push_back({data, data_at});
    }
    if (layout.tracks.size() != declared) {
        fail(file.size(), "the header promises %u tracks, the file holds %zu", declared, layout.tracks.size());
    }
    return layout;
}

// One channel event or meta event of a track, at its tick.
struct event {
    // Counted from the start of the track, not from the event before.
    uint64_t tick;
    unsigned status;                      // 0xff: meta
    unsigned data1, data2;                // meta: data1 is its type
    std::span<const unsigned char> meta;  // a meta event's data
};

// Walks a track's events, checking each, and hands them to visit; stops at
// the end-of-track event, or the chunk's end when it has none. Returns the
// last tick.
template <typename Visit>
uint64_t walk(const chunk &track, Visit &&visit) {
    bytes b(track.data, track.offset);
    uint64_t tick = 0;
    unsigned running = 0;   // the status a data byte in its place repeats
    while (!b.done()) {
        // Times are stored as deltas. Each is below 2^28, and the 64-bit sum leaves room for any
        // number of them a file can hold.
        tick += b.vlq();
        const std::size_t at = b.offset();
        unsigned status = b.byte("an event");
        unsigned first = 0;
        bool repeated = false;
        if (status < 0x80) {
            if (running == 0) fail(at, "data byte 0x%02x with no running status before it", status);
            // Running status: the byte just read is already the first data byte. After 90 3c 40, a
            // delta and then 3e 40 strike key 0x3e with status 0x90 again.
            first = status;
            repeated = true;
            status = running;
        }
        if (status == 0xff) {
            const unsigned type = b.byte("a meta event");
            const auto data = b.take(b.vlq(), "a meta event");
            // Meta and system exclusive events cancel running status, so a data byte straight
            // after one is refused.
            running = 0;
            // The end event's own delta is already in tick, so trailing silence counts. Visit does
            // not see this event, and bytes after it are ignored.
            if (type == 0x2f) return tick;
            visit(event{tick, 0xff, type, 0, data});
        } else if (status == 0xf0 || status == 0xf7) {
            b.take(b.vlq(), "a system exclusive event");
            running = 0;
        } else if (status >= 0xf0) {
            fail(at, "status 0x%02x, which a file does not hold", status);
        } else {
            running = status;
            const auto data_byte = [&] {
                const std::size_t here = b.offset();
                const unsigned d = b.byte("a channel event");
                if (d >= 0x80) fail(here, "data byte 0x%02x of a channel event (below 0x80)", d);
                return d;
            };
            const unsigned kind = status & 0xf0;
            const unsigned d1 = repeated ? first : data_byte();
            // Program change and channel pressure carry a single data byte; reading a second would
            // swallow the next delta.
            const unsigned d2 = (kind == 0xc0 || kind == 0xd0) ? 0 : data_byte();
            visit(event{tick, status, d1, d2, {}});
        }
    }
    return tick;
}

// Seconds at a tick, through the tempo map.
class tempo_map {
public:
    // The start of a stretch of constant tempo, with the seconds already elapsed when it begins.
    struct point {
        uint64_t tick;
        double seconds;
        double seconds_per_tick;
    };
    tempo_map(unsigned division, std::vector<std::pair<uint64_t, uint32_t>> changes) {
        // SMPTE ticks have a fixed length in seconds, so tempo changes play no part and one point
        // covers everything.
        if (division & 0x8000) {
            const int fps = -static_cast<int8_t>(division >> 8);
            // 29 stands for the 29.97 frames a second of drop-frame timing.
            const double per_second = (fps == 29 ? 29.97 : fps) * (division & 0xff);
            points_.push_back({0, 0, 1 / per_second});
            return;
        }
        // Changes arrive track by track, so ticks can step back between tracks. The stable sort
        // keeps file order within a tick, and the last one there wins.
        std::stable_sort(changes.begin(), changes.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        points_.push_back({0, 0, default_quarter_us * 1e-6 / division});
        for (const auto &[tick, quarter_us] : changes) {
            const point &last = points_.back();
            // At 480 ticks a beat and the default tempo, a change at tick 960 to 250000 gets
            // seconds = 960 * 0.5 / 480 = 1.0; tick 1440 is then 1.0 + 480 * 0.25 / 480 = 1.25.
            const point p{tick, last.seconds + static_cast<double>(tick - last.tick) * last.seconds_per_tick,
                          quarter_us * 1e-6 / division};
            // Replacing keeps ticks strictly rising, and lets a tempo event at tick 0 take the
            // place of the default.
            if (tick == last.tick) {
                points_.back() = p;
            } else {
                points_.push_back(p);
            }
        }
    }
    double seconds(uint64_t tick) const {
        // The last point at or before tick. One always exists, since the constructor puts the
        // first at tick 0; a tick right on a change uses the new point.
        const point &p = *std::prev(std::upper_bound(points_.begin(), points_.end(), tick,
                                                     [](uint64_t t, const point &q) { return t < q.tick; }));
        return p.seconds + static_cast<double>(tick - p.tick) * p.seconds_per_tick;
    }

private:
    std::vector<point> points_;
};

// General MIDI's families of eight programs, each to the wave nearest its
// character: plucked and struck sounds soft (triangle), bowed and blown
// brass bright (saw), reeds and organs hollow (square), flutes and bells
// pure (sine), ensembles and synth pads full (layered).
constexpr wave_index family_waves[16] = {
    triangle_wave,   // 1-8 piano
    sine_wave,       // 9-16 chromatic percussion
    square_wave,     // 17-24 organ
    triangle_wave,   // 25-32 guitar
    triangle_wave,   // 33-40 bass
    saw_wave,        // 41-48 strings
    layered_wave,    // 49-56 ensemble
    saw_wave,        // 57-64 brass
    square_wave,     // 65-72 reed
    sine_wave,       // 73-80 pipe
    square_wave,     // 81-88 synth lead
    layered_wave,    // 89-96 synth pad
    layered_wave,    // 97-104 synth effects
    triangle_wave,   // 105-112 ethnic
    sine_wave,       // 113-120 percussive
    sine_wave,       // 121-128 sound effects
};

}  // namespace

// Channel c sets bit c - 1: "1-3,10" gives 0x0207. Overlapping ranges merge.
uint16_t channels_named(std::string_view text) {
    if (text == "all") return 0xffff;
    uint16_t mask = 0;
    // The <= gives empty text, or the nothing after a trailing comma, one more round, where number
    // refuses the empty part.
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string_view part = text.substr(from, comma - from);
        const std::size_t dash = part.find('-');
        unsigned low = 0, high = 0;
        const auto number = [&](std::string_view n, unsigned &v) {
            const auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
            // Requiring ptr at the end refuses trailing characters, such as "3x" or the "2-3" left
            // from "1-2-3".
            return !n.empty() && ec == std::errc() && ptr == n.data() + n.size() && v >= 1 && v <= 16;
        };
        const bool ok = dash == std::string_view::npos ? number(part, low) && number(part, high)
                                                       : number(part.substr(0, dash), low) && number(part.substr(dash + 1), high);
        if (!ok || low > high) throw std::invalid_argument("not a list of channels 1-16 (such as 1-9,11-16) or all");
        for (unsigned c = low; c <= high; ++c) mask = static_cast<uint16_t>(mask | 1u << (c - 1));
        from = comma + 1;
    }
    return mask;
}

bool is_midi(std::span<const unsigned char> head) {
    return head.size() >= 4 && head[0] == 'M' && head[1] == 'T' && head[2] == 'h' && head[3] == 'd';
}

// Programs count from 0 here: 40 falls in family 5, a saw. The mask keeps the index within the
// table for any argument.
wave_index wave_of_program(unsigned program) { return family_waves[(program & 0x7f) / 8]; }

score read_midi(std::span<const unsigned char> file, const midi_settings &settings, midi_report &report) {
    const file_layout layout = layout_of(file);
    // First every track whole, for its checks and the tempo changes, which
    // hold for every track.
    std::vector<std::pair<uint64_t, uint32_t>> changes;
    for (const chunk &track : layout.tracks) {
        walk(track, [&](const event &e) {
            if (e.status != 0xff || e.data1 != 0x51) return;
            if (e.meta.size() != 3) fail(track.offset, "a tempo event of %zu bytes (3)", e.meta.size());
            // Three bytes, highest first: 07 a1 20 is 500000.
            const uint32_t quarter_us = uint32_t{e.meta[0]} << 16 | uint32_t{e.meta[1]} << 8 | e.meta[2];
            if (quarter_us == 0) fail(track.offset, "a tempo of 0 microseconds a beat");
            if (changes.size() >= max_notes) fail(track.offset, "more than %zu tempo changes", max_notes);
            changes.emplace_back(e.tick, quarter_us);
        });
    }
    const tempo_map tempo(layout.division, std::move(changes));
    const double nyquist = settings.rate / 2.0;
    score s;
    struct held {
        uint64_t tick;
        uint8_t velocity;   // 0: not held
        uint8_t wave;
    };
    // One slot for each channel and key, at channel * 128 + key; allocated once and cleared for
    // each track.
    std::vector<held> keys(16 * 128);
    for (const chunk &track : layout.tracks) {
        // Programs and held keys belong to one track: a program change does not reach the same
        // channel in another.
        unsigned program[16] = {};
        std::fill(keys.begin(), keys.end(), held{0, 0, 0});
        const auto end_note = [&](unsigned channel, unsigned key, uint64_t tick) {
            held &h = keys[channel * 128 + key];
            if (h.velocity == 0) return;
            // Counted before the filters below, so the report also covers channels left out and
            // notes dropped.
            ++report.channel_notes[channel];
            const uint8_t velocity = h.velocity;
            // Released before any early return, so a dropped note does not leave its key held.
            h.velocity = 0;
            if ((settings.channels >> channel & 1) == 0) return;
            const double start = tempo.seconds(h.tick);
            // Both ends go through the map, so a tempo change in mid-note is accounted for.
            const double seconds = tempo.seconds(tick) - start;
            // Distance from key 69, the A above middle C; keys 0 to 127 give -69 to 58, which fits
            // int8_t.
            const int semitones = static_cast<int>(key) - 69;
            if (seconds * settings.rate < 1) {
                ++report.empty;
                return;
            }
            // Equal temperament: with a reference of 440, key 127 is 440 * 2^(58/12), about 12544
            // Hz, which is dropped at a rate of 22050, where nyquist is 11025.
            if (settings.reference * std::exp2(semitones / 12.0) >= nyquist) {
                ++report.too_high;
                return;
            }
            if (start + seconds > max_score_seconds) fail(track.offset, "a note ends past 24 hours");
            if (s.notes.size() >= max_notes) fail(track.offset, "more than %zu notes", max_notes);
            s.notes.push_back({start, static_cast<float>(seconds), static_cast<int8_t>(semitones), velocity, h.wave});
        };
        const uint64_t last = walk(track, [&](const event &e) {
            const unsigned kind = e.status & 0xf0, channel = e.status & 0x0f;
            if (kind == 0xc0) program[channel] = e.data1;
            // Meta events stop here too, since 0xff masks to 0xf0.
            if (kind != 0x80 && kind != 0x90) return;
            end_note(channel, e.data1, e.tick);   // a key struck again ends its note first
            // A strike with velocity 0 is a release, which is why 0 can mark a key as not held.
            if (kind == 0x90 && e.data2 > 0) {
                // The wave is fixed at the strike, so a later program change leaves a sounding
                // note alone. A setting of 0 or more overrides the file's programs.
                const auto wave = static_cast<uint8_t>(settings.wave >= 0 ? settings.wave : wave_of_program(program[channel]));
                keys[channel * 128 + e.data1] = {e.tick, static_cast<uint8_t>(e.data2), wave};
            }
        });
        // Keys still held end with their track.
        for (unsigned channel = 0; channel < 16; ++channel) {
            for (unsigned key = 0; key < 128; ++key) end_note(channel, key, last);
        }
        s.seconds = std::max(s.seconds, tempo.seconds(last));
    }
    // Notes were added as they ended, track after track, so they need putting in playing order.
    std::sort(s.notes.begin(), s.notes.end(), plays_before);
    // Lengths were narrowed to float and can round up slightly past the track's end.
    for (const note &n : s.notes) s.seconds = std::max(s.seconds, n.start + n.seconds);
    // Catches what the check in end_note cannot: a track whose silence runs on past the limit.
    if (s.seconds > max_score_seconds) fail(file.size(), "longer than 24 hours");
    s.voices = layout.tracks.size();
    return s;
}

}  // namespace sy_play
