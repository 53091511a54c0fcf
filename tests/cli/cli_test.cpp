// sy-play's command line: bad invocations are refused with a message and
// status 2, before anything is played or written.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SY_functions.h"
#include "process.h"

using namespace sy_play_test;

namespace {

// One row of the refusal table. The loop at the end of the test expects the same of each row:
// status 2, an empty standard output, and a directory listing equal to the one taken before the
// first run. A new row therefore needs only its arguments and the message.
struct bad_invocation {
    std::vector<std::string> args;
    std::string message;   // the first line of standard error
    // Passed to run as the program's input. The default lets a row leave it out; only the row that
    // reads its score with "-f -" sets it.
    std::string input = "";
};

// Names of what lies directly in dir, not in its subfolders. A directory iterator gives no
// particular order, so the names are sorted to let two listings be compared with ==. Only names
// are compared: a file that was created or removed shows, one whose contents changed does not.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(cli, bad_invocations_write_nothing) {
    scratch_dir dir;
    const std::string out = dir.file("out.wav");
    const std::string score_file = dir.file("score.txt");
    std::ofstream(score_file) << "C5 E5  # the third token is on line 2\nQ5:2\n";
    const std::string comments = dir.file("comments.txt");
    // A comment, a line of spaces and another comment: text that is readable but holds no token.
    std::ofstream(comments) << "# only\n   \n# comments\n";
    const std::string binary = dir.file("binary.txt");
    std::ofstream(binary) << "C5\n\x7f" "ELF\x02\x01\x01";
    const std::string long_line = dir.file("long.txt");
    // 2 << 20 is 2097152 characters, twice the 1048576 bytes named in the expected message, and no
    // line break among them.
    std::ofstream(long_line) << "C5 " << std::string(2 << 20, 'r');
    // Serves as a score and as an output. The .wav ending matters for the output row: the name has
    // an extension the program knows, so the refusal must come from its being a directory.
    const std::string folder = dir.file("folder.wav");
    std::filesystem::create_directory(folder);
    const std::string bom = dir.file("bom.txt");
    std::ofstream(bom) << "\xef\xbb\xbf# a title\nC5 X\xff\n";
    // Taken once all input files exist, so that a later difference comes from a run and not from
    // the setup.
    const std::vector<std::string> before = entries(dir.path);
    // Each row has one thing wrong, and the expected text fixes which check reports it. In the
    // last row 700 beats at 1 BPM last 42000 s, or 2.016e9 frames at 48000 Hz; four such tones at
    // 8 bytes a frame make 61523 MiB. In the row with the C1 control character the literal is
    // split so that the 2 does not join the hex escape.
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
        {{"-o", out, "-g", "60", "C5"}, "sy-play: --gain \"60\": out of range (-100 to 40 dB)"},
        {{"-o", out, "-b", "20", "C5"}, "sy-play: --bits \"20\": 16, 24 or 32 (float)"},
        {{"-o", out, "-r", "8000", "A9"},
         "sy-play: token 1 \"A9\": note A9 is 7040.0 Hz, not below half the sample rate (4000.0 Hz)"},
        {{"-o", out, "--at", "+1", "C5"}, "sy-play: --at applies to live play, not to -o"},
        {{"--pcm16", "C5"}, "sy-play: --bits and --pcm16 apply to -o only"},
        {{"-b", "24", "C5"}, "sy-play: --bits and --pcm16 apply to -o only"},
        {{"-o", out, "--output-mode", "shared", "C5"}, "sy-play: --output-mode applies to live play, not to -o"},
        {{"-o", out, "--latency", "0", "C5"}, "sy-play: --latency applies to live play, not to -o"},
        {{"--latency", "-0.01", "C5"}, "sy-play: --latency \"-0.01\": out of range (0 to 10 s)"},
        {{"--latency", "10.5", "C5"}, "sy-play: --latency \"10.5\": out of range (0 to 10 s)"},
        {{"--latency", "nan", "C5"}, "sy-play: --latency \"nan\": not a number"},
        {{"-o", out}, "sy-play: no score: give notes, or -f FILE"},
        {{"-o", out, "-f", score_file, "C5"}, "sy-play: give the score either as arguments or with -f, not both"},
        {{"-o", out, "--loud", "C5"}, "sy-play: unknown option --loud"},
        {{"-o", out, "--output-mode", "mixed", "C5"},
         "sy-play: --output-mode \"mixed\": not an output mode (shared or per-tone)"},
        {{"-o", out, "C5", "-t"}, "sy-play: token 2 \"-t\": unknown note letter '-'"},
        // Input that holds no score.
        {{"-o", out, " "}, "sy-play: empty score: the arguments hold no notes or rests"},
        {{"-o", out, "-f", "/dev/null"}, "sy-play: /dev/null: empty score (no notes or rests)"},
        {{"-o", out, "-f", comments}, "sy-play: " + comments + ": empty score (no notes or rests)"},
        {{"-o", out, "-f", "-"}, "sy-play: standard input: empty score (no notes or rests)", "\n\n"},
        {{"-o", out, "-f", folder}, "sy-play: " + folder + ": a directory, not a score file"},
        {{"-o", out, "-f", dir.file("missing.txt")},
         "sy-play: cannot read " + dir.file("missing.txt") + ": No such file or directory"},
        // Opens, but no read succeeds (a file root cannot read either).
        {{"-o", out, "-f", "/proc/self/mem"}, "sy-play: cannot read /proc/self/mem: Input/output error"},
        {{"-o", out, "-f", "/dev/zero"}, "sy-play: /dev/zero:1: binary data (byte 0x00), not a score"},
        {{"-o", out, "-f", binary}, "sy-play: " + binary + ":2: binary data (byte 0x02), not a score"},
        {{"-o", out, "-f", long_line}, "sy-play: " + long_line + ":1: line longer than 1048576 bytes"},
        {{"-o", out, "C5:0.5+E5:x"}, "sy-play: token 1 \"C5:0.5+E5:x\": bad beats \"x\" (a positive number)"},
        {{"-o", out, std::string(300, 'A')},
         "sy-play: token 1 \"" + std::string(40, 'A') + "...\": longer than 256 characters"},
        // Input shown escaped and cut: no byte of it a terminal would act on.
        {{"-o", out, "A5", "\x1b]0;title\x07"}, "sy-play: token 2 \"\\x1b]0;title\\x07\": unknown note letter \"\\x1b\""},
        {{"-o", out, "-f", bom}, "sy-play: " + bom + ":2: token 2 \"X\\xff\": unknown note letter 'X'"},
        {{"-o", out, "-f", dir.file("no\x1b[2J.txt")},
         "sy-play: cannot read " + dir.file("no\\x1b[2J.txt") + ": No such file or directory"},
        {{"-o", out, "-w", "\xc2\x9b" "2J", "C5"},
         "sy-play: unknown wave \"\\u009b2J\" (sine, square, triangle, saw or layered)"},
        {{"-o", dir.file("x.\x1b[2J"), "C5"},
         "sy-play: -o " + dir.file("x.\\x1b[2J") + ": unknown extension \".\\x1b[2j\" (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, .caf, .w64, .rf64)"},
        // Where the output cannot go, or in what format.
        {{"-o", dir.file("no/such/dir.wav"), "C5"},
         "sy-play: cannot write " + dir.file("no/such/dir.wav") + ": No such file or directory"},
        {{"-o", folder, "C5"}, "sy-play: cannot write " + folder + ": it is a directory"},
        {{"-o", dir.file("x.xyz"), "C5"},
         "sy-play: -o " + dir.file("x.xyz") +
             ": unknown extension \".xyz\" (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, .caf, .w64, .rf64)"},
        {{"-o", dir.file("wav"), "C5"},
         "sy-play: -o " + dir.file("wav") +
             ": no extension to choose the format by (.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, .caf, .w64, .rf64)"},
        {{"-o", dir.file("x.flac"), "-b", "32", "C5"},
         "sy-play: -b 32: FLAC (Free Lossless Audio Codec) (.flac) holds 16 or 24 bits"},
        {{"-o", dir.file("x.ogg"), "-b", "16", "C5"},
         "sy-play: -b applies to uncompressed formats, not to OGG (OGG Container format) (.ogg)"},
        {{"-o", dir.file("x.opus"), "C5"},
         "sy-play: cannot write " + dir.file("x.opus") +
             ": Error : Opus only supports sample rates of 8000, 12000, 16000, 24000, and 48000."},
        // Four tones of 2.016e9 frames each, 60 GiB of float.
        {{"-o", out, "-r", "48000", "-t", "1", "C5:700", "C5:700", "C5:700", "C5:700"},
         "sy-play: -o " + out + ": 61523 MiB is more than WAV (Microsoft) can hold (4 GiB); .rf64, .w64 or .caf hold it"},
    };
    // All rows share the directory and the listing in before, so a file left behind by one row
    // also fails the rows after it.
    for (const bad_invocation &c : cases) {
        const finished f = run(c.args, c.input);
        EXPECT_EQ(f.status, 2) << c.message;
        // Lines after the first are free to change. Without a line break find returns npos, and
        // substr then gives the whole text.
        EXPECT_EQ(f.err.substr(0, f.err.find('\n')), c.message);
        EXPECT_EQ(f.out, "");
        EXPECT_EQ(entries(dir.path), before) << c.message;
    }
}

// Whether text is pattern, where each '#' of pattern stands for a digit.
bool digits_aside_equal(const std::string &text, const std::string &pattern) {
    // Equal lengths also keep pattern[i] within range in the loop below.
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A '#' accepts any digit and nothing else; every other character, digits included, must
        // match exactly. "##:##" takes "09:41" but not "0a:41", and the "1 h 0 min" of a pattern
        // is checked literally.
        if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
    }
    return true;
}

// The system clock's state, as the kernel's ntp_adjtime gives it (through
// the test shim), and start times that are due long before or after now:
// sy-play says what it will do before it waits, and plays nothing that is
// wholly past. These play nothing, so they need no sound server; a start an
// hour ahead is interrupted once its line is out.
TEST(cli, the_clock_and_start_times_far_from_now) {
    // The two numbers are the estimated and the maximum error in microseconds: 200 and 1500 come
    // back in the report as 0.200 ms and 1.500 ms.
    const std::string unsynchronised = "SY_TEST_CLOCK=unsynchronised:16000000:16000000";
    const std::string synchronised = "SY_TEST_CLOCK=synchronised:200:1500";
    const std::string unsure = "SY_TEST_CLOCK=synchronised:2500:4000";   // synchronised, error over 1 ms
    const std::string unreadable = "SY_TEST_CLOCK=fail";
    // phc2sys keeps the maximum error only; the estimate stays the kernel's 16 s.
    const std::string ptp = "SY_TEST_CLOCK=synchronised:16000000:300";
    // Rows append the figure, which is the maximum error: 4.000 ms for the clock whose estimate is
    // 2.5 ms. No warning is expected where only one of the two errors is large, as with 0.2 and
    // 1.5 ms, or 16 s and 0.3 ms.
    const std::string warning = "sy-play: the system clock is not synchronised; other machines may be off by up to ";
    const std::string report = "estimated error: 0.200 ms\nmaximum error: 1.500 ms\nfrequency correction: +12.000 ppm\n";
    // Start and end give the same figure because the start lies 3630 s back: the 30 s beyond the
    // hour absorb the length of the one note and the time the runs take.
    const std::string hour_ago = "sy-play: the start time passed 1 h 0 min ago, and the score ended 1 h 0 min ago; "
                                 "nothing played\n";
    const std::string starting = "sy-play: starting at ####-##-## ##:##:##.# UTC, "
                                 "in 1 h 0 min\n";
    char past[32];
    // Worked out once for the whole table, so its age grows as the rows run. The rows that use it
    // come before those that wait for a signal, which keeps it well within the spare 30 s.
    std::snprintf(past, sizeof past, "%.3f", SY_seconds_since_epoch() - 3630);
    // One run under a given clock state. Status 130 is 128 plus 2, the number of SIGINT, the usual
    // status of an interrupted command.
    struct clock_case {
        const char *what;
        std::string clock;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;          // whole; '#' stands for any digit
        bool interrupted = false;   // waits: SIGINT once standard error has a line
    };
    const clock_case cases[] = {
        {"--clock, synchronised", synchronised, {"--clock"}, 0, "system clock: synchronised\n" + report, ""},
        {"--clock, not synchronised", unsynchronised, {"--clock"}, 1,
         "system clock: not synchronised\nestimated error: 16000 ms\nmaximum error: 16000 ms\n"
         "frequency correction: +12.000 ppm\n", ""},
        {"--clock, state unreadable", unreadable, {"--clock"}, 1,
         "system clock: state unknown (Operation not permitted)\n", ""},
        {"an hour ago, synchronised", synchronised, {"--at", past, "A5"}, 1, "", hour_ago},
        {"an hour ago, not synchronised", unsynchronised, {"--at", past, "A5"}, 1, "",
         warning + "16000 ms\n" + hour_ago},
        {"an hour ago, estimated error 2.5 ms", unsure, {"--at", past, "A5"}, 1, "", warning + "4.000 ms\n" + hour_ago},
        {"an hour ago, kept by phc2sys", ptp, {"--at", past, "A5"}, 1, "", hour_ago},
        {"an hour ago, state unreadable", unreadable, {"--at", past, "A5"}, 1, "",
         "sy-play: cannot tell whether the system clock is synchronised (Operation not permitted); "
         "other machines may be off by any amount\n" + hour_ago},
        {"an hour ahead", synchronised, {"--at", "+3630", "A5"}, 130, "", starting, true},
        {"an hour ahead, not synchronised", unsynchronised, {"--at", "+3630", "A5"}, 130, "",
         warning + "16000 ms\n" + starting, true},
        {"an hour ahead, quiet", synchronised, {"-q", "--at", "+3630", "A5"}, 130, "", "", true},
    };
    for (const clock_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A child, unlike run, leaves the test free to read its output and signal it while it is
        // running. TZ=UTC fixes the zone name that the expected starting line ends its time with.
        child sy(c.args, "", shimmed({c.clock, "TZ=UTC"}));
        if (c.interrupted) {
            // The line comes before the audio is initialised; a quiet run has none to wait for.
            for (int i = 0; i < 3000 && !c.err.empty(); ++i) {
                // Opened anew on each pass to read the file from its beginning.
                std::ifstream err(sy.err_path());
                std::stringstream read;
                read << err.rdbuf();
                const std::string text = read.str();
                // Line breaks are counted, not text compared, so a wrong message also ends the
                // wait and is then reported below. With the clock not synchronised two lines are
                // due, and the signal must not fall between them. After 3000 passes the signal is
                // sent regardless.
                if (std::count(text.begin(), text.end(), '\n') == std::count(c.err.begin(), c.err.end(), '\n')) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Gives the program time to get from its message into the wait. A quiet run shows no
            // sign of having got there, hence the longer pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(c.err.empty() ? 500 : 50));
            sy.signal(SIGINT);
        }
        // For the rows an hour ahead this has to follow the signal, or it would last until the
        // start time.
        const finished f = sy.wait();
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_EQ(f.out, c.out);
        // EXPECT_TRUE alone would print only that the result was false, so both texts are added.
        EXPECT_TRUE(digits_aside_equal(f.err, c.err)) << f.err << "\ndoes not match\n" << c.err;
    }
}

TEST(cli, score_from_standard_input) {
    scratch_dir dir;
    const finished bad = run({"-o", dir.file("x.wav"), "-f", "-"}, "C5\n# H5\nE5 Z5\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "sy-play: standard input:3: token 3 \"Z5\": unknown note letter 'Z'\n");
    // The same input with the bad note replaced, to show that the comment does no harm to a score
    // that is otherwise valid.
    const finished good = run({"-o", dir.file("x.wav"), "-f", "-"}, "C5\n# H5\nE5 G5\n");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_TRUE(std::filesystem::exists(dir.file("x.wav")));
}

TEST(cli, version_and_help) {
    const finished version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    // SYTONE_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_EQ(version.out, "sy-play " SYTONE_VERSION "\n");
    const finished help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // opening words and leaves the rest of the help free to change.
    EXPECT_EQ(help.out.rfind("usage: sy-play", 0), 0u);
}

}  // namespace
