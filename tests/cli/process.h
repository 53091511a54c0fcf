// Runs the built sy-play as a child process and collects what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sy_play_test {

struct finished {
    int status = -1;       // exit status, or 128 + the signal that ended it
    std::string out, err;
};

class child {
public:
    // Starts sy-play with these arguments; standard input reads `input`.
    // A prefix is a command that runs sy-play in turn (and execs it).
    explicit child(const std::vector<std::string> &args, const std::string &input = "",
                   const std::vector<std::string> &prefix = {});
    ~child();
    child(const child &) = delete;
    child &operator=(const child &) = delete;

    void signal(int number);
    pid_t pid() const { return pid_; }
    finished wait();
    // The file standard output goes to, while it runs.
    std::string out_path() const { return dir_ + "/out"; }
    std::string err_path() const { return dir_ + "/err"; }

private:
    pid_t pid_ = -1;
    std::string dir_;
};

inline finished run(const std::vector<std::string> &args, const std::string &input = "") {
    return child(args, input).wait();
}

// A prefix for child: sy-play runs with tests/cli/system_shim.c preloaded
// and these settings in its environment ("SY_TEST_CLOCK=unsynchronised:0:16000000").
std::vector<std::string> shimmed(const std::vector<std::string> &settings);

// A fresh temporary directory, removed with its files at destruction.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

}  // namespace sy_play_test
