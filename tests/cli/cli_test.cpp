// sy-play's command line: bad invocations are refused with a message and
// status 2, before anything is played or written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

using namespace sy_play_test;

namespace {

struct bad_invocation {
    std::vector<std::string> args;
    std::string message;   // the first line of standard error
};

TEST(cli, bad_invocations_write_nothing) {
    scratch_dir dir;
    const std::string out = dir.file("out.wav");
    const std::string score_file = dir.file("score.txt");
    std::ofstream(score_file) << "C5 E5  # the third token is on line 2\nQ5:2\n";
    const bad_invocation cases[] = {
        {{"-o", out, "C5", "E5", "H5"}, "sy-play: token 3 \"H5\": unknown note letter 'H'"},
        {{"-o", out, "-f", score_file}, "sy-play: " + score_file + ":2: token 3 \"Q5:2\": unknown note letter 'Q'"},
        {{"-o", out, "C5", "C:1"}, "sy-play: token 2 \"C:1\": missing octave"},
        {{"-o", out, "C5:-2"}, "sy-play: token 1 \"C5:-2\": bad beats \"-2\" (a positive number)"},
        {{"-o", out, "-w", "organ", "C5"}, "sy-play: unknown wave \"organ\" (sine, square, triangle, saw or layered)"},
        {{"-o", out, "-r", "1000", "C5"}, "sy-play: --rate \"1000\": out of range (8000 to 192000 Hz)"},
        {{"-o", out, "-r", "44100.5", "C5"}, "sy-play: --rate \"44100.5\": not a whole number"},
        {{"-o", out, "-t", "0", "C5"}, "sy-play: --tempo \"0\": out of range (1 to 1000 BPM)"},
        {{"-o", out, "--tempo", "fast", "C5"}, "sy-play: --tempo \"fast\": not a number"},
        {{"-o", out, "--fade-in", "-1", "C5"}, "sy-play: --fade-in \"-1\": out of range (0 to 60 s)"},
        {{"-o", out, "-r", "8000", "A9"},
         "sy-play: token 1 \"A9\": note A9 is 7040.0 Hz, not below half the sample rate (4000.0 Hz)"},
        {{"-o", out, "--at", "+1", "C5"}, "sy-play: --at applies to live play, not to -o"},
        {{"--pcm16", "C5"}, "sy-play: --pcm16 applies to -o only"},
        {{"-o", out, "--output-mode", "shared", "C5"}, "sy-play: --output-mode applies to live play, not to -o"},
        {{"-o", out}, "sy-play: no score: give notes, or -f FILE"},
        {{"-o", out, "-f", score_file, "C5"}, "sy-play: give the score either as arguments or with -f, not both"},
        {{"-o", out, "-f", dir.file("missing.txt")}, "sy-play: cannot read " + dir.file("missing.txt")},
        {{"-o", out, "--loud", "C5"}, "sy-play: unknown option --loud"},
        {{"-o", out, "--output-mode", "mixed", "C5"},
         "sy-play: --output-mode \"mixed\": not an output mode (shared or per-tone)"},
        {{"-o", out, "C5", "-t"}, "sy-play: token 2 \"-t\": unknown note letter '-'"},
        {{"-o", dir.file("no/such/dir.wav"), "C5"},
         "sy-play: cannot write " + dir.file("no/such/dir.wav") + ": System error : No such file or directory."},
    };
    for (const bad_invocation &c : cases) {
        const finished f = run(c.args);
        const std::string shown = c.args.size() > 2 ? c.args[2] : c.args[0];
        EXPECT_EQ(f.status, 2) << shown;
        EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.message);
        EXPECT_EQ(f.out, "");
        EXPECT_FALSE(std::filesystem::exists(out)) << c.message;
    }
}

TEST(cli, score_from_standard_input) {
    scratch_dir dir;
    const finished bad = run({"-o", dir.file("x.wav"), "-f", "-"}, "C5\n# H5\nE5 Z5\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "sy-play: standard input:3: token 3 \"Z5\": unknown note letter 'Z'\n");
    const finished good = run({"-o", dir.file("x.wav"), "-f", "-"}, "C5\n# H5\nE5 G5\n");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.wav")));
}

TEST(cli, version_and_help) {
    const finished version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "sy-play " SYTONE_VERSION "\n");
    const finished help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: sy-play", 0), 0u);
}

}  // namespace
