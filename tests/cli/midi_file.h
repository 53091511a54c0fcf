// Standard MIDI Files built byte by byte for the tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sy_play_test {

using bytes = std::vector<unsigned char>;

inline void append(bytes &to, const bytes &more) { to.insert(to.end(), more.begin(), more.end()); }

inline bytes vlq(uint32_t v) {
    bytes out{static_cast<unsigned char>(v & 0x7f)};
    while ((v >>= 7) != 0) out.insert(out.begin(), static_cast<unsigned char>(0x80 | (v & 0x7f)));
    return out;
}

inline bytes be(uint32_t v, int count) {
    bytes out;
    for (int i = count - 1; i >= 0; --i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

inline bytes chunk(const char *type, const bytes &data, long length = -1) {
    bytes out(type, type + 4);
    append(out, be(length < 0 ? static_cast<uint32_t>(data.size()) : static_cast<uint32_t>(length), 4));
    append(out, data);
    return out;
}

inline bytes header(unsigned format, unsigned tracks, unsigned division) {
    bytes data = be(format, 2);
    append(data, be(tracks, 2));
    append(data, be(division, 2));
    return chunk("MThd", data);
}

// A track's events, each after its delta time; end() adds end-of-track.
struct track {
    bytes events;
    track &at(uint32_t delta, const bytes &event) {
        append(events, vlq(delta));
        append(events, event);
        return *this;
    }
    track &tempo(uint32_t delta, uint32_t quarter_us) { return at(delta, {0xff, 0x51, 0x03, static_cast<unsigned char>(quarter_us >> 16), static_cast<unsigned char>(quarter_us >> 8), static_cast<unsigned char>(quarter_us)}); }
    bytes end() const {
        bytes e = events;
        append(e, {0x00, 0xff, 0x2f, 0x00});
        return chunk("MTrk", e);
    }
};

inline bytes midi_file(unsigned format, unsigned division, const std::vector<bytes> &tracks) {
    bytes file = header(format, static_cast<unsigned>(tracks.size()), division);
    for (const bytes &t : tracks) append(file, t);
    return file;
}

// Four voices on channel 1 holding notes across each other's onsets, a
// tempo change from 120 to 60 beats a minute at beat 2, a program change
// on channel 2 (a violin: the saw), and a drum on channel 10. 480 ticks a
// beat. The expected notes, in seconds, by start and then pitch.
struct expected_note {
    double start, seconds;
    int key, velocity, channel;
};

inline bytes four_voices(std::vector<expected_note> *expected = nullptr) {
    track conductor;
    conductor.tempo(0, 500000).tempo(960, 1000000);
    track voices;
    // tick 0: C4 (4 beats), E4 (1 beat), G4 (2 beats), C5 (half a beat), with running status.
    voices.at(0, {0x90, 60, 100}).at(0, {64, 80}).at(0, {67, 64}).at(0, {72, 127});
    voices.at(240, {0x80, 72, 0});                           // C5 off at 0.5 beat
    voices.at(240, {0x90, 64, 0}).at(0, {65, 90});           // E4 off (on, velocity 0), F4 on at 1
    voices.at(480, {0x80, 67, 64}).at(0, {0x80, 65, 64});    // G4, F4 off at 2 (the tempo change)
    voices.at(0, {0x90, 76, 100});                           // E5 on at 2
    voices.at(480, {0x80, 60, 0});                           // C4 off at 3... held across all
    voices.at(480, {0x80, 76, 0});                           // E5 off at 4
    track strings;
    strings.at(0, {0xc1, 40}).at(480, {0x91, 57, 127}).at(960, {0x81, 57, 0});   // A3 from beat 1 to 3
    track drums;
    drums.at(0, {0x99, 36, 127}).at(120, {0x89, 36, 0}).at(840, {0x99, 38, 127}).at(120, {0x89, 38, 0});
    if (expected != nullptr) {
        // Beats 0-2 at 0.5 s a beat, then 1 s a beat.
        *expected = {{0, 2.0, 60, 100, 0},   {0, 0.5, 64, 80, 0},  {0, 1.0, 67, 64, 0}, {0, 0.25, 72, 127, 0},
                     {0.5, 1.5, 57, 127, 1}, {0.5, 0.5, 65, 90, 0},  {1.0, 2.0, 76, 100, 0}};
    }
    return midi_file(1, 480, {conductor.end(), voices.end(), strings.end(), drums.end()});
}

}  // namespace sy_play_test
