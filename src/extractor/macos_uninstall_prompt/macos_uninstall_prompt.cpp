#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

#include "extractor/macos_uninstall_prompt/app_termination.h"
#include "extractor/macos_uninstall_prompt/gtk_backend.h"
#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"
#include "extractor/macos_uninstall_prompt/uninstall_question.h"

#include <cstdlib>

using macos_uninstall_prompt::FerrowickInstallerProgressUI;

namespace {

FerrowickInstallerProgressUI* controllerOnMainThread(void* handle)
{
    if (handle == nullptr || !macos_uninstall_prompt::isMainThread())
        return nullptr;
    return static_cast<FerrowickInstallerProgressUI*>(handle);
}

// Keeps the controller alive for one window function: the events handled inside the call may
// carry a release of the handle made on another thread.
class InUse {
public:
    explicit InUse(FerrowickInstallerProgressUI* ui)
        : m_ui(ui)
    {
        m_ui->beginCall();
    }
    ~InUse()
    {
        if (m_ui->endCall())
            delete m_ui;
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    FerrowickInstallerProgressUI* m_ui;
};

int ferrowick_show_macos_uninstall_prompt(const char* appName, const char* informative)
{
    return static_cast<int>(macos_uninstall_prompt::askUninstallQuestion(
        appName, informative, macos_uninstall_prompt::runGtkQuestion));
}

}  // namespace

extern "C" {

void* ferrowick_macos_installer_ui_start(const char* app_name)
{
    if (app_name == nullptr || !macos_uninstall_prompt::isMainThread())
        return nullptr;
    return FerrowickInstallerProgressUI::create(app_name, macos_uninstall_prompt::makeGtkPanel)
        .release();
}

void ferrowick_macos_installer_ui_set_phase(void* handle, const char* phase_text, int indeterminate)
{
    auto* ui = controllerOnMainThread(handle);
    if (ui == nullptr || phase_text == nullptr)
        return;
    InUse inUse(ui);
    ui->setPhase(phase_text, indeterminate != 0);
}

void ferrowick_macos_installer_ui_set_progress(void* handle, uint32_t percent)
{
    if (auto* ui = controllerOnMainThread(handle)) {
        InUse inUse(ui);
        ui->setProgress(percent);
    }
}

void ferrowick_macos_installer_ui_complete(void* handle, int success, const char* message)
{
    auto* ui = controllerOnMainThread(handle);
    if (ui == nullptr)
        return;
    bool autoClose =
        macos_uninstall_prompt::isAutoCloseValue(std::getenv("FERROWICK_INSTALLER_UI_AUTOCLOSE"));
    InUse inUse(ui);
    ui->complete(success != 0, message, autoClose);
}

void ferrowick_macos_installer_ui_close(void* handle)
{
    if (handle == nullptr)
        return;
    auto* ui = static_cast<FerrowickInstallerProgressUI*>(handle);
    if (macos_uninstall_prompt::isMainThread()) {
        ui->close();
        if (ui->release())
            delete ui;
        return;
    }
    // The window may only be touched on the main thread, so it goes away there, the next time
    // that thread handles events (or, when a window function is running then, once it returns);
    // the handle is already invalid for the caller.
    macos_uninstall_prompt::runOnMainThread([ui] {
        if (ui->release())
            delete ui;
    });
}

int ferrowick_show_uninstall_prompt(const char* app_name)
{
    return ferrowick_show_macos_uninstall_prompt(app_name, macos_uninstall_prompt::realQuestionText);
}

int ferrowick_preview_macos_uninstall_prompt(const char* app_name)
{
    return ferrowick_show_macos_uninstall_prompt(app_name, macos_uninstall_prompt::previewQuestionText);
}

int ferrowick_terminate_app_at_path(const char* app_bundle_path)
{
    macos_uninstall_prompt::LinuxProcessControl control;
    return macos_uninstall_prompt::terminateAppAtPath(app_bundle_path, control);
}

}  // extern "C"
