// sy-play's score parser over any text and any settings sy-play accepts.
// Input: flags (1 byte: SPN octaves, command-line tokens), tempo (2 bytes),
// rate (3 bytes), reference (2 bytes), then the score. A bad token is a
// score_error naming it, text that is no score a text_error; anything else
// thrown, a parsed note outside what the parser promises, or a control
// byte in how a message shows the text, is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <string>
#include <vector>

#include "score.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

unsigned bytes(const uint8_t *data, int count) {
    unsigned value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | data[i];
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace sy_play;
    constexpr size_t header = 8;
    if (size < header) return 0;
    // The ranges of sy-play's --tempo, --rate and --reference.
    pitch_settings settings;
    const bool from_args = (data[0] & 2) != 0;
    settings.spn = (data[0] & 1) != 0;
    settings.tempo = 1 + bytes(data + 1, 2) % 1000;
    settings.rate = 8000 + bytes(data + 3, 3) % (192000 - 8000 + 1);
    settings.reference = 1 + bytes(data + 6, 2) * (19999.0 / 65535);
    const std::string text(reinterpret_cast<const char *>(data + header), size - header);

    score_parser parser(settings);
    try {
        if (from_args) {
            parse_args({text}, parser);
        } else {
            // In two pieces, as reads may split it anywhere.
            text_reader reader(parser);
            const std::size_t half = text.size() / 2;
            reader.feed(std::string_view(text).substr(0, half));
            reader.feed(std::string_view(text).substr(half));
            reader.finish();
        }
    } catch (const score_error &e) {
        // A file's token is held to one past the limit; an argument's is whole.
        require(e.position >= 1 && !e.token.empty() && (from_args || e.token.size() <= max_token_length + 1));
        require(text.find(e.token) != std::string::npos);
        require(!e.reason.empty());
        return 0;
    } catch (const text_error &e) {
        require(!from_args && e.line >= 1);
        return 0;
    }
    score s;
    try {
        s = parser.take();
    } catch (const text_error &e) {
        require(e.line == 0);   // a tempo change made a note too short or too long
        return 0;
    }
    const pitch_table pitches(settings);
    double last_start = 0;
    for (const note &n : s.notes) {
        require(std::isfinite(n.start) && n.start >= last_start);
        last_start = n.start;
        require(std::isfinite(n.seconds) && n.seconds * settings.rate >= 0.999);
        require(n.seconds * settings.rate < 2147483648.0 * 1.0001);
        require(n.start + n.seconds <= s.seconds * 1.000001 + 1e-9);
        require(n.wave < wave_count && n.velocity == full_velocity);
        const double hz = pitches.hz(n.semitones);
        require(std::isfinite(hz) && hz > 0 && hz < settings.rate / 2.0);
    }
    require(std::isfinite(s.seconds));
    require(s.tokens >= 1 || s.notes.empty());
    // Whatever went in, a message shows it without a control byte.
    const std::string shown = quoted(text);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        require(c >= 0x20 && c != 0x7f);
        require(!(c == 0xc2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) < 0xa0));   // C1
    }
    return 0;
}
