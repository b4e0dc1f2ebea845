/*
 * Turns install reports into installer window calls and diagnostic lines. The constructor tries to
 * open the window and sends the first report; update then compares each report with the values
 * stored from the last one and returns early when nothing differs. The final phase also goes
 * through update before complete gives the message to the window. The process-wide failure flag,
 * set by complete, keeps presentGenericInstallerFailure from showing a second failure.
 */
#include "extractor/main/progress_indicator.h"

#include <algorithm>
#include <new>

#include "base/diagnostics.h"
#include "extractor/main/process_state.h"

namespace extractor {

namespace {

struct PhaseRange {
    std::uint32_t start;
    std::uint32_t end;
};

// Indexed by the phase's numeric value, so the order must match InstallPhase from Preparing to
// Integrating. Each range starts where the one before it ends, and the last stops at 99, which
// leaves 100 to Completed.
constexpr PhaseRange kWorkingRanges[] = {{0, 5}, {5, 45}, {45, 70}, {70, 90}, {90, 99}};

// The zero-terminated copy handed to a window function; none when memory runs out.
std::optional<std::string> terminatedCopy(std::string_view text) {
    try {
        return std::string(text);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

void writeLine(std::string_view text) {
    std::string line;
    try {
        line.reserve(text.size() + 1);
        line.append(text);
        line.push_back('\n');
    } catch (const std::bad_alloc&) {
        return;
    }
    base::writeDiagnostic(line);
}

// A total of 0 counts as not given, which also keeps phasePercent from dividing by zero.
bool countsGiven(std::optional<std::uint64_t> done, std::optional<std::uint64_t> total) {
    return done.has_value() && total.has_value() && *total != 0;
}

}  // namespace

std::string_view phaseText(InstallPhase phase) {
    switch (phase) {
    case InstallPhase::Preparing: return "Preparing installation...";
    case InstallPhase::Decompressing: return "Decompressing application...";
    case InstallPhase::Extracting: return "Extracting application files...";
    case InstallPhase::Installing: return "Installing application files...";
    case InstallPhase::Integrating: return "Creating shortcuts and integration...";
    case InstallPhase::Completed: return "Installation completed successfully.";
    case InstallPhase::Failed: return "Installation failed.";
    }
    return "";
}

std::optional<std::uint32_t> phasePercent(InstallPhase phase, std::optional<std::uint64_t> done,
                                          std::optional<std::uint64_t> total) {
    if (phase == InstallPhase::Completed)
        return 100;
    if (phase == InstallPhase::Failed || !countsGiven(done, total))
        return std::nullopt;
    PhaseRange range = kWorkingRanges[static_cast<std::size_t>(phase)];
    // 128-bit so that any pair of 64-bit counts multiplies without overflow.
    unsigned __int128 span = range.end - range.start;
    // Extracting with 1 of 4 done gives 25 * 1 / 4 = 6, so 51 percent. A done count above total is
    // capped, which gives the range's end, 70.
    unsigned __int128 step = span * std::min(*done, *total) / *total;
    return static_cast<std::uint32_t>(std::min<unsigned __int128>(range.start + step, range.end));
}

ProgressIndicator::ProgressIndicator(std::string_view name, InstallerWindow& window)
    : m_windowFunctions(window) {
    if (auto copy = terminatedCopy(name)) {
        // Kept in a member so that the pointer given to start stays valid for the indicator's
        // whole life.
        m_name = std::move(*copy);
        m_window = m_windowFunctions.start(m_name.c_str());
    }
    if (m_window == nullptr) {
        std::string heading;
        try {
            heading = "\nInstalling " + std::string(name) + "...\n";
        } catch (const std::bad_alloc&) {
        }
        base::writeDiagnostic(heading);
    }
    update(InstallPhase::Preparing);
}

ProgressIndicator::~ProgressIndicator() {
    if (m_window != nullptr)
        m_windowFunctions.close(std::exchange(m_window, nullptr));
}

void ProgressIndicator::update(InstallPhase phase, std::optional<std::uint64_t> done,
                               std::optional<std::uint64_t> total) {
    // m_lastPhase begins as Preparing, so without m_hasLastPhase the constructor's first report
    // would not count as a phase change and its line would not be written.
    bool phaseChanged = !m_hasLastPhase || phase != m_lastPhase;
    std::optional<std::uint32_t> percent = phasePercent(phase, done, total);
    bool indeterminate = phase != InstallPhase::Completed && !countsGiven(done, total);
    bool percentChanged = percent.has_value() != m_lastPercentKnown ||
                          (percent.has_value() && *percent != m_lastPercent);
    bool indeterminateChanged = indeterminate != m_lastIndeterminate;
    if (m_sent && !phaseChanged && !percentChanged && !indeterminateChanged)
        return;

    if (m_window != nullptr) {
        if (!m_sent || phaseChanged || indeterminateChanged) {
            auto text = terminatedCopy(phaseText(phase));
            // Returning before the last values are stored means that the next report, even an
            // identical one, tries again.
            if (!text)
                return;
            m_windowFunctions.setPhase(m_window, text->c_str(), indeterminate ? 1 : 0);
        }
        // Failed with counts is not indeterminate yet has no percentage, so the value is checked
        // before it is read.
        if (!indeterminate && percent.has_value())
            m_windowFunctions.setProgress(m_window, *percent);
    }
    if (phaseChanged)
        writeLine(phaseText(phase));

    m_lastPhase = phase;
    m_hasLastPhase = true;
    // The 0 is only a filler when there is no percentage; m_lastPercentKnown tells it from a real
    // 0.
    m_lastPercent = percent.value_or(0);
    m_lastPercentKnown = percent.has_value();
    m_lastIndeterminate = indeterminate;
    m_sent = true;
}

void ProgressIndicator::complete(InstallOutcome outcome, std::string_view message) {
    if (m_completed)
        return;
    m_completed = true;
    if (outcome == InstallOutcome::Succeeded) {
        update(InstallPhase::Completed);
    } else {
        setFailurePresented(true);
        update(InstallPhase::Failed);
    }
    if (m_window == nullptr)
        return;
    if (auto copy = terminatedCopy(message))
        m_windowFunctions.complete(m_window, outcome == InstallOutcome::Succeeded ? 1 : 0, copy->c_str());
}

void presentGenericInstallerFailure(std::string_view message, InstallerWindow& window) {
    if (failurePresented())
        return;
    ProgressIndicator indicator("Application", window);
    indicator.complete(InstallOutcome::Failed, message);
}

}  // namespace extractor
