/*
 * Finds the processes whose executable lies in a bundle folder, asks them to quit, waits for them
 * in bounded steps and kills what is left. terminateAppAtPath runs this sequence and reaches the
 * system only through the ProcessControl it is given; LinuxProcessControl implements that over
 * /proc, process handles and signals. A listed process is recognised later by its pidfd or,
 * without one, by its start time. The handles are opened in processesInside and have to be given
 * back through release, because RunningProcess does not close them itself.
 */
#include "extractor/macos_uninstall_prompt/app_termination.h"

#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"

#include "base/lexical_path.h"
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <memory>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace macos_uninstall_prompt {

namespace {

std::optional<std::string> readLink(const std::string& path)
{
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    // readlink cuts a long target without an error, so a result that fills the whole buffer counts
    // as a failure rather than as a possibly shortened path.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

// The executable of a process, as the kernel names it; a replaced or deleted file still names
// where the process came from.
std::optional<std::string> executableOf(pid_t pid)
{
    auto target = readLink("/proc/" + std::to_string(pid) + "/exe");
    if (!target)
        return std::nullopt;
    // Linux adds this suffix to the link of an unlinked executable. With it cut off, "/opt/App/run
    // (deleted)" still compares as "/opt/App/run".
    static constexpr std::string_view deleted = " (deleted)";
    if (target->ends_with(deleted))
        target->resize(target->size() - deleted.size());
    return target;
}

struct ProcessStatus {
    char state = '?';
    unsigned long long startTime = 0;
};

std::optional<ProcessStatus> statusOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!file || !std::getline(file, line))
        return std::nullopt;
    // The command name in parentheses may itself hold blanks and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    ProcessStatus status;
    fields >> status.state;
    std::string skipped;
    // The text after the parenthesis starts at field 3, the state. Dropping fields 4 to 21 leaves
    // the stream at field 22, the start time.
    for (int field = 4; field < 22; ++field)
        fields >> skipped;
    fields >> status.startTime;
    // A line that ends early leaves the stream failed, so no half-filled status is returned.
    if (!fields)
        return std::nullopt;
    return status;
}

// Returns -1 when the build or the kernel has no such call; the process is then tracked by pid and
// start time.
int openProcessHandle(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

void sendSignal(const RunningProcess& process, int signal)
{
#ifdef SYS_pidfd_send_signal
    // A handle stays bound to its one process, so this signal cannot reach a newcomer that was
    // given the same pid.
    if (process.pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, process.pidfd, signal, nullptr, 0);
        return;
    }
#endif
    ::kill(process.pid, signal);
}

// The home folder that "~" (an empty user name: HOME) or "~name" stands for; none when unknown.
std::optional<std::string> homeFolderOf(const std::string& user)
{
    if (user.empty()) {
        char const* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            return std::nullopt;
        return std::string(home);
    }
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB: starting from
    // 16384 bytes, that is at most six doublings.
    while (::getpwnam_r(user.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<std::string> normalizeBundlePath(const char* path)
{
    if (!isValidUtf8(path))
        return std::nullopt;
    std::string standardized = path;
    if (standardized.starts_with("~")) {
        // Without a slash the user name runs to the end. "~ann/x" gives slash 4 and the name
        // "ann"; "~" gives slash 1 and an empty name. An unknown user leaves the text unexpanded,
        // and it then counts as a relative path.
        std::size_t slash = std::min(standardized.find('/'), standardized.size());
        if (auto home = homeFolderOf(standardized.substr(1, slash - 1)))
            standardized = *home + standardized.substr(slash);
    }
    // A relative path is left as it is: it equals no application's absolute bundle path.
    if (!standardized.starts_with("/"))
        return standardized;
    standardized = base::lexicalNormalForm(standardized);

    // realpath allocates its result with malloc here, hence free as the deleter. Links have to be
    // resolved because /proc names executables by their real path and liesInside compares plain
    // text.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(standardized.c_str(), nullptr),
                                                         &std::free);
    if (!resolved)
        return standardized;
    return std::string(resolved.get());
}

bool liesInside(const std::string& executable, const std::string& bundle)
{
    // The slash test keeps out siblings that share the prefix: for "/opt/App", "/opt/App/run"
    // matches, while "/opt/App2/run" has '2' at index 8. The size test, made first, keeps that
    // index in range.
    return executable.size() > bundle.size() + 1 && executable.starts_with(bundle)
           && executable[bundle.size()] == '/';
}

int terminateAppAtPath(const char* path, ProcessControl& control)
{
    auto target = normalizeBundlePath(path);
    if (!target)
        return 0;
    // Every executable lies inside "/"; treating it as a bundle would stop the whole session.
    // A relative path (the empty one included) names no bundle.
    if (*target == "/" || !target->starts_with("/"))
        return 1;

    std::vector<RunningProcess> running = control.processesInside(*target);
    // All are asked before the first wait, so they share one time limit instead of using one each.
    for (auto const& process : running)
        control.terminate(process);

    int waits = 0;
    for (;;) {
        // The check comes before the wait, so an empty list or processes that are already gone end
        // the loop without delay.
        bool survivor = false;
        for (auto const& process : running) {
            if (!control.isTerminated(process)) {
                survivor = true;
                break;
            }
        }
        if (!survivor)
            break;
        control.waitBeforeNextCheck();
        if (++waits < maxTerminationChecks)
            continue;
        // Reached after 50 waits of 100 ms, about five seconds. Each process is checked once more,
        // and the killed ones are not waited for.
        for (auto const& process : running) {
            if (!control.isTerminated(process))
                control.forceTerminate(process);
        }
        break;
    }
    // Must come last, since the checks and signals above use the handles.
    for (auto& process : running)
        control.release(process);
    return 1;
}

std::vector<RunningProcess> LinuxProcessControl::processesInside(const std::string& bundlePath)
{
    std::vector<RunningProcess> found;
    struct CloseDir {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
    if (!proc)
        return found;
    pid_t self = ::getpid();
    while (dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        // /proc also holds entries such as "meminfo"; only a name that is wholly a positive number
        // is a process.
        if (end == entry->d_name || *end != '\0' || number <= 0)
            continue;
        auto pid = static_cast<pid_t>(number);
        if (pid == self)
            continue;
        auto executable = executableOf(pid);
        if (!executable || !liesInside(*executable, bundlePath))
            continue;
        RunningProcess process{pid, *executable};
        process.pidfd = openProcessHandle(pid);
        // The pid may have been reused between reading its link and taking the handle; the handle
        // is only kept when it still names the same program.
        auto again = executableOf(pid);
        auto status = statusOf(pid);
        // The caller releases only what is on the list, so a handle that is turned down here has
        // to be closed here.
        if (!again || *again != *executable || !status) {
            release(process);
            continue;
        }
        process.startTime = status->startTime;
        found.push_back(std::move(process));
    }
    return found;
}

void LinuxProcessControl::terminate(const RunningProcess& process)
{
    if (!isTerminated(process))
        sendSignal(process, SIGTERM);
}

void LinuxProcessControl::forceTerminate(const RunningProcess& process)
{
    // Without a handle the signal goes by pid, so this check compares the start time first.
    if (!isTerminated(process))
        sendSignal(process, SIGKILL);
}

bool LinuxProcessControl::isTerminated(const RunningProcess& process)
{
    if (process.pidfd >= 0) {
        // A pidfd becomes readable when its process exits; the zero timeout turns poll into a
        // plain query.
        pollfd watch{process.pidfd, POLLIN, 0};
        return ::poll(&watch, 1, 0) > 0;
    }
    auto status = statusOf(process.pid);
    // A different start time means the pid now belongs to a later process. A zombie ('Z') has
    // already exited and only waits for its parent to collect it.
    return !status || status->startTime != process.startTime || status->state == 'Z'
           || status->state == 'X';
}

void LinuxProcessControl::waitBeforeNextCheck()
{
    ::usleep(terminationCheckIntervalMicroseconds);
}

void LinuxProcessControl::release(RunningProcess& process)
{
    if (process.pidfd >= 0)
        ::close(process.pidfd);
    // Makes a second release do nothing, instead of closing a descriptor number that may have been
    // given out again.
    process.pidfd = -1;
}

}  // namespace macos_uninstall_prompt
