/*
 * Binds the InstallerWindow interface to the exported window functions. The adapter keeps no
 * state: the handle that start returns belongs to the caller, who passes it back with each later
 * call.
 */
#include "extractor/main/installer_window.h"

#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

namespace extractor {

namespace {

class NativeInstallerWindow final : public InstallerWindow {
public:
    void* start(const char* appName) override { return ferrowick_macos_installer_ui_start(appName); }
    void setPhase(void* handle, const char* phaseText, int indeterminate) override {
        ferrowick_macos_installer_ui_set_phase(handle, phaseText, indeterminate);
    }
    void setProgress(void* handle, std::uint32_t percent) override {
        ferrowick_macos_installer_ui_set_progress(handle, percent);
    }
    void complete(void* handle, int success, const char* message) override {
        ferrowick_macos_installer_ui_complete(handle, success, message);
    }
    void close(void* handle) override { ferrowick_macos_installer_ui_close(handle); }
    int previewUninstallPrompt(const char* appName) override {
        return ferrowick_preview_macos_uninstall_prompt(appName);
    }
};

}  // namespace

InstallerWindow& nativeInstallerWindow() {
    // Built on first use and kept until the process exits, so the returned reference can serve as
    // a default argument.
    static NativeInstallerWindow window;
    return window;
}

}  // namespace extractor
