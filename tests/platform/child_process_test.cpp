#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/io_context.h"
#include "platform/system_paths.h"
#include "support/temp_dir.h"

namespace {

using base::Error;
using platform::ChildCommand;
using platform::ChildExit;
using testing_support::TempDir;

ChildCommand shell(std::string script) {
    ChildCommand command;
    command.program = "/bin/sh";
    command.arguments = {"-c", std::move(script)};
    return command;
}

ChildExit runAndWait(const ChildCommand& command) {
    auto pid = platform::spawnChild(command);
    EXPECT_TRUE(pid) << (pid ? "" : base::name(pid.error()));
    if (!pid)
        return {};
    auto ended = platform::waitForChild(*pid);
    EXPECT_TRUE(ended);
    return ended ? *ended : ChildExit{};
}

// One "Sig...:" line of a /proc status text, as its hexadecimal value.
unsigned long long signalField(const std::string& status, const std::string& field) {
    auto at = status.find("\n" + field + ":");
    if (at == std::string::npos)
        return ~0ULL;
    return std::strtoull(status.c_str() + at + field.size() + 2, nullptr, 16);
}

// Children of this process that have ended and were not reaped.
int zombieChildren() {
    int count = 0;
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        std::string stat = testing_support::readFile(std::string("/proc/") + entry->d_name + "/stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            continue;
        char state = stat[close + 2];
        long parent = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (parent == getpid() && state == 'Z')
            ++count;
    }
    closedir(proc);
    return count;
}

TEST(ChildProcess, ExitStatusAndTerminatingSignal) {
    EXPECT_EQ(runAndWait(shell("exit 0")), (ChildExit{ChildExit::Kind::Exited, 0}));
    EXPECT_EQ(runAndWait(shell("exit 7")), (ChildExit{ChildExit::Kind::Exited, 7}));
    EXPECT_EQ(runAndWait(shell("kill -KILL $$")), (ChildExit{ChildExit::Kind::Signaled, SIGKILL}));
    EXPECT_EQ(runAndWait(shell("kill -TERM $$")), (ChildExit{ChildExit::Kind::Signaled, SIGTERM}));
}

TEST(ChildProcess, ArgumentsArriveUnchanged) {
    TempDir dir;
    ChildCommand command = shell("printf '%s|' \"$0\" \"$@\" > \"$1\"");
    command.arguments.push_back("name");
    command.arguments.push_back(dir / "out");
    command.arguments.push_back("two words");
    command.arguments.push_back("");
    EXPECT_EQ(runAndWait(command).value, 0);
    EXPECT_EQ(testing_support::readFile(dir / "out"), "name|" + (dir / "out") + "|two words||");
}

// What the parent did to its own signals must not reach the child: an ignored SIGPIPE would make
// a tool's writes to a closed pipe fail instead of ending it, a blocked SIGTERM would make it
// unstoppable. The child (cat) prints its own status through the inherited standard output.
TEST(ChildProcess, ChildStartsWithDefaultSignalsAndEmptyMask) {
    TempDir dir;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldPipe {}, oldHup {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &oldHup), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGCHLD);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    int out = ::open((dir / "status").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    int savedStdout = ::dup(STDOUT_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ChildCommand command;
    command.program = "cat";
    command.arguments = {"/proc/self/status"};
    command.searchPath = "/usr/bin:/bin";
    ChildExit ended = runAndWait(command);
    ::dup2(savedStdout, STDOUT_FILENO);
    ::close(savedStdout);
    ::close(out);

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);

    EXPECT_EQ(ended, (ChildExit{ChildExit::Kind::Exited, 0}));
    std::string status = testing_support::readFile(dir / "status");
    ASSERT_NE(status.find("SigBlk:"), std::string::npos) << status;
    EXPECT_EQ(signalField(status, "SigBlk"), 0u);
    // The C library keeps the signals below SIGRTMIN for itself (its spawn leaves them ignored);
    // no program can set or see them, so only the others count.
    unsigned long long libraryOwned = 0;
    for (int sig = 32; sig < SIGRTMIN; ++sig)
        libraryOwned |= 1ULL << (sig - 1);
    EXPECT_EQ(signalField(status, "SigIgn") & ~libraryOwned, 0u);
    // The parent's own state was as described, so the test shows what the spawn changed.
    std::string parent = testing_support::readFile("/proc/self/status");
    EXPECT_EQ(signalField(parent, "SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << "restored after the test";
}

TEST(ChildProcess, SearchPathOrderAndErrors) {
    TempDir dir;
    testing_support::makeDirs(dir / "a");
    testing_support::makeDirs(dir / "b");
    testing_support::makeDirs(dir / "c");
    // Not executable in a: skipped like execvp does; b holds the runnable one; c is never reached.
    testing_support::writeFile(dir / "a/tool", "#!/bin/sh\nexit 3\n", 0644);
    testing_support::writeFile(dir / "b/tool", "#!/bin/sh\nexit 4\n", 0755);
    testing_support::writeFile(dir / "c/tool", "#!/bin/sh\nexit 5\n", 0755);

    ChildCommand command;
    command.program = "tool";
    command.searchPath = dir / "missing" + ":" + dir / "a" + ":" + dir / "b" + ":" + dir / "c";
    EXPECT_EQ(runAndWait(command).value, 4);

    // A permission refusal with nothing runnable after it is AccessDenied, nothing at all
    // FileNotFound.
    command.searchPath = dir / "missing" + ":" + dir / "a";
    auto refused = platform::spawnChild(command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::AccessDenied);
    command.searchPath = dir / "missing";
    auto missing = platform::spawnChild(command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::FileNotFound);

    // An empty PATH entry is the working folder.
    char* saved = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir((dir / "b").c_str()), 0);
    command.searchPath = "/nonexistent::/also-missing";
    ChildExit fromWorkingFolder = runAndWait(command);
    ASSERT_EQ(::chdir(saved), 0);
    std::free(saved);
    EXPECT_EQ(fromWorkingFolder.value, 4);

    // A name holding "/" is never searched for.
    command.program = "b/tool";
    command.searchPath = dir.path();
    auto relative = platform::spawnChild(command);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error(), Error::FileNotFound);
}

TEST(ChildProcess, UnsetPathSearchesTheFallbackList) {
    TempDir dir;
    testing_support::makeDirs(dir / "fallback");
    testing_support::writeFile(dir / "fallback/only-here", "#!/bin/sh\nexit 9\n", 0755);
    ChildCommand command;
    command.program = "only-here";
    command.searchPath = std::nullopt;
    command.fallbackSearchPath = dir / "fallback";
    EXPECT_EQ(runAndWait(command).value, 9);

    // The default list is that of execvp: sh is found in it.
    ChildCommand sh;
    sh.program = "sh";
    sh.arguments = {"-c", "exit 6"};
    EXPECT_EQ(sh.fallbackSearchPath, "/bin:/usr/bin");
    EXPECT_EQ(runAndWait(sh).value, 6);

    // The given PATH wins over the fallback list.
    command.searchPath = dir / "nothing-here";
    auto missing = platform::spawnChild(command);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

TEST(ChildProcess, DetachedChildRunsAndIsReaped) {
    TempDir dir;
    ASSERT_EQ(zombieChildren(), 0);
    ASSERT_TRUE(platform::spawnDetachedChild(shell("echo ran > '" + dir / "marker" + "'")));
    bool reaped = false;
    for (int i = 0; i < 500 && !reaped; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reaped = testing_support::exists(dir / "marker") && zombieChildren() == 0;
    }
    EXPECT_TRUE(reaped);
    EXPECT_EQ(testing_support::readFile(dir / "marker"), "ran\n");

    ChildCommand missing;
    missing.program = dir / "absent";
    auto started = platform::spawnDetachedChild(missing);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), Error::FileNotFound);
}

TEST(ChildProcess, ProbeKeepsTheErrno) {
    EXPECT_EQ(platform::probeProcess(getpid()), 0);

    auto pid = platform::spawnChild(shell("exit 0"));
    ASSERT_TRUE(pid);
    ASSERT_TRUE(platform::waitForChild(*pid));
    EXPECT_EQ(platform::probeProcess(*pid), ESRCH);

    // A process of another user: a child that dropped to an unprivileged user probes this one.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change user";
    pid_t probe = fork();
    ASSERT_GE(probe, 0);
    if (probe == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        _exit(platform::probeProcess(getppid()) == EPERM ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(probe, &status, 0), probe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ChildProcess, WaitingForANonChildFails) {
    auto waited = platform::waitForChild(getpid());
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), Error::Unexpected);  // ECHILD has no name of its own
}

TEST(SystemPaths, RootPrefixesFixedPaths) {
    EXPECT_EQ(platform::systemPath("/usr/bin/open", std::nullopt), "/usr/bin/open");
    EXPECT_EQ(platform::systemPath("/usr/bin/open", std::string_view("")), "/usr/bin/open");
    EXPECT_EQ(platform::systemPath("/usr/bin/open", std::string_view("/sys-root//")), "/sys-root/usr/bin/open");
    EXPECT_EQ(platform::systemPath("/usr/bin/open", std::string_view("/")), "/usr/bin/open");

    ::setenv("MACOS_SYSTEM_ROOT", "/tmp/root", 1);
    EXPECT_EQ(platform::systemPath("/Library/Keychains/System.keychain"), "/tmp/root/Library/Keychains/System.keychain");
    ::unsetenv("MACOS_SYSTEM_ROOT");
    EXPECT_EQ(platform::systemPath("/Library/Keychains/System.keychain"), "/Library/Keychains/System.keychain");
}

}  // namespace
