// Support for the window tests: a private X server per test process, and running helper
// programs (xdotool, the demo) with their output captured.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/xvfb_server.h"

extern char** environ;

namespace window_test {

struct CommandResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string output;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Starts a program with its standard output on a pipe; returns the pid and the read end.
inline std::pair<pid_t, int> spawnCapturing(const std::vector<std::string>& argv,
                                            const EnvChanges& changes = {})
{
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            variables[name] = *value;
        else
            variables.erase(name);
    }
    std::vector<std::string> envText;
    for (auto const& [name, value] : variables)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = argv;
    std::vector<char*> args;
    for (auto& text : argText)
        args.push_back(text.data());
    args.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (error != 0) {
        ::close(fds[0]);
        return {-1, -1};
    }
    return {pid, fds[0]};
}

inline CommandResult finish(pid_t pid, int fd)
{
    CommandResult result;
    char buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

inline CommandResult run(const std::vector<std::string>& argv, const EnvChanges& changes = {})
{
    auto [pid, fd] = spawnCapturing(argv, changes);
    if (pid < 0)
        return {};
    return finish(pid, fd);
}

// Focuses an X window and types keys into it (names as xdotool knows them, blank-separated), the
// way a person at the keyboard would.
inline int pressKeys(const std::string& window, const std::string& keys)
{
    std::vector<std::string> argv{"xdotool", "windowfocus", "--sync", window, "key"};
    std::size_t begin = 0;
    while (begin < keys.size()) {
        std::size_t end = keys.find(' ', begin);
        if (end == std::string::npos)
            end = keys.size();
        if (end > begin)
            argv.push_back(keys.substr(begin, end - begin));
        begin = end + 1;
    }
    return run(argv).status;
}

// One X server for the whole test process, started before anything opens a display. Each test
// process gets its own, so tests run in parallel without any outside set-up.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_server = std::make_unique<testing_support::XvfbServer>();
        display = m_server->display();
        ASSERT_FALSE(display.empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
    }

    void TearDown() override { m_server.reset(); }

    std::string display;

private:
    std::unique_ptr<testing_support::XvfbServer> m_server;
};

// Ends the test process if a test waits on the window far longer than it ever should, so a
// lost key press fails the run instead of hanging it.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : m_thread([this, limit] {
            std::unique_lock lock(m_mutex);
            if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                std::fprintf(stderr, "watchdog: the window test hung\n");
                std::_Exit(3);
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

}  // namespace window_test
