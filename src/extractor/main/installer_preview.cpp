/*
 * Plays a scripted install through the same ProgressIndicator interface, with sleeps in place of
 * work. The mode matters only after the last phase, where the run ends in a failure or in a
 * success and the uninstall question.
 */
#include "extractor/main/installer_preview.h"

#include <new>
#include <string>

#include "extractor/main/progress_indicator.h"

namespace extractor {

namespace {

constexpr std::string_view kPreviewAppName = "Example App";
constexpr std::uint64_t kStepNanoseconds = 80'000'000;
constexpr std::uint64_t kPreviewTotal = 100;

void reportCounts(ProgressIndicator& indicator, InstallPhase phase, platform::IoContext& io) {
    // Both ends are included: 0, 10 and so on to 100 give eleven reports, or 880 ms at 80 ms each.
    // Two counted phases and three single steps add up to 2 s.
    for (std::uint64_t done = 0; done <= kPreviewTotal; done += 10) {
        indicator.update(phase, done, kPreviewTotal);
        io.sleepNanoseconds(kStepNanoseconds);
    }
}

}  // namespace

std::optional<PreviewMode> previewModeFromValue(std::string_view value) {
    if (value == "all")
        return PreviewMode::All;
    if (value == "error")
        return PreviewMode::Error;
    return std::nullopt;
}

base::Result<void> runInstallerUiPreview(PreviewMode mode, platform::IoContext& io, InstallerWindow& window) {
    {
        ProgressIndicator indicator(kPreviewAppName, window);
        indicator.update(InstallPhase::Preparing);
        io.sleepNanoseconds(kStepNanoseconds);
        reportCounts(indicator, InstallPhase::Decompressing, io);
        reportCounts(indicator, InstallPhase::Extracting, io);
        indicator.update(InstallPhase::Installing);
        io.sleepNanoseconds(kStepNanoseconds);
        indicator.update(InstallPhase::Integrating);
        io.sleepNanoseconds(kStepNanoseconds);

        if (mode == PreviewMode::Error) {
            indicator.complete(InstallOutcome::Failed, "Preview of an installation failure. No files were changed.");
            // The previewed failure is only shown; the preview itself succeeded, so the result is
            // ok.
            return base::ok();
        }
        indicator.complete(InstallOutcome::Succeeded, "Preview completed. No application was installed.");

        // The question comes with or without a progress window; its answer means nothing here.
        std::string name;
        // The prompt needs a null-terminated string, and a failed allocation while making it
        // becomes an error result instead of an escaping exception.
        try {
            name = kPreviewAppName;
        } catch (const std::bad_alloc&) {
            return base::fail(base::Error::OutOfMemory);
        }
        (void)window.previewUninstallPrompt(name.c_str());
    }
    return base::ok();
}

}  // namespace extractor
