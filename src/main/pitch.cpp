// Note names and semitone steps to frequencies, equal temperament.
#include <cmath>

#include "SY_functions.h"
#include "export.h"

namespace {

int natural_offset(char natural) {
    switch (natural) {
        case 'B': case 'b': return 2;
        case 'C': case 'c': return 3;
        case 'D': case 'd': return 5;
        case 'E': case 'e': return 7;
        case 'F': case 'f': return 8;
        case 'G': case 'g': return 10;
        default: return 0;  // A, and any other character
    }
}

// Only lower-case letters count as modifiers.
int modifier_offset(char modifier) {
    switch (modifier) {
        case '#': case 's': return 1;
        case 'b': case 'f': return -1;
        default: return 0;
    }
}

}  // namespace

extern "C" {

SYTONE_EXPORT double SY_semitones_to_hz(double reference_note, double semitones) noexcept {
    return std::pow(2.0, semitones / 12) * reference_note;
}

SYTONE_EXPORT double SY_note_to_hz(double reference_note, const char *note, uint32_t octave) noexcept {
    int offset = 0;
    // The second character is read only when the first is not the
    // terminator; a null or empty text is a plain A.
    if (note != nullptr && note[0] != '\0') offset = natural_offset(note[0]) + modifier_offset(note[1]);
    return SY_semitones_to_hz(reference_note, 12 * (static_cast<double>(octave) - 5) + offset);
}

}  // extern "C"
