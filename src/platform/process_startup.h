// Process start-up settings of the extractor: an alternate signal stack on every thread, signal
// handlers that do nothing for SIGIO and SIGPIPE, and the environment as a map.
//
// SIGPIPE and SIGIO get a handler rather than SIG_IGN: a write to a closed pipe then fails with
// EPIPE instead of ending the process, and child processes still start with the default
// dispositions (an ignored signal would be inherited across exec, a handler is not).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

inline constexpr std::size_t kAlternateSignalStackBytes = 256 * 1024;

// Gives the calling thread an alternate signal stack of kAlternateSignalStackBytes, owned by the
// thread: at thread exit the stack that was in place before is restored and the memory freed.
// Calling it again on the same thread does nothing.
base::Result<void> installAlternateSignalStack();

// Installs the do-nothing handlers for SIGIO and SIGPIPE (run on the alternate stack).
base::Result<void> installQuietSignalHandlers();

// Name to value. Entries without "=" are skipped; of repeated names the first wins, as getenv
// would answer.
class EnvironmentMap {
public:
    EnvironmentMap() = default;
    // Reads a NULL-terminated "NAME=value" array (environ).
    static EnvironmentMap fromEnvp(char** envp);

    void set(std::string name, std::string value) { m_values.insert_or_assign(std::move(name), std::move(value)); }
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return m_values.find(name) != m_values.end(); }
    std::size_t size() const { return m_values.size(); }

private:
    std::map<std::string, std::string, std::less<>> m_values;
};

}  // namespace platform
