// SY_note_to_hz over any text, octave and reference. Input: octave (4 bytes),
// reference (8 bytes, a double), then the text. The text sits in a heap
// buffer of exactly its length plus the terminator, so a read past it is an
// AddressSanitizer report.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "SY_functions.h"

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint32_t octave = 0;
    double reference = 0;
    if (size < sizeof octave + sizeof reference) return 0;
    std::memcpy(&octave, data, sizeof octave);
    std::memcpy(&reference, data + sizeof octave, sizeof reference);
    data += sizeof octave + sizeof reference;
    size -= sizeof octave + sizeof reference;

    const auto text = std::make_unique<char[]>(size + 1);
    std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const double hz = SY_note_to_hz(reference, text.get(), octave);

    // Characters after the second are not read: two bytes without a
    // terminator are enough.
    const std::size_t length = std::strlen(text.get());
    if (length >= 2) {
        const auto two = std::make_unique<char[]>(2);
        std::memcpy(two.get(), text.get(), 2);
        require(same(SY_note_to_hz(reference, two.get(), octave), hz));
    }
    // A null or empty text is an A.
    if (length == 0) require(same(SY_note_to_hz(reference, nullptr, octave), hz));

    // A note lies from one semitone below its octave's A to eleven above.
    if (std::isnormal(reference) && reference > 0 && reference < 1e100 && octave <= 200) {
        require(std::isfinite(hz) && hz > 0);
        const double semitones = 12 * std::log2(hz / reference) - 12 * (static_cast<double>(octave) - 5);
        require(semitones > -1 - 1e-6 && semitones < 11 + 1e-6);
        require(std::fabs(semitones - std::round(semitones)) < 1e-6);
    }
    return 0;
}
