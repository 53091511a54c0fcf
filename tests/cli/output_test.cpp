// sy-play -o and the files it is given: the target is replaced only by a
// whole file, whatever goes wrong, and memory stays flat however long the
// score.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "process.h"
#include "wav.h"

using namespace sy_play_test;
namespace fs = std::filesystem;

namespace {

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Waits until sy-play's temporary file in dir has data: the render is under way.
void wait_for_temporary(const std::string &dir, const std::vector<std::string> &before) {
    for (int i = 0; i < 5000; ++i) {
        for (const auto &e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename();
            if (std::find(before.begin(), before.end(), name) == before.end() && fs::file_size(e.path()) > 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "no temporary file appeared in " << dir;
}

enum class target { new_file, old_file, symlink_to_old };
enum class trouble { none, file_size_limit, sigint, sigterm };

struct safety_case {
    const char *what;
    target kind;
    trouble what_goes_wrong;
    int status;
    std::string message;   // standard error's first line, after "sy-play: ", with @ for the path given
};

const safety_case safety_cases[] = {
    {"a new file", target::new_file, trouble::none, 0, ""},
    {"an old file replaced", target::old_file, trouble::none, 0, ""},
    {"a symlink's target replaced", target::symlink_to_old, trouble::none, 0, ""},
    {"a full file system", target::old_file, trouble::file_size_limit, 1,
     "writing @ failed: System error : File too large."},
    {"a full file system, new file", target::new_file, trouble::file_size_limit, 1,
     "writing @ failed: System error : File too large."},
    {"a full file system through a symlink", target::symlink_to_old, trouble::file_size_limit, 1,
     "writing @ failed: System error : File too large."},
    {"Ctrl-C", target::old_file, trouble::sigint, 130, "interrupted; @ left as it was"},
    {"Ctrl-C, new file", target::new_file, trouble::sigint, 130, "interrupted; @ not written"},
    {"Ctrl-C through a symlink", target::symlink_to_old, trouble::sigint, 130, "interrupted; @ left as it was"},
    {"SIGTERM", target::old_file, trouble::sigterm, 143, "interrupted; @ left as it was"},
};

TEST(output, the_target_is_replaced_whole_or_not_at_all) {
    const std::string old_bytes = "an old take, not a WAV";
    for (const safety_case &c : safety_cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        const std::string real = dir.file("take.wav");
        const std::string named = c.kind == target::symlink_to_old ? dir.file("link.wav") : real;
        if (c.kind != target::new_file) {
            std::ofstream(real) << old_bytes;
            fs::permissions(real, fs::perms(0640));
        }
        if (c.kind == target::symlink_to_old) fs::create_symlink("take.wav", named);
        const std::vector<std::string> before = entries(dir.path);

        // Long enough to be caught part-way: 5 hours at 8000 Hz for the
        // signals, 2 s of float past an 8-block limit.
        const bool signalled = c.what_goes_wrong == trouble::sigint || c.what_goes_wrong == trouble::sigterm;
        const std::vector<std::string> args =
            signalled ? std::vector<std::string>{"-o", named, "-r", "8000", "-b", "16", "-t", "1", "A5:300"}
                      : std::vector<std::string>{"-o", named, "A5:4"};
        // A shell that limits the file size, then becomes sy-play.
        const std::vector<std::string> limited{"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\""};
        child sy(args, "", c.what_goes_wrong == trouble::file_size_limit ? limited : std::vector<std::string>{});
        if (signalled) {
            wait_for_temporary(dir.path, before);
            sy.signal(c.what_goes_wrong == trouble::sigint ? SIGINT : SIGTERM);
        }
        const finished f = sy.wait();
        EXPECT_EQ(f.status, c.status) << f.err;
        std::string message = c.message;
        if (const std::size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, named);
        EXPECT_EQ(f.err.substr(0, f.err.find('\n')), message.empty() ? "" : "sy-play: " + message);

        if (c.kind == target::symlink_to_old) {
            EXPECT_TRUE(fs::is_symlink(named)) << "the link the user named is kept";
            EXPECT_EQ(fs::read_symlink(named), "take.wav");
        }
        if (c.status == 0) {
            const wav w = read_wav(named);
            EXPECT_EQ(w.left.size(), 88200u);
            if (c.kind != target::new_file) {
                EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms(0640));
            }
            EXPECT_EQ(entries(dir.path), c.kind == target::new_file ? std::vector<std::string>{"take.wav"} : before);
        } else {
            EXPECT_EQ(entries(dir.path), before) << "nothing half-written is left";
            if (c.kind != target::new_file) {
                EXPECT_EQ(contents(real), old_bytes);
            }
        }
    }
}

// A device is written in place, never replaced (sy-play may run as root).
TEST(output, a_device_is_written_not_replaced) {
    const finished f = run({"-o", "/dev/null", "A5"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// sy-play's peak resident set in KiB, as GNU time reports it. (A child
// spawned from this process would count this process's pages too, until
// it execs.)
long peak_rss_kib(const std::vector<std::string> &args) {
    scratch_dir dir;
    std::string command = "/usr/bin/time -f %M -o " + dir.file("rss") + " " SY_PLAY_PATH;
    for (const std::string &a : args) command += " '" + a + "'";
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(status, 0) << command;
    return std::stol(contents(dir.file("rss")));
}

// Peak memory is the program's own, not the score's: a 1-hour tone and a
// 100,000-note score stay within a few MiB of a single short note.
TEST(output, memory_does_not_grow_with_the_score) {
    if (sytone::test::sanitized) {
        GTEST_SKIP() << "a sanitizer's own memory is no measure";
    }
    scratch_dir dir;
    const long one = peak_rss_kib({"-o", "/dev/null", "A5"});
    const long hour = peak_rss_kib({"-o", "/dev/null", "-t", "1", "A5:60"});
    std::ofstream score(dir.file("long.txt"));
    for (int i = 0; i < 20000; ++i) score << "C5:0.25 E5:0.25 G5+C6:0.5 r:0.25\n";
    score.close();
    const long many = peak_rss_kib({"-o", "/dev/null", "-t", "1000", "-f", dir.file("long.txt")});
    std::printf("peak RSS: one note %ld KiB, 1-hour tone %ld KiB, 100,000 notes %ld KiB\n", one, hour, many);
    EXPECT_LT(hour, 20 * 1024);
    EXPECT_LT(many, 20 * 1024);
    EXPECT_LT(hour - one, 2 * 1024);
    EXPECT_LT(many - one, 4 * 1024);
}

}  // namespace
