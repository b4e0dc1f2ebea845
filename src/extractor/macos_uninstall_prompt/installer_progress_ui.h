// The installer progress panel's logic, independent of the toolkit that draws it.
//
// FerrowickInstallerProgressUI holds what the panel shows (texts, bar, Close button) and its
// states: running after creation, terminal once the outcome is shown, dismissed once the user (or
// auto-close, or close) has put the panel away. Every change is mirrored to a WindowBackend, which
// draws it and reports the Close button and the close box back through PanelDelegate. The
// controller does not check threads; the exported functions do.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace macos_uninstall_prompt {

// True when text is non-null and well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool isValidUtf8(const char* text);

// True only for the exact value "1" of FERROWICK_INSTALLER_UI_AUTOCLOSE.
bool isAutoCloseValue(const char* value);

// What the user does to the panel, reported by the backend on the thread that owns the panel.
class PanelDelegate {
public:
    // The Close button (or Return while it is shown).
    virtual void dismiss() = 0;
    // The close box; false keeps the panel open.
    virtual bool windowShouldClose() = 0;

protected:
    ~PanelDelegate() = default;
};

// Draws the panel. Created showing the initial content (see PanelContent) and centred.
class WindowBackend {
public:
    virtual ~WindowBackend() = default;
    virtual void setInstruction(const std::string& text) = 0;
    virtual void setPhase(const std::string& text) = 0;
    // true: indeterminate and animating; false: animation stopped, determinate at the last value.
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void setValue(double value) = 0;
    // Shows the Close button and gives it the keyboard focus, with Return as its key.
    virtual void showCloseButton() = 0;
    virtual void orderOut() = 0;
    virtual void closePanel() = 0;
    // Handles the events already queued without waiting, then brings the screen up to date.
    virtual void drainEvents() = 0;
    // Waits up to `seconds` for one event, handles it, then drains the rest.
    virtual void waitForEvents(double seconds) = 0;
    virtual void beep() = 0;
};

struct PanelContent {
    std::string title;
    std::string instruction;
    std::string phase;
    double minValue = 0;
    double maxValue = 100;
};

// Makes the drawing backend for a new panel; null when no panel can be shown.
using BackendFactory =
    std::function<std::unique_ptr<WindowBackend>(const PanelContent&, PanelDelegate&)>;

class FerrowickInstallerProgressUI final : public PanelDelegate {
public:
    // What the panel shows now; tests and the backend read it.
    struct State {
        std::string title;
        std::string instruction;
        std::string phase;
        bool indeterminate = true;
        bool animating = true;
        double value = 0;
        bool closeButtonVisible = false;
        bool panelVisible = true;
        bool panelClosed = false;
        bool terminal = false;
        bool dismissed = false;
        unsigned beeps = 0;
    };

    // Null unless appName is non-empty valid UTF-8 and the factory makes a backend. The new panel
    // has handled the events queued by its appearance.
    static std::unique_ptr<FerrowickInstallerProgressUI> create(const char* appName,
                                                                const BackendFactory& factory);

    FerrowickInstallerProgressUI(const FerrowickInstallerProgressUI&) = delete;
    FerrowickInstallerProgressUI& operator=(const FerrowickInstallerProgressUI&) = delete;
    ~FerrowickInstallerProgressUI();

    // Ignored once terminal or dismissed. Text that is not valid UTF-8 leaves the label as it is.
    void setPhase(const char* text, bool indeterminate);
    void setProgress(std::uint32_t percent);
    // Only the first call has an effect. Blocks until dismissed unless autoClose.
    void complete(bool success, const char* message, bool autoClose);
    // Puts the panel away for good; the controller may be destroyed afterwards.
    void close();

    void dismiss() override;
    bool windowShouldClose() override;

    const State& state() const { return m_state; }

    // The caller's reference and the window functions' own use of the controller. A function
    // that works on the panel marks the controller in use for the call; a release that arrives
    // meanwhile (from another thread, handled by the event processing inside the call) takes
    // effect when the last call returns. Each returns true when the controller is to be
    // destroyed now.
    void beginCall() { ++m_calls; }
    bool endCall() { return --m_calls == 0 && m_released; }
    bool release()
    {
        m_released = true;
        return m_calls == 0;
    }

    // The slice the completion loop waits for events, in seconds.
    static constexpr double completionSlice = 0.05;

private:
    FerrowickInstallerProgressUI() = default;

    bool acceptsChanges() const { return !m_state.terminal && !m_state.dismissed; }
    void setDeterminate();

    State m_state;
    std::unique_ptr<WindowBackend> m_backend;
    int m_calls = 0;
    bool m_released = false;
};

}  // namespace macos_uninstall_prompt
