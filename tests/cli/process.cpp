/*
 * Runs a program with its three standard streams tied to files in a private temporary directory.
 * The constructor writes the input and spawns; wait() reaps the process, then reads back what it
 * wrote. Files rather than pipes mean that large output cannot block the process while nobody
 * reads. The destructor kills a process not yet waited for, then deletes the directory.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace sy_play_test {
namespace {

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string make_temp_dir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/sy-play-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    return pattern;
}

}  // namespace

child::child(const std::vector<std::string> &args, const std::string &input, const std::vector<std::string> &prefix)
    : dir_(make_temp_dir()) {
    // The temporary stream closes at the end of this statement, so the input is on disk before the
    // spawn.
    std::ofstream(dir_ + "/in") << input;
    std::vector<std::string> words = prefix;
    words.push_back(SY_PLAY_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into words, which must not grow or change until the spawn.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, (dir_ + "/in").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int result = posix_spawnp(&pid_, words[0].c_str(), &files, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (result != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + words[0]);
    }
}

child::~child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        // Reaped before the directory goes, so no zombie is left; SIGKILL cannot be caught, so
        // this wait ends.
        waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
}

void child::signal(int number) {
    if (pid_ > 0) kill(pid_, number);
}

finished child::wait() {
    finished f;
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the pid may be reused; -1 keeps signal() and the destructor off a stranger.
    pid_ = -1;
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = read_all(dir_ + "/out");
    f.err = read_all(dir_ + "/err");
    return f;
}

std::vector<std::string> shimmed(const std::vector<std::string> &settings) {
    // ASan wants its runtime first among the libraries; the shim, which
    // has none, comes before it.
    const char *asan = std::getenv("ASAN_OPTIONS");
    // env applies the assignments, settings included, to the command that child appends, leaving
    // the test's own environment alone.
    std::vector<std::string> prefix{"/usr/bin/env", "LD_PRELOAD=" SY_PLAY_SHIM_PATH,
                                    "ASAN_OPTIONS=" + std::string(asan != nullptr ? asan : "") +
                                        ":verify_asan_link_order=0"};
    prefix.insert(prefix.end(), settings.begin(), settings.end());
    return prefix;
}

scratch_dir::scratch_dir() : path(make_temp_dir()) {}
scratch_dir::~scratch_dir() { std::filesystem::remove_all(path); }

}  // namespace sy_play_test
