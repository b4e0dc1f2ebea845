// Diagnostic lines on standard error. Each line goes out in one write under one process-wide lock
// so that lines from different threads never interleave; a failed write is ignored.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Writes text (which should end in a line feed) to standard error as one unit.
void writeDiagnostic(std::string_view text);
// Writes to any descriptor under the same lock; used by tests and by callers that redirect.
void writeDiagnosticTo(int fd, std::string_view text);

// Looks up an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;

// The colour rule: NO_COLOR set to a non-empty value turns colour off, otherwise CLICOLOR_FORCE set
// to anything but "0" turns it on, otherwise colour is used only when fd is a terminal whose TERM
// is not "dumb".
bool colorEnabled(int fd, const EnvironmentLookup& environment);

}  // namespace base
