// sy-play's score parser over any text and any settings sy-play accepts.
// Input: flags (1 byte: SPN octaves, command-line tokens), tempo (2 bytes),
// rate (3 bytes), reference (2 bytes), then the score. A bad token is a
// score_error naming it; anything else thrown, or a parsed event outside
// what the parser promises, is a finding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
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

    std::istringstream stream(text);
    const std::vector<source_token> tokens = from_args ? tokens_from_args({text}) : tokens_from_stream(stream);
    std::vector<event> events;
    try {
        events = parse_score(tokens, settings);
    } catch (const score_error &e) {
        require(e.position >= 1 && e.position <= tokens.size());
        require(e.token.text == tokens[e.position - 1].text);
        require(!e.reason.empty());
        return 0;
    }
    require(events.size() == tokens.size());
    for (const event &e : events) {
        require(std::isfinite(e.beats) && e.beats > 0);
        require(e.beats * 60 / settings.tempo * settings.rate < 2147483648.0);
        const bool rest = e.text.substr(0, e.text.find(':')) == "r";
        require(rest == e.frequencies.empty());
        for (double hz : e.frequencies) require(std::isfinite(hz) && hz > 0 && hz < settings.rate / 2.0);
    }
    const std::vector<timed_event> timed = schedule(events, settings.tempo);
    require(timed.size() == events.size());
    for (std::size_t i = 0; i < timed.size(); ++i) {
        require(std::isfinite(timed[i].duration) && timed[i].duration >= 0);
        if (i > 0) require(timed[i].start >= timed[i - 1].start);
    }
    require(std::isfinite(total_seconds(timed)));
    return 0;
}
