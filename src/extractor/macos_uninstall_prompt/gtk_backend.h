// The GTK 3 drawing of the installer window and of the uninstall question.
//
// GTK is set up on first use from the main thread; when no display can be opened every function
// here reports that nothing can be shown. All functions must run on the main thread, except
// isMainThread and destroyOnMainThread.
#pragma once

#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"
#include "extractor/macos_uninstall_prompt/uninstall_question.h"

#include <functional>
#include <memory>

namespace macos_uninstall_prompt {

// The process's first thread, the one GTK is bound to.
bool isMainThread();

// Opens the display once; false when none can be opened.
bool ensureGtk();

// Creates the panel on screen, or null when no display can be opened.
std::unique_ptr<WindowBackend> makeGtkPanel(const PanelContent& content, PanelDelegate& delegate);

// Runs the question as a modal dialog; -1 when no display can be opened.
int runGtkQuestion(const Question& question);

// Runs work on the main thread the next time it handles events. Safe from any thread.
void runOnMainThread(std::function<void()> work);

}  // namespace macos_uninstall_prompt
