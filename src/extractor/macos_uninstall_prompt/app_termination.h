// Stopping every running instance of an application bundle before the bundle is deleted.
//
// A process belongs to the bundle when its executable lies inside the bundle folder. Each one is
// asked to quit (SIGTERM) at once; then the list is checked up to 50 times, 100 ms apart, and
// whatever still runs after the 50th wait is killed (SIGKILL). The process doing the asking is
// never on the list.
#pragma once

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace macos_uninstall_prompt {

inline constexpr int maxTerminationChecks = 50;
inline constexpr unsigned terminationCheckIntervalMicroseconds = 100000;

// A process found running, identified beyond its pid so that a reused pid is not signalled.
struct RunningProcess {
    pid_t pid = 0;
    std::string executable;
    int pidfd = -1;  // -1 when the kernel offers no process handles
    unsigned long long startTime = 0;
};

// The process operations termination needs; tests substitute their own.
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    // Every other process whose executable lies inside bundlePath (an absolute path with links
    // resolved).
    virtual std::vector<RunningProcess> processesInside(const std::string& bundlePath) = 0;
    virtual void terminate(const RunningProcess& process) = 0;
    virtual void forceTerminate(const RunningProcess& process) = 0;
    virtual bool isTerminated(const RunningProcess& process) = 0;
    virtual void waitBeforeNextCheck() = 0;
    virtual void release(RunningProcess& process) = 0;
};

// The bundle path standardised (a leading "~" expanded from HOME, "~name" to that user's home
// folder, repeated "/", "." and ".."
// resolved, no trailing "/") and then with its links resolved; a path that does not exist keeps
// its standardised form, and a relative one is returned as it is. nullopt when path is null or
// not valid UTF-8.
std::optional<std::string> normalizeBundlePath(const char* path);

// True when executable is inside bundle (both absolute and normalised).
bool liesInside(const std::string& executable, const std::string& bundle);

// 0 when the path is not valid UTF-8 (nothing is terminated), 1 otherwise, also when nothing ran.
// The root folder and relative paths match no process.
int terminateAppAtPath(const char* path, ProcessControl& control);

// The real processes of this machine, read from /proc.
class LinuxProcessControl final : public ProcessControl {
public:
    std::vector<RunningProcess> processesInside(const std::string& bundlePath) override;
    void terminate(const RunningProcess& process) override;
    void forceTerminate(const RunningProcess& process) override;
    bool isTerminated(const RunningProcess& process) override;
    void waitBeforeNextCheck() override;
    void release(RunningProcess& process) override;
};

}  // namespace macos_uninstall_prompt
