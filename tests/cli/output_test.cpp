// sy-play -o and the files it is given: the target is replaced only by a
// whole file, whatever goes wrong, and memory stays flat however long the
// score.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Waits until the file sy-play writes in dir, named or not, has data: the
// render is under way.
void wait_for_render(pid_t pid, const std::string &dir) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 5000; ++i) {
        std::error_code error;
        for (const auto &e : fs::directory_iterator(fds, error)) {
            const std::string file = fs::read_symlink(e.path(), error);
            if (!error && file.rfind(dir + "/", 0) == 0 && fs::file_size(e.path(), error) > 0 && !error) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "sy-play wrote nothing in " << dir;
}

// Whether the file system under dir makes unnamed files (O_TMPFILE).
bool has_unnamed_files(const std::string &dir) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

enum class target { new_file, old_file, symlink_to_old };
enum class trouble { none, file_size_limit, sigint, sigterm, sigkill };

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
    // Nothing runs after SIGKILL: the unnamed file goes with the process.
    {"SIGKILL", target::old_file, trouble::sigkill, 137, ""},
    {"SIGKILL, new file", target::new_file, trouble::sigkill, 137, ""},
};

const int stop_signals[] = {0, 0, SIGINT, SIGTERM, SIGKILL};   // by trouble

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
        if (c.what_goes_wrong == trouble::sigkill && !has_unnamed_files(dir.path)) {
            // Such a file system keeps what a killed render wrote: the next
            // test shows a later render removing it.
            std::printf("%s: not run: %s has no unnamed files (O_TMPFILE)\n", c.what, dir.path.c_str());
            continue;
        }

        // Long enough to be caught part-way: 5 hours at 8000 Hz for the
        // signals, 2 s of float past an 8-block limit.
        const int stop = stop_signals[static_cast<int>(c.what_goes_wrong)];
        const bool signalled = stop != 0;
        const std::vector<std::string> args =
            signalled ? std::vector<std::string>{"-o", named, "-r", "8000", "-b", "16", "-t", "1", "A5:300"}
                      : std::vector<std::string>{"-o", named, "A5:4"};
        // A shell that limits the file size, then becomes sy-play.
        const std::vector<std::string> limited{"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\""};
        child sy(args, "", c.what_goes_wrong == trouble::file_size_limit ? limited : std::vector<std::string>{});
        if (signalled) {
            wait_for_render(sy.pid(), dir.path);
            sy.signal(stop);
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

// An existing file the user may not write is refused, as cp and SoX
// refuse it, though its directory would let it be replaced. Run as another
// user (nobody) where the tests run as root, whom nothing stops.
TEST(output, a_file_the_user_may_not_write_is_refused) {
    const bool root = geteuid() == 0;
    constexpr uid_t nobody = 65534;
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    struct permission_case {
        const char *what;
        bool owned_by_nobody;   // else by the test's user
        int mode;
        bool as_nobody;         // sy-play runs as nobody (as root, else as the test's user)
        int status;
    };
    const permission_case cases[] = {
        {"a read-only file of one's own", true, 0444, true, 2},
        {"another user's file in a directory open to all", false, 0644, true, 2},
        {"one's own writable file (replaced)", true, 0644, true, 0},
        {"root and a read-only file (replaced, as cp does)", false, 0444, false, 0},
    };
    // Where the build or the temporary directory lies behind a directory
    // closed to other users, nobody can run sy-play there at all.
    const auto reachable_as_nobody = [&](const std::string &dir) {
        if (!root) return true;
        const std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c "
                                    "'test -x " SY_PLAY_PATH " && test -w " + dir + "'";
        return std::system(command.c_str()) == 0;
    };
    for (const permission_case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!root && (c.owned_by_nobody || !c.as_nobody)) {
            std::printf("%s: not run: needs root to give files away\n", c.what);
            continue;
        }
        scratch_dir dir;
        fs::permissions(dir.path, fs::perms::all);
        if (c.as_nobody && !reachable_as_nobody(dir.path)) {
            std::printf("%s: not run: sy-play or %s is out of reach of other users\n", c.what, dir.path.c_str());
            continue;
        }
        const std::string take = dir.file("take.wav");
        std::ofstream(take) << "an old take";
        ASSERT_EQ(chmod(take.c_str(), static_cast<mode_t>(c.mode)), 0);
        if (c.owned_by_nobody) {
            ASSERT_EQ(chown(take.c_str(), nobody, nobody), 0);
        }
        struct stat before {};
        stat(take.c_str(), &before);
        child sy({"-o", take, "A5"}, "", c.as_nobody && root ? as_nobody : std::vector<std::string>{});
        const finished f = sy.wait();
        EXPECT_EQ(f.status, c.status) << f.err;
        struct stat after {};
        stat(take.c_str(), &after);
        EXPECT_EQ(after.st_uid, before.st_uid) << "the file keeps its owner";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(entries(dir.path), std::vector<std::string>{"take.wav"});
        if (c.status == 2) {
            EXPECT_EQ(f.err, "sy-play: cannot write " + take + ": not writable\n");
            EXPECT_EQ(contents(take), "an old take");
        } else {
            EXPECT_EQ(f.err, "");
            EXPECT_EQ(read_wav(take).left.size(), 22050u);
        }
    }
}

// Where the file system has no unnamed files (the shim refuses O_TMPFILE),
// the temporary file is named with the host and process id; a render
// killed there leaves it, and the next render for that target removes the
// ones whose process is gone, and only those.
TEST(output, without_unnamed_files_a_rerun_removes_what_a_killed_one_left) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::string own = ".take.wav.sy-play-" + std::string(host) + "-";
    scratch_dir dir;
    const std::string take = dir.file("take.wav");
    const std::vector<std::string> no_unnamed_files = shimmed({"SY_TEST_NO_TMPFILE=1"});
    {
        child killed({"-o", take, "-r", "8000", "-b", "16", "-t", "1", "A5:300"}, "", no_unnamed_files);
        wait_for_render(killed.pid(), dir.path);
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait().status, 137);
    }
    const std::vector<std::string> left = entries(dir.path);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(own, 0), 0u) << left[0];

    struct stale_case {
        std::string name;
        bool removed;
    };
    // A process that surely lives: this one. One that is surely gone: a
    // child already waited for.
    child gone({"--version"});
    const std::string dead = std::to_string(gone.pid());
    gone.wait();
    const std::string alive = std::to_string(getpid());
    const stale_case cases[] = {
        {left[0], true},
        {own + dead + "-Ab12Cd", true},
        {own + dead + "-0", true},   // linked, not yet renamed
        {own + alive + "-Ab12Cd", false},
        {".take.wav.sy-play-elsewhere-" + dead + "-Ab12Cd", false},   // another host's
        {".other.wav.sy-play-" + std::string(host) + "-" + dead + "-Ab12Cd", false},   // another target's
        {".take.wav.sy-play-Ab12Cd", false},   // no process named
        {own + "x" + dead + "-Ab12Cd", false},
    };
    for (const stale_case &c : cases) std::ofstream(dir.file(c.name)) << "stale";
    const finished f = child({"-o", take, "A5"}, "", no_unnamed_files).wait();
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(read_wav(take).left.size(), 22050u);
    std::vector<std::string> kept{"take.wav"}, said;
    for (const stale_case &c : cases) {
        (c.removed ? said : kept).push_back(c.removed ? "sy-play: removed " + dir.file(c.name) +
                                                            ", left by a sy-play that was killed"
                                                      : c.name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(entries(dir.path), kept);
    std::vector<std::string> lines;
    std::istringstream err(f.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::sort(said.begin(), said.end());
    EXPECT_EQ(lines, said);
}

// A stream (standard output, a device) that cannot take the samples: a
// reader that went away ends sy-play quietly by SIGPIPE, as a filter ends;
// any other error is named by its errno.
TEST(output, a_stream_that_fails_names_why) {
    struct stream_case {
        const char *what;
        std::vector<std::string> args;
        std::string shell;   // runs sy-play as "$0" "$@"
        int status;
        std::string err;
    };
    const std::vector<std::string> long_render{"-o", "-", "-r", "8000", "-t", "1", "A5:100"};
    const stream_case cases[] = {
        {"a reader that stops (head -c 1000)", long_render, "\"$0\" \"$@\" | head -c 1000 >/dev/null; exit ${PIPESTATUS[0]}",
         141, ""},
        {"a reader gone before the header", long_render, "exec \"$0\" \"$@\" > >(exit 0)", 141, ""},
        {"standard output on a full device", long_render, "exec \"$0\" \"$@\" >/dev/full", 1,
         "sy-play: writing standard output failed: System error : No space left on device.\nsy-play: nothing written\n"},
        {"standard output closed", long_render, "exec \"$0\" \"$@\" >&-", 1,
         "sy-play: writing standard output failed: System error : Bad file descriptor.\nsy-play: nothing written\n"},
        {"a full device named", {"-o", "/dev/full", "A5"}, "exec \"$0\" \"$@\"", 1,
         "sy-play: writing /dev/full failed: System error : No space left on device.\nsy-play: nothing written\n"},
    };
    for (const stream_case &c : cases) {
        SCOPED_TRACE(c.what);
        const finished f = child(c.args, "", {"/bin/bash", "-c", c.shell}).wait();
        EXPECT_EQ(f.status, c.status) << f.err;
        EXPECT_EQ(f.err, c.err);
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
