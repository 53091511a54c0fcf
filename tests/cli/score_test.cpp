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
        EXPECT_EQ(s.tokens, 1u) << c.token;
        EXPECT_DOUBLE_EQ(s.seconds, c.beats / 2) << c.token;   // 120 beats a minute
        ASSERT_EQ(s.notes.size(), c.hz.size()) << c.token;
        EXPECT_EQ(largest_crowd(s).notes, c.hz.size()) << c.token;
        for (std::size_t i = 0; i < c.hz.size(); ++i) {
            const note &n = s.notes[i];
            EXPECT_EQ(n.start, 0.0) << c.token;
            EXPECT_EQ(n.seconds, static_cast<float>(c.beats / 2)) << c.token;
            EXPECT_EQ(n.velocity, full_velocity) << c.token;
            EXPECT_NEAR(pitches.hz(n.semitones), c.hz[i], 1e-3) << c.token << (c.spn ? " (SPN)" : "");
            // The name shown while playing reads back as the same pitch.
            const std::string name = pitch_name(n.semitones, c.spn);
            EXPECT_EQ(parse(name, settings).notes.at(0).semitones, n.semitones) << name;
        }
    }
    EXPECT_EQ(pitch_name(parse("bb4").notes[0].semitones, false), "A#4");
    EXPECT_EQ(pitch_name(parse("C4", {440, true}).notes[0].semitones, true), "C4");
}

TEST(score, reference_moves_every_pitch) {
    pitch_settings settings;
    settings.reference = 432;
    const score s = parse("A5 C5", settings);
    EXPECT_NEAR(pitch_table(settings).hz(s.notes[1].semitones), 432 * 1.189207, 1e-3);
    settings.spn = true;
    EXPECT_NEAR(pitch_table(settings).hz(parse("A4", settings).notes[0].semitones), 432, 1e-9);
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
    // Chords of own lengths, voices and options in the score.
    {"C5:2+H5:1", 1, "token 1 \"C5:2+H5:1\": unknown note letter 'H'"},
    {"C5:2+E5:0", 1, "token 1 \"C5:2+E5:0\": bad beats \"0\" (a positive number)"},
    {"S: C5 --tempo=0", 3, "token 3 \"--tempo=0\": bad tempo \"0\" (1 to 1000 beats per minute)"},
    {"--tempo=fast", 1, "token 1 \"--tempo=fast\": bad tempo \"fast\" (1 to 1000 beats per minute)"},
    {"--wave=organ", 1, "token 1 \"--wave=organ\": unknown wave \"organ\" (sine, square, triangle, saw or layered)"},
    {"--gain=3", 1, "token 1 \"--gain=3\": not an option a score holds (--spn, --tempo=BPM, --wave=WAVE)"},
    {"--spn=1", 1, "token 1 \"--spn=1\": not an option a score holds (--spn, --tempo=BPM, --wave=WAVE)"},
    {"Bb3:", 1, "token 1 \"Bb3:\": bad beats \"\" (a positive number)"},
    // What a terminal would act on is shown escaped, a long token cut.
    {"A5 \x1b[2J", 2, "token 2 \"\\x1b[2J\": unknown note letter \"\\x1b\""},
    {"C5\xff", 1, "token 1 \"C5\\xff\": bad octave \"5\\xff\" (0 to 10)"},
    {"\xc2\x9b" "31m", 1, "token 1 \"\\u009b31m\": unknown note letter \"\\xc2\""},
    {"C\xe2\x80\xae" "5", 1, "token 1 \"C\\u202e5\": bad octave \"\\u202e5\" (0 to 10)"},
    {"\xef\xbb\xbf" "C5", 1, "token 1 \"\\ufeffC5\": unknown note letter \"\\xef\""},
    {"C\xc3\xa9" "5", 1, "token 1 \"C\xc3\xa9" "5\": bad octave \"\xc3\xa9" "5\" (0 to 10)"},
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
    const std::string file = "C5 E5 # H5 is no note\n\n  G5:2\t r #rest\n#H5\nQ5";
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
    ASSERT_EQ(s.notes.size(), 3u);
    EXPECT_EQ(s.notes[2].seconds, 1.0f);
    EXPECT_EQ(s.seconds, 2.5);
}

// A '#' is a comment only where a token starts, in a file and on the
// command line alike; a byte order mark opening a file is no token.
TEST(score, a_sharp_is_no_comment) {
    struct comment_case {
        const char *text;
        std::vector<int> semitones;
    };
    const comment_case cases[] = {
        {"F#4 G#4", {-3, -1}},
        {"C#5 # text C5", {4}},
        {"C5 #text\nD5", {3, 5}},
        {"#C5\nE5#x", {}},   // E5#x: a bad octave
        {"\xef\xbb\xbf# a title\nA5", {0}},
        {"\xef\xbb\xbf" "A5", {0}},
    };
    for (const comment_case &c : cases) {
        for (const bool file : {true, false}) {
            SCOPED_TRACE(std::string(c.text) + (file ? " in a file" : " as an argument"));
            const bool byte_order_mark = std::string(c.text).starts_with("\xef");
            if (c.semitones.empty() || (byte_order_mark && !file)) {
                EXPECT_THROW(file ? parse_file(c.text) : parse(c.text), score_error);
                continue;
            }
            const score s = file ? parse_file(c.text) : parse(c.text);
            ASSERT_EQ(s.notes.size(), c.semitones.size());
            for (std::size_t i = 0; i < s.notes.size(); ++i) EXPECT_EQ(s.notes[i].semitones, c.semitones[i]);
        }
    }
}

// Chords whose notes have lengths of their own, voices side by side, and
// a tempo that changes: every note at its start for its length.
TEST(score, voices_chords_and_tempo_changes) {
    struct timed {
        double start, seconds;
        int semitones;
    };
    struct voice_case {
        const char *text;
        std::vector<timed> notes;   // by start, then pitch
        double seconds;
    };
    const voice_case cases[] = {
        // C5 held two beats while E5 then G5 move; the chord lasts its last note.
        {"C5:2+E5:1 G5", {{0, 1, 3}, {0, 0.5, 7}, {0.5, 0.5, 10}}, 1},
        {"C5+E5+G5:2 A5", {{0, 1, 3}, {0, 1, 7}, {0, 1, 10}, {1, 0.5, 0}}, 1.5},
        // Two voices: each from 0, the score as long as the longer.
        {"S: A5 A5 B: C4:2 S: A5", {{0, 1, -9}, {0, 0.5, 0}, {0.5, 0.5, 0}, {1, 0.5, 0}}, 1.5},
        {"A5 lower: A4 1: A5", {{0, 0.5, -12}, {0, 0.5, 0}, {0.5, 0.5, 0}}, 1},
        // A tempo change holds for every voice from its beat on; a note
        // across it takes both tempi.
        {"A5 --tempo=60 A5 B: r A4:2", {{0, 0.5, 0}, {0.5, 2, -12}, {0.5, 1, 0}}, 2.5},
        {"--tempo=60 A5 --tempo=240 A5 --spn A4", {{0, 1, 0}, {1, 0.25, 0}, {1.25, 0.25, 0}}, 1.5},
        {"r:2 --tempo=30 A5", {{1, 2, 0}}, 3},
    };
    for (const voice_case &c : cases) {
        SCOPED_TRACE(c.text);
        const score s = parse(c.text);
        EXPECT_NEAR(s.seconds, c.seconds, 1e-12);
        ASSERT_EQ(s.notes.size(), c.notes.size());
        for (std::size_t i = 0; i < s.notes.size(); ++i) {
            EXPECT_NEAR(s.notes[i].start, c.notes[i].start, 1e-12) << "note " << i;
            EXPECT_NEAR(s.notes[i].seconds, c.notes[i].seconds, 1e-6) << "note " << i;
            EXPECT_EQ(s.notes[i].semitones, c.notes[i].semitones) << "note " << i;
        }
    }
    // --wave in the score sets the wave from there on, unless the command line chose one.
    score_parser own({}, sine_wave, false), fixed({}, saw_wave, true);
    parse_args({"A5 --wave=square A5"}, own);
    parse_args({"A5 --wave=square A5"}, fixed);
    const score a = own.take(), b = fixed.take();
    EXPECT_EQ(a.notes[0].wave, sine_wave);
    EXPECT_EQ(a.notes[1].wave, square_wave);
    EXPECT_EQ(b.notes[1].wave, saw_wave);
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
    const score s = parse("C5 r:0.5 E5+G5:1.5 A5:0.25", {440, false, 90});
    const double starts[] = {0, 1, 1, 2};
    const float durations[] = {2.0f / 3, 1, 1, 1.0f / 6};
    ASSERT_EQ(s.notes.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(s.notes[i].start, starts[i], 1e-12);
        EXPECT_NEAR(s.notes[i].seconds, durations[i], 1e-7);
    }
    EXPECT_NEAR(s.seconds, 2 + 1.0 / 6, 1e-12);
}

// A note costs the score 16 bytes, whatever its token's text, and a score
// holds at most max_notes of them.
TEST(score, notes_are_compact) {
    EXPECT_EQ(sizeof(note), 16u);
    std::string text;
    for (int i = 0; i < 10000; ++i) text += "Cs5+E5:0.125 ";
    const score s = parse_file(text);
    EXPECT_EQ(s.notes.size(), 20000u);
    EXPECT_EQ(s.tokens, 10000u);
}

}  // namespace
