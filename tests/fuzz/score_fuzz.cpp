// sy-play's score parser over any text and any settings sy-play accepts.
// Input: flags (1 byte: SPN octaves, command-line tokens), tempo (2 bytes),
// rate (3 bytes), reference (2 bytes), then the score. A bad token is a
// score_error naming it, text that is no score a text_error; anything else
// thrown, or a parsed note outside
// what the parser promises, is a finding.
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
    const score s = parser.take();
    const pitch_table pitches(settings);
    std::size_t tokens = 0;
    double last_start = 0;
    for (score_cursor c(s, settings.tempo); !c.done(); c.next()) {
        ++tokens;
        const note &first = c.token()[0];
        require(std::isfinite(first.beats) && first.beats > 0);
        require(first.beats * 60 / settings.tempo * settings.rate < 2147483648.0 * 1.0001);
        require(std::isfinite(c.duration()) && c.duration() >= 0);
        require(c.start() >= last_start);
        last_start = c.start();
        for (const note &n : c.token()) {
            require(n.beats == first.beats);
            require((n.pitch == rest_pitch) == (c.token().size() == 1 && first.pitch == rest_pitch));
            if (n.pitch == rest_pitch) continue;
            const double hz = pitches.hz(n.pitch);
            require(std::isfinite(hz) && hz > 0 && hz < settings.rate / 2.0);
        }
    }
    require(tokens == s.tokens);
    require(std::isfinite(total_seconds(s, settings.tempo)));
    return 0;
}
