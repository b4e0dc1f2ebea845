// Progress of an install as the user sees it. A ProgressIndicator turns a phase with optional
// counts of work done into a phase text and a percentage within the phase's range, and calls the
// installer window only when something visible changes, so callers may report every work item.
// When no window can be opened it runs in terminal mode for its whole life. In both modes each
// phase change writes the phase text as one line on standard error; percentages never go there.
// Nothing here fails: a text that cannot be copied drops that report (or skips that window call).
// Main thread only, like the window it drives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "extractor/main/installer_window.h"

namespace extractor {

enum class InstallPhase : std::uint8_t {
    Preparing = 0,
    Decompressing = 1,
    Extracting = 2,
    Installing = 3,
    Integrating = 4,
    Completed = 5,
    Failed = 6,
};

std::string_view phaseText(InstallPhase phase);

// The percentage a report shows: 100 for Completed, none for Failed, and for the working phases
// start + (end - start) * min(done, total) / total (truncated) when both counts are given and
// total is not 0, none otherwise.
std::optional<std::uint32_t> phasePercent(InstallPhase phase, std::optional<std::uint64_t> done,
                                          std::optional<std::uint64_t> total);

enum class InstallOutcome : std::uint8_t { Succeeded, Failed };

class ProgressIndicator {
public:
    // Opens the window (or prints the terminal heading) and shows the preparing phase.
    explicit ProgressIndicator(std::string_view name, InstallerWindow& window = nativeInstallerWindow());
    // Closes the window.
    ~ProgressIndicator();
    ProgressIndicator(const ProgressIndicator&) = delete;
    ProgressIndicator& operator=(const ProgressIndicator&) = delete;

    void update(InstallPhase phase, std::optional<std::uint64_t> done = std::nullopt,
                std::optional<std::uint64_t> total = std::nullopt);

    // Shows the outcome; with a window, returns once the user has dismissed it. Only the first
    // call has an effect. A failure sets the process-wide failure-presented flag. In terminal mode
    // the message is not printed, only the final phase line.
    void complete(InstallOutcome outcome, std::string_view message);

    bool hasWindow() const { return m_window != nullptr; }
    bool completed() const { return m_completed; }

private:
    InstallerWindow& m_windowFunctions;
    std::string m_name;
    void* m_window = nullptr;
    InstallPhase m_lastPhase = InstallPhase::Preparing;
    bool m_hasLastPhase = false;
    std::uint32_t m_lastPercent = 0;
    bool m_lastPercentKnown = false;
    bool m_lastIndeterminate = false;
    bool m_sent = false;
    bool m_completed = false;
};

// Shows a failure that comes before the install has an indicator of its own, in a short-lived
// indicator named "Application". Does nothing once any failure has been shown.
void presentGenericInstallerFailure(std::string_view message, InstallerWindow& window = nativeInstallerWindow());

}  // namespace extractor
