// The score's notation, tokens good and bad, and its times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "score.h"

using namespace sy_play;

namespace {

score parse(const std::string &text, const pitch_settings &settings = {}) {
    score_parser parser(settings);
    parse_args({text}, parser);
    return parser.take();
}

score parse_file(const std::string &text, const pitch_settings &settings = {}) {
    score_parser parser(settings);
    parse_text(text, parser);
    return parser.take();
}

struct good_case {
    const char *token;
    bool spn;
    double beats;
    std::vector<double> hz;   // standard tuning, A4 = 440 Hz; empty: a rest
};

// Library octaves count from A: its A5 is the reference, its C5 lies three
// semitones above. In SPN, A4 is the reference and C4 is middle C.
const good_case good_cases[] = {
    {"A5", false, 1, {440.0}},
    {"C5:2", false, 2, {523.2511}},
    {"F#5:0.5", false, 0.5, {739.9888}},
    {"Bb4", false, 1, {233.0819}},
    {"bb4", false, 1, {233.0819}},
    {"Cs5", false, 1, {554.3653}},
    {"Df5", false, 1, {554.3653}},
    {"G#5", false, 1, {830.6094}},
    {"A0", false, 1, {13.75}},
    {"C5+E5+G5:1.5", false, 1.5, {523.2511, 659.2551, 783.9909}},
    {"r:.25", false, 0.25, {}},
    {"r", true, 1, {}},
    {"A4", true, 1, {440.0}},
    {"C4", true, 1, {261.6256}},
    {"B3", true, 1, {246.9417}},
    {"Cb4", true, 1, {246.9417}},
    {"B#3", true, 1, {261.6256}},
    {"Ab4", true, 1, {415.3047}},
    {"C0", true, 1, {16.3516}},
    {"A0", true, 1, {27.5}},
    {"C4+E4+G4", true, 1, {261.6256, 329.6276, 391.9954}},
};

TEST(score, good_tokens) {
    for (const good_case &c : good_cases) {
        pitch_settings settings;
        settings.spn = c.spn;
        const score s = parse(c.token, settings);
        const pitch_table pitches(settings);
        ASSERT_EQ(s.tokens, 1u) << c.token;
        const std::size_t notes = c.hz.empty() ? 1 : c.hz.size();
        ASSERT_EQ(s.notes.size(), notes) << c.token;
        EXPECT_EQ(s.largest_chord, notes) << c.token;
        for (std::size_t i = 0; i < notes; ++i) {
            EXPECT_EQ(s.notes[i].beats, c.beats) << c.token;
            EXPECT_EQ(s.notes[i].in_chord, i > 0 ? 1 : 0) << c.token;
            if (c.hz.empty()) {
                EXPECT_EQ(s.notes[i].pitch, rest_pitch) << c.token;
            } else {
                EXPECT_NEAR(pitches.hz(s.notes[i].pitch), c.hz[i], 1e-3) << c.token << (c.spn ? " (SPN)" : "");
            }
        }
        // The text shown while playing reads back as the same token.
        const score again = parse(token_text(s.notes), settings);
        ASSERT_EQ(again.notes.size(), notes) << c.token;
        for (std::size_t i = 0; i < notes; ++i) {
            EXPECT_EQ(again.notes[i].pitch, s.notes[i].pitch) << token_text(s.notes);
            EXPECT_EQ(again.notes[i].beats, s.notes[i].beats) << token_text(s.notes);
        }
    }
    EXPECT_EQ(token_text(parse("bb4:1.5").notes), "bb4:1.5");
    EXPECT_EQ(token_text(parse("C5+E5+G5").notes), "C5+E5+G5");
}

TEST(score, reference_moves_every_pitch) {
    pitch_settings settings;
    settings.reference = 432;
    const score s = parse("A5 C5", settings);
    EXPECT_NEAR(pitch_table(settings).hz(s.notes[1].pitch), 432 * 1.189207, 1e-3);
    settings.spn = true;
    EXPECT_NEAR(pitch_table(settings).hz(parse("A4", settings).notes[0].pitch), 432, 1e-9);
}

struct bad_case {
    const char *score;
    std::size_t position;
    const char *message;
};

const bad_case bad_cases[] = {
    {"C5 E5 H5", 3, "token 3 \"H5\": unknown note letter 'H'"},
    {"R", 1, "token 1 \"R\": unknown note letter 'R'"},
    {"C5+H5", 1, "token 1 \"C5+H5\": unknown note letter 'H'"},
    {"C5 C", 2, "token 2 \"C\": missing octave"},
    {"C#", 1, "token 1 \"C#\": missing octave"},
    {"C5x", 1, "token 1 \"C5x\": bad octave \"5x\" (0 to 10)"},
    {"Cx5", 1, "token 1 \"Cx5\": bad octave \"x5\" (0 to 10)"},
    {"C11", 1, "token 1 \"C11\": bad octave \"11\" (0 to 10)"},
    {"C-1", 1, "token 1 \"C-1\": bad octave \"-1\" (0 to 10)"},
    {"C5+", 1, "token 1 \"C5+\": empty note"},
    {":2", 1, "token 1 \":2\": empty note"},
    {"C5:0", 1, "token 1 \"C5:0\": bad beats \"0\" (a positive number)"},
    {"C5 r:-1", 2, "token 2 \"r:-1\": bad beats \"-1\" (a positive number)"},
    {"C5:", 1, "token 1 \"C5:\": bad beats \"\" (a positive number)"},
    {"C5:x", 1, "token 1 \"C5:x\": bad beats \"x\" (a positive number)"},
    {"C5:1:2", 1, "token 1 \"C5:1:2\": bad beats \"1:2\" (a positive number)"},
    {"C5:nan", 1, "token 1 \"C5:nan\": bad beats \"nan\" (a positive number)"},
    {"C5:inf", 1, "token 1 \"C5:inf\": bad beats \"inf\" (a positive number)"},
    {"C5:1e9", 1, "token 1 \"C5:1e9\": too long: 1e9 beats are more frames than a tone holds"},
    {"C5 A5:1e-9", 2, "token 2 \"A5:1e-9\": too short: 1e-9 beats are less than one frame"},
    {"A10 G#10", 2,
     "token 2 \"G#10\": note G#10 is 26579.5 Hz, not below half the sample rate (22050.0 Hz)"},
};

TEST(score, bad_tokens_name_the_token_and_its_position) {
    for (const bad_case &c : bad_cases) {
        try {
            parse(c.score);
            ADD_FAILURE() << c.score << " was accepted";
        } catch (const score_error &e) {
            EXPECT_EQ(e.position, c.position) << c.score;
            EXPECT_STREQ(e.what(), c.message) << c.score;
        }
    }
}

TEST(score, files_have_comments_and_lines) {
    const std::string file = "C5 E5 # H5 is no note\n\n  G5:2\t r # rest\n#H5\nQ5";
    try {
        parse_file(file);
        ADD_FAILURE() << "Q5 was accepted";
    } catch (const score_error &e) {
        EXPECT_EQ(e.position, 5u);
        EXPECT_EQ(e.line, 5u);
        EXPECT_EQ(e.token, "Q5");
    }
    const score s = parse_file(file.substr(0, file.size() - 2));
    EXPECT_EQ(s.tokens, 4u);
    EXPECT_EQ(token_text({s.notes.data() + 2, 1}), "G5:2");
    EXPECT_EQ(s.notes[3].pitch, rest_pitch);
}

// Text past the limits, or no text at all, is refused whole, at its line,
// without holding more of it than the limit.
TEST(score, what_is_no_score_text) {
    struct text_case {
        std::string text;
        std::size_t line;
        std::string message;   // of a text_error; empty: a score_error of token 1
    };
    const text_case cases[] = {
        {std::string("C5\n\0\0\0", 6), 2, "binary data (byte 0x00), not a score"},
        {"C5 \x7f\x01", 1, "binary data (byte 0x01), not a score"},
        {"C5\n" + std::string(max_line_length + 1, ' '), 2, "line longer than 1048576 bytes"},
        {"# " + std::string(max_line_length, '#'), 1, "line longer than 1048576 bytes"},
        {std::string(max_token_length + 1, 'C'), 1, ""},
    };
    for (const text_case &c : cases) {
        try {
            parse_file(c.text);
            ADD_FAILURE() << c.message << " was accepted";
        } catch (const text_error &e) {
            EXPECT_EQ(e.line, c.line) << c.message;
            EXPECT_EQ(e.what(), c.message);
        } catch (const score_error &e) {
            EXPECT_EQ(c.message, "") << e.what();
            EXPECT_EQ(e.reason, "longer than 256 characters");
            EXPECT_EQ(e.token.size(), max_token_length + 1);
        }
    }
    // Tabs, carriage returns and text that is not ASCII are no binary data.
    EXPECT_EQ(parse_file("C5\r\n\tE5 # \xc3\xa9t\xc3\xa9\n").tokens, 2u);
    EXPECT_EQ(parse_file(" \n# only a comment\n").tokens, 0u);
}

TEST(score, beats_become_seconds_at_the_tempo) {
    const score s = parse("C5 r:0.5 E5+G5:1.5 A5:0.25");
    const double starts[] = {0, 2.0 / 3, 1, 2};
    const float durations[] = {2.0f / 3, 1.0f / 3, 1, 1.0f / 6};
    const std::size_t sizes[] = {1, 1, 2, 1};
    std::size_t i = 0;
    for (score_cursor c(s, 90); !c.done(); c.next(), ++i) {
        ASSERT_LT(i, 4u);
        EXPECT_NEAR(c.start(), starts[i], 1e-12);
        EXPECT_EQ(c.duration(), durations[i]);
        EXPECT_EQ(c.token().size(), sizes[i]);
    }
    EXPECT_EQ(i, 4u);
    EXPECT_NEAR(total_seconds(s, 90), 2 + 1.0 / 6, 1e-6);
}

// A note costs the score 8 bytes, whatever its token's text.
TEST(score, notes_are_compact) {
    EXPECT_EQ(sizeof(note), 8u);
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "Cs5+E5:0.125 ";
    const score s = parse_file(text);
    EXPECT_EQ(s.notes.size(), 20000u);
    EXPECT_EQ(s.tokens, 10000u);
}

}  // namespace
