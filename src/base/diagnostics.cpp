#include "base/diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace base {

namespace {
std::mutex& diagnosticsLock() {
    static std::mutex lock;
    return lock;
}
}  // namespace

void writeDiagnosticTo(int fd, std::string_view text) {
    std::lock_guard guard(diagnosticsLock());
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;  // Nothing sensible remains to be done when standard error is gone.
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void writeDiagnostic(std::string_view text) { writeDiagnosticTo(STDERR_FILENO, text); }

bool colorEnabled(int fd, const EnvironmentLookup& environment) {
    // The common conventions: an empty NO_COLOR counts as unset, and CLICOLOR_FORCE forces
    // colour only when set to something other than "0".
    auto noColor = environment("NO_COLOR");
    if (noColor && !noColor->empty())
        return false;
    auto force = environment("CLICOLOR_FORCE");
    if (force && *force != "0")
        return true;
    if (::isatty(fd) != 1)
        return false;
    auto term = environment("TERM");
    return !term.has_value() || *term != "dumb";
}

}  // namespace base
