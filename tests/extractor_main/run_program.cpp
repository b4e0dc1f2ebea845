/*
 * Starts a child with posix_spawn and captures what it writes to standard output and standard
 * error. runProgram sets up a channel for each stream, spawns the child and closes its own writing
 * ends. It then lets drain read both channels to their end, and only after that reaps the child.
 * Setup failures are reported as test failures and return a result whose status is still -1.
 */
#include "run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

// The result points into the strings of texts, so texts must outlive it and stay unmodified while
// it is used.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts)
        out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

void drain(const std::vector<int>& descriptors, const std::vector<std::string*>& sinks) {
    std::vector<pollfd> fds;
    for (int fd : descriptors)
        fds.push_back({fd, POLLIN, 0});
    for (std::size_t open = fds.size(); open > 0;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            ADD_FAILURE() << "poll failed";
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a hangup or error must also reach read, which
            // then reports the end.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // poll skips negative descriptors, and keeping the entry leaves fds and sinks matched
            // by index.
            fds[i].fd = -1;
            --open;
        }
    }
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& arguments,
                      const std::vector<std::string>& environment, ErrorStream errorStream) {
    ProgramRun run;
    int outPipe[2];
    int errPair[2];  // [0] parent's reading end, [1] child's standard error
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return run;
    }
    if (errorStream != ErrorStream::Terminal) {
        if (::pipe2(errPair, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return run;
        }
        // With the only reading end closed before the spawn, the child's writes fail from the
        // start; the replacement still gives drain a second descriptor.
        if (errorStream == ErrorStream::ClosedPipe) {
            ::close(errPair[0]);
            errPair[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // reads as an immediate end
        }
    } else {
        errPair[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (errPair[0] < 0 || ::grantpt(errPair[0]) != 0 || ::unlockpt(errPair[0]) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return run;
        }
        errPair[1] = ::open(::ptsname(errPair[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios mode{};
        ::tcgetattr(errPair[1], &mode);
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // keep line feeds as they were written
        ::tcsetattr(errPair[1], TCSANOW, &mode);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates lose close-on-exec, so the child keeps these two while the original pipe ends
    // vanish at exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPair[1], STDERR_FILENO);

    std::vector<std::string> argv = arguments;
    std::vector<std::string> envp = environment;
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argvPointers.data(), envpPointers.data());
    // The writing ends must be closed here too, or drain would wait forever for an end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPair[1]);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << path;
        ::close(outPipe[0]);
        ::close(errPair[0]);
        return run;
    }
    // Draining comes before waitpid because a child blocked on a full pipe would never exit.
    drain({outPipe[0], errPair[0]}, {&run.out, &run.err});
    ::close(outPipe[0]);
    ::close(errPair[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // An exit with 1 gives status 1 and signal 0; a death by SIGKILL gives status -1 and signal 9.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    run.signal = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
    return run;
}

}  // namespace testing_support
