/*
 * Starts programs with posix_spawn and turns their wait status into an exit code or a signal
 * number. A command is checked first, then its argument array and signal attributes are built once
 * and used for each candidate path until one starts. The caller owns the pid that comes back and
 * has to wait for it, except in the detached form, where a background thread does the waiting.
 */
#include "platform/child_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/errno_map.h"

extern char** environ;

namespace platform {

namespace {

using base::Error;
using base::Result;

// Spawn attributes that give the child default dispositions for every signal and an empty mask.
class CleanSignalAttributes {
public:
    CleanSignalAttributes() {
        m_ok = posix_spawnattr_init(&m_attributes) == 0;
        if (!m_ok)
            return;
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        // The two sets count only because the flags name them; posix_spawn ignores a set whose
        // flag is missing. A failure in any of the three calls leaves ok() false, and nothing is
        // started.
        m_ok = posix_spawnattr_setsigdefault(&m_attributes, &all) == 0 &&
               posix_spawnattr_setsigmask(&m_attributes, &none) == 0 &&
               posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~CleanSignalAttributes() { posix_spawnattr_destroy(&m_attributes); }
    CleanSignalAttributes(const CleanSignalAttributes&) = delete;
    CleanSignalAttributes& operator=(const CleanSignalAttributes&) = delete;

    bool ok() const { return m_ok; }
    const posix_spawnattr_t* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes{};
    bool m_ok = false;
};

// posix_spawn of one candidate file; the errno of a failed start (glibc reports exec failures).
int spawnFile(const std::string& file, char* const* argv, const CleanSignalAttributes& attributes, pid_t& pid) {
    // posix_spawn returns the error number instead of setting errno, so callers must use the
    // return value.
    return posix_spawn(&pid, file.c_str(), nullptr, attributes.get(), argv, environ);
}

bool holdsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

Result<pid_t> spawnChild(const ChildCommand& command) {
    if (command.program.empty())
        return base::fail(Error::FileNotFound);
    // The system reads these strings up to the first NUL, so a longer one would reach the child
    // cut short.
    if (holdsNul(command.program))
        return base::fail(Error::BadPathName);
    for (const std::string& argument : command.arguments) {
        if (holdsNul(argument))
            return base::fail(Error::BadPathName);
    }

    std::vector<char*> argv;
    // Two more than the arguments: argv[0] and the closing null pointer. The entries point into
    // the command's own strings, which must stay unchanged until the spawn is over.
    argv.reserve(command.arguments.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const std::string& argument : command.arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    CleanSignalAttributes attributes;
    if (!attributes.ok())
        return base::fail(Error::Unexpected);

    pid_t pid = -1;
    if (command.program.find('/') != std::string::npos) {
        int rc = spawnFile(command.program, argv.data(), attributes, pid);
        if (rc != 0)
            return base::fail(errorFromErrno(rc));
        return pid;
    }

    // The execvp search: missing files and folders are skipped, a refused permission is
    // remembered, any other failure stops the search.
    std::string_view list = command.searchPath ? std::string_view(*command.searchPath)
                                               : std::string_view(command.fallbackSearchPath);
    bool sawAccessDenied = false;
    for (;;) {
        // For the list "/opt/a::/bin" and the program "tar" the candidates are "/opt/a/tar",
        // "./tar" and "/bin/tar". An empty list still gives one candidate, in the working folder.
        std::size_t colon = list.find(':');
        std::string_view entry = list.substr(0, colon);
        std::string candidate = entry.empty() ? std::string(".") : std::string(entry);
        if (candidate.back() != '/')
            candidate += '/';
        candidate += command.program;
        int rc = spawnFile(candidate, argv.data(), attributes, pid);
        if (rc == 0)
            return pid;
        switch (rc) {
        case EACCES: sawAccessDenied = true; break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
        case ENAMETOOLONG: break;
        default: return base::fail(errorFromErrno(rc));
        }
        // Without a colon, substr has taken the whole rest, so that entry was the last.
        if (colon == std::string_view::npos)
            break;
        list.remove_prefix(colon + 1);
    }
    return base::fail(sawAccessDenied ? Error::AccessDenied : Error::FileNotFound);
}

Result<ChildExit> waitForChild(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t rc = ::wait4(pid, &status, 0, nullptr);
        if (rc == pid)
            break;
        if (rc < 0 && errno == EINTR)
            continue;
        return base::fail(rc < 0 ? errorFromErrno(errno) : Error::Unexpected);
    }
    // The status packs several facts into one integer; the exit code or signal number has meaning
    // only after the matching test.
    if (WIFEXITED(status))
        return ChildExit{ChildExit::Kind::Exited, WEXITSTATUS(status)};
    if (WIFSIGNALED(status))
        return ChildExit{ChildExit::Kind::Signaled, WTERMSIG(status)};
    return base::fail(Error::Unexpected);
}

Result<void> spawnDetachedChild(const ChildCommand& command) {
    pid_t pid = TRY(spawnChild(command));
    // The reaper owns nothing but the pid; it ends when the child does, or with this process.
    try {
        // The pid is captured by value because the thread goes on after this function has
        // returned.
        std::thread([pid] { (void)waitForChild(pid); }).detach();
    } catch (...) {
        // The child has started; without a reaper it stays a zombie until this process exits.
    }
    return base::ok();
}

int probeProcess(pid_t pid) {
    // Signal 0 delivers nothing; the kernel only checks that the process exists and may be
    // signalled.
    if (::kill(pid, 0) == 0)
        return 0;
    return errno;
}

}  // namespace platform
