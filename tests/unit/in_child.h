// Runs a piece of a test in a child process, for the calls that end the
// process (exit with the documented line).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

// Runs fn in a child process; returns its exit status (-1 when it did not
// exit) and what it wrote to standard output.
inline std::pair<int, std::string> in_child(const std::function<void()> &fn) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {-1, ""};
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        fn();
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string output;
    char chunk[256];
    for (ssize_t n; (n = read(pipe_fds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, n);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}
