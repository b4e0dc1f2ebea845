// The installer window as the installation manager sees it: the exported window functions
// behind one interface, so that the progress indicator and the preview can be driven against a
// recording window in tests. The native implementation forwards each call unchanged.
#pragma once

#include <cstdint>

namespace extractor {

class InstallerWindow {
public:
    virtual ~InstallerWindow() = default;
    // Null when no window can be shown.
    virtual void* start(const char* appName) = 0;
    virtual void setPhase(void* handle, const char* phaseText, int indeterminate) = 0;
    virtual void setProgress(void* handle, std::uint32_t percent) = 0;
    // Returns once the user has dismissed the window (at once with auto-close on).
    virtual void complete(void* handle, int success, const char* message) = 0;
    virtual void close(void* handle) = 0;
    // The uninstall question in its preview form: 0 cancel, 1 app, 2 app and data.
    virtual int previewUninstallPrompt(const char* appName) = 0;
};

// The exported window functions.
InstallerWindow& nativeInstallerWindow();

}  // namespace extractor
