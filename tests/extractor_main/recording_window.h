// A window backend for tests: records every window call as one line of text, answers start with a
// handle or with null (no display), and answers the uninstall question with a fixed choice.
#pragma once

#include <string>
#include <vector>

#include "extractor/main/installer_window.h"

namespace testing_support {

class RecordingWindow final : public extractor::InstallerWindow {
public:
    enum class Display { Available, Missing };
    explicit RecordingWindow(Display display = Display::Available) : m_display(display) {}

    void* start(const char* appName) override {
        calls.push_back("start " + std::string(appName));
        return m_display == Display::Available ? static_cast<void*>(&m_handle) : nullptr;
    }
    void setPhase(void* handle, const char* phaseText, int indeterminate) override {
        checkHandle(handle);
        calls.push_back("phase " + std::string(phaseText) + (indeterminate != 0 ? " (indeterminate)" : ""));
    }
    void setProgress(void* handle, std::uint32_t percent) override {
        checkHandle(handle);
        calls.push_back("progress " + std::to_string(percent));
    }
    void complete(void* handle, int success, const char* message) override {
        checkHandle(handle);
        calls.push_back(std::string(success != 0 ? "complete success " : "complete failure ") + message);
    }
    void close(void* handle) override {
        checkHandle(handle);
        calls.push_back("close");
    }
    int previewUninstallPrompt(const char* appName) override {
        calls.push_back("preview question " + std::string(appName));
        return 2;
    }

    std::vector<std::string> calls;
    int badHandles = 0;

private:
    void checkHandle(void* handle) {
        if (handle != &m_handle)
            ++badHandles;
    }

    Display m_display;
    int m_handle = 0;
};

}  // namespace testing_support
