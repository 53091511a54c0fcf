// The score's notation, tokens good and bad, and its times.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "score.h"

using namespace sy_play;

namespace {

std::vector<event> parse(const std::string &text, const pitch_settings &settings = {}) {
    return parse_score(tokens_from_args({text}), settings);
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
        const std::vector<event> events = parse(c.token, settings);
        ASSERT_EQ(events.size(), 1u) << c.token;
        EXPECT_EQ(events[0].text, c.token);
        EXPECT_EQ(events[0].beats, c.beats) << c.token;
        ASSERT_EQ(events[0].frequencies.size(), c.hz.size()) << c.token;
        for (std::size_t i = 0; i < c.hz.size(); ++i) {
            EXPECT_NEAR(events[0].frequencies[i], c.hz[i], 1e-3) << c.token << (c.spn ? " (SPN)" : "");
        }
    }
}

TEST(score, reference_moves_every_pitch) {
    pitch_settings settings;
    settings.reference = 432;
    EXPECT_NEAR(parse("A5 C5", settings)[1].frequencies[0], 432 * 1.189207, 1e-3);
    settings.spn = true;
    EXPECT_NEAR(parse("A4", settings)[0].frequencies[0], 432, 1e-9);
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
    std::istringstream file("C5 E5 # H5 is no note\n\n  G5:2\t r # rest\n#H5\n");
    const std::vector<source_token> tokens = tokens_from_stream(file);
    ASSERT_EQ(tokens.size(), 4u);
    const std::vector<std::pair<std::string, std::size_t>> expected{{"C5", 1}, {"E5", 1}, {"G5:2", 3}, {"r", 3}};
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].text, expected[i].first);
        EXPECT_EQ(tokens[i].line, expected[i].second);
    }
}

TEST(score, beats_become_seconds_at_the_tempo) {
    const std::vector<event> events = parse("C5 r:0.5 E5+G5:1.5 A5:0.25");
    const std::vector<timed_event> timed = schedule(events, 90);
    const double starts[] = {0, 2.0 / 3, 1, 2};
    const float durations[] = {2.0f / 3, 1.0f / 3, 1, 1.0f / 6};
    ASSERT_EQ(timed.size(), 4u);
    for (std::size_t i = 0; i < timed.size(); ++i) {
        EXPECT_NEAR(timed[i].start, starts[i], 1e-12);
        EXPECT_EQ(timed[i].duration, durations[i]);
        EXPECT_EQ(timed[i].source, &events[i]);
    }
    EXPECT_NEAR(total_seconds(timed), 2 + 1.0 / 6, 1e-6);
}

}  // namespace
