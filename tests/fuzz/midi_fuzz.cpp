// sy-play's MIDI reader over any bytes. Input: a settings byte (the wave:
// by program or one of the five; whether channel 10 is chosen), then the
// file. A file that is no well-formed type 0 or 1 MIDI file is a
// midi_error; anything else thrown, or a note outside what the reader
// promises, is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "midi.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sy_play;
    if (size < 1) return 0;
    midi_settings settings;
    settings.wave = static_cast<int>(data[0] % (wave_count + 1)) - 1;
    if ((data[0] & 0x80) != 0) settings.channels = 0xffff;
    midi_report report;
    score s;
    try {
        s = read_midi(std::span<const unsigned char>(data + 1, size - 1), settings, report);
    } catch (const midi_error &e) {
        const std::string what = e.what();
        require(!what.empty() && what.find('\n') == std::string::npos);
        return 0;
    }
    require(s.notes.size() <= max_notes);
    double last_start = 0;
    for (const note &n : s.notes) {
        require(std::isfinite(n.start) && n.start >= last_start);
        last_start = n.start;
        require(std::isfinite(n.seconds) && n.seconds * settings.rate >= 0.999 && n.start + n.seconds <= s.seconds + 1e-6);
        require(n.velocity >= 1 && n.velocity <= 127 && n.wave < wave_count);
        require(n.semitones >= -69 && n.semitones <= 58);
        require(settings.wave < 0 || n.wave == settings.wave);
    }
    require(std::isfinite(s.seconds) && s.seconds <= 24 * 3600);
    return 0;
}
