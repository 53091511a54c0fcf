#include <gtest/gtest.h>

#include "SY_functions.h"

namespace {

struct note_case {
    const char *note;
    uint32_t octave;
    double hz;
};

TEST(NoteToHz, EdgeCaseTable) {
    const note_case cases[] = {
        {"A", 5, 440},          {"A", 4, 220},          {"A", 6, 880},          {"A", 0, 13.75},
        {"C", 5, 523.2511},     {"E", 5, 659.2551},     {"D", 4, 293.6648},     {"A#", 5, 466.1638},
        {"As", 5, 466.1638},    {"Bb", 5, 466.1638},    {"Bf", 5, 466.1638},    {"bf", 5, 466.1638},
        {"Ab", 5, 415.3047},    {"G#", 5, 830.6094},    {"Ab", 6, 830.6094},    {"H", 5, 440},
        {"x#", 5, 466.1638},    {"c", 5, 523.2511},     {"g", 5, 783.9909},     {"f", 5, 698.4565},
        // Modifier letters count in lower case only.
        {"AS", 5, 440},         {"AB", 5, 440},         {"AF", 5, 440},
    };
    for (const auto &c : cases) {
        EXPECT_NEAR(SY_note_to_hz(440, c.note, c.octave), c.hz, 1e-4) << c.note << c.octave;
    }
}

TEST(NoteToHz, IsTheSemitoneFormulaExactly) {
    // 12 * (octave - 5) with octave widened first: octave 0 is -60 semitones.
    EXPECT_EQ(SY_note_to_hz(440, "C#", 3), SY_semitones_to_hz(440, 12 * (3.0 - 5) + 4));
    EXPECT_EQ(SY_note_to_hz(432, "Gb", 0), SY_semitones_to_hz(432, -60 + 9));
    EXPECT_EQ(SY_note_to_hz(440, "A", 4294967295u), SY_semitones_to_hz(440, 12 * (4294967295.0 - 5)));
}

TEST(NoteToHz, ReadsAtMostTwoCharacters) {
    EXPECT_EQ(SY_note_to_hz(440, "C#x", 5), SY_note_to_hz(440, "C#", 5));
    EXPECT_EQ(SY_note_to_hz(440, "Cb#", 5), SY_note_to_hz(440, "Cb", 5));
    // The text is exactly two characters long: a third read would run past it.
    const char two[2] = {'G', '#'};
    EXPECT_EQ(SY_note_to_hz(440, two, 5), SY_note_to_hz(440, "G#", 5));
}

TEST(NoteToHz, EmptyAndNullReadAsA) {
    // One byte: a read of a second character would pass the terminator.
    const char empty[1] = {'\0'};
    EXPECT_EQ(SY_note_to_hz(440, empty, 5), 440);
    EXPECT_EQ(SY_note_to_hz(440, nullptr, 5), 440);
    EXPECT_EQ(SY_note_to_hz(440, nullptr, 4), 220);
}

TEST(SemitonesToHz, EdgeCases) {
    EXPECT_EQ(SY_semitones_to_hz(440, 12), 880);
    EXPECT_EQ(SY_semitones_to_hz(440, -12), 220);
    EXPECT_EQ(SY_semitones_to_hz(440, 0), 440);
    EXPECT_NEAR(SY_semitones_to_hz(440, 7), 659.2551, 1e-4);
}

}  // namespace
