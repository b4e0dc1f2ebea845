/*
 * Keeps the state of the installer panel and passes changes on to the backend that create gets
 * from the factory. Phases and progress are accepted until complete shows the outcome or the panel
 * is dismissed. User input travels the other way: while handling events the backend calls dismiss
 * or windowShouldClose, and the dismissed flag they set ends the wait in complete. The UTF-8 check
 * here decides which texts may reach the panel.
 */
#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"

#include <algorithm>
#include <cstring>

namespace macos_uninstall_prompt {

bool isValidUtf8(const char* text)
{
    if (text == nullptr)
        return false;
    auto const* bytes = reinterpret_cast<unsigned char const*>(text);
    while (*bytes != 0) {
        unsigned char lead = *bytes;
        if (lead < 0x80) {
            ++bytes;
            continue;
        }
        int length = 0;
        std::uint32_t codePoint = 0;
        // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none
        // of them is accepted as a lead.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            codePoint = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            codePoint = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            codePoint = lead & 0x07u;
        } else {
            return false;
        }
        for (int i = 1; i < length; ++i) {
            // A NUL here also fails the test, so a truncated sequence is never read past.
            if ((bytes[i] & 0xC0u) != 0x80u)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            codePoint = (codePoint << 6) | (bytes[i] & 0x3Fu);
        }
        // Indexed by sequence length. E0 80 80 decodes to 0, below the 0x800 that three bytes must
        // reach, and is refused as overlong.
        static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        bytes += length;
    }
    return true;
}

bool isAutoCloseValue(const char* value)
{
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::unique_ptr<FerrowickInstallerProgressUI> FerrowickInstallerProgressUI::create(
    const char* appName, const BackendFactory& factory)
{
    // The validity test also rejects null, so it has to come before the dereference.
    if (!isValidUtf8(appName) || *appName == '\0')
        return nullptr;

    std::unique_ptr<FerrowickInstallerProgressUI> ui(new FerrowickInstallerProgressUI);
    std::string name(appName);
    ui->m_state.title = name + " Setup";
    ui->m_state.instruction = "Installing " + name;
    ui->m_state.phase = "Preparing installation...";

    PanelContent content{ui->m_state.title, ui->m_state.instruction, ui->m_state.phase};
    // The backend receives a reference to this controller, which is why the object is already on
    // the heap, at its final address.
    ui->m_backend = factory(content, *ui);
    if (!ui->m_backend)
        return nullptr;
    ui->m_backend->drainEvents();
    return ui;
}

FerrowickInstallerProgressUI::~FerrowickInstallerProgressUI() = default;

void FerrowickInstallerProgressUI::setDeterminate()
{
    m_state.indeterminate = false;
    m_state.animating = false;
    m_backend->setIndeterminate(false);
}

void FerrowickInstallerProgressUI::setPhase(const char* text, bool indeterminate)
{
    if (!acceptsChanges())
        return;
    if (isValidUtf8(text)) {
        m_state.phase = text;
        m_backend->setPhase(m_state.phase);
    }
    // The bar mode changes even when the text was refused.
    if (indeterminate) {
        m_state.indeterminate = true;
        m_state.animating = true;
        m_backend->setIndeterminate(true);
    } else {
        setDeterminate();
    }
    m_backend->drainEvents();
}

void FerrowickInstallerProgressUI::setProgress(std::uint32_t percent)
{
    if (!acceptsChanges())
        return;
    // Leaves the animated mode first, so that the value applies to a determinate bar. A percent of
    // 250 is stored as 100.
    setDeterminate();
    m_state.value = std::min<std::uint32_t>(percent, 100);
    m_backend->setValue(m_state.value);
    m_backend->drainEvents();
}

void FerrowickInstallerProgressUI::complete(bool success, const char* message, bool autoClose)
{
    if (!acceptsChanges())
        return;
    // Set before any event is handled, so that a click on the close box during the calls below
    // dismisses the panel instead of beeping.
    m_state.terminal = true;
    setDeterminate();
    if (success) {
        m_state.value = 100;
        m_backend->setValue(m_state.value);
        m_state.instruction = "Installation complete";
    } else {
        // The bar keeps its last value, showing how far the installation got.
        m_state.instruction = "Installation failed";
    }
    m_backend->setInstruction(m_state.instruction);
    if (message != nullptr && isValidUtf8(message)) {
        m_state.phase = message;
        m_backend->setPhase(m_state.phase);
    }
    m_state.closeButtonVisible = true;
    m_backend->showCloseButton();
    m_backend->drainEvents();

    if (autoClose) {
        dismiss();
        return;
    }
    // The Close button, Return or the close box ends the wait by setting dismissed from inside
    // the event handling below.
    while (!m_state.dismissed)
        m_backend->waitForEvents(completionSlice);
}

void FerrowickInstallerProgressUI::close()
{
    // Also sets the flag that ends a wait in complete, should close be called from an event
    // handled there.
    dismiss();
    m_state.panelClosed = true;
    m_backend->closePanel();
    m_backend->drainEvents();
}

void FerrowickInstallerProgressUI::dismiss()
{
    m_state.dismissed = true;
    m_state.panelVisible = false;
    m_backend->orderOut();
}

bool FerrowickInstallerProgressUI::windowShouldClose()
{
    // Until the outcome is shown, the close box only beeps and the panel stays.
    if (!m_state.terminal) {
        ++m_state.beeps;
        m_backend->beep();
        return false;
    }
    // After the outcome is shown the close box works like the Close button.
    dismiss();
    return true;
}

}  // namespace macos_uninstall_prompt
