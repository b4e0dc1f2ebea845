// Child processes: system tools started by the extractor.
//
// A child inherits the parent's standard input, output and error and its environment, and
// nothing else (every other descriptor of this program is opened close-on-exec). It starts with
// the default disposition for every signal and an empty signal mask, whatever the parent (or a
// window library inside it) did to its own: an ignored SIGPIPE or a blocked signal must not leak
// into a tool.
//
// A program name holding "/" is used as it stands; any other name is looked up along a search
// path the way execvp does it: each ":"-separated entry in order (an empty entry is the working
// folder), going on past entries where the file is missing or not permitted; when none starts,
// the error is AccessDenied if some entry refused permission, FileNotFound otherwise.
//
// These functions are the real POSIX ones; callers go through the I/O context
// (IoContext::startChild and friends) so that tests can inject failures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// What execvp and posix_spawnp search when PATH is unset.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

struct ChildCommand {
    // A name looked up along the search path, or a path holding "/".
    std::string program;
    // The arguments after argv[0]; argv[0] is program as given.
    std::vector<std::string> arguments;
    // The value of PATH for the lookup; nullopt when PATH is unset, and then fallbackSearchPath
    // is searched instead.
    std::optional<std::string> searchPath;
    std::string fallbackSearchPath = std::string(kDefaultSearchPath);
};

// How a waited-for child ended.
struct ChildExit {
    enum class Kind : std::uint8_t { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0;  // the exit status (0 to 255), or the number of the terminating signal

    bool operator==(const ChildExit&) const = default;
};

// Starts the child; the caller must wait for it (waitForChild) or it stays a zombie.
base::Result<pid_t> spawnChild(const ChildCommand& command);

// Waits for the child to end (EINTR retried) and reports how it ended.
base::Result<ChildExit> waitForChild(pid_t pid);

// Starts the child and never waits for it in the caller's flow: it is reaped in the background
// as soon as it ends, so no zombie is left, and it keeps running when this process exits.
base::Result<void> spawnDetachedChild(const ChildCommand& command);

// kill(pid, 0): 0 when the process exists and may be signalled, otherwise the errno exactly as
// the system gave it (ESRCH: there is no such process; EPERM: it exists and belongs to someone
// else). Callers tell these apart, so the errno is not translated.
int probeProcess(pid_t pid);

}  // namespace platform
