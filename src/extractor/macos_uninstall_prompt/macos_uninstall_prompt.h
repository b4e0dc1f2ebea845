// The installer window's exported functions: the progress panel shown while an application is
// installed, the uninstall question, and stopping the running instances of an application bundle.
//
// The interface is flat and C-callable: texts are NUL-terminated UTF-8 that the caller keeps
// ownership of (the functions copy what they keep), results are plain integers, and the progress
// panel is an opaque handle. No function reports an error other than through its result.
//
// Progress panel: call start once; it returns null when no window can be shown (no display, a
// null, empty or malformed name, or a call off the main thread), and the caller then reports
// progress another way. Then any number of set_phase and set_progress calls, complete at most
// once with effect, and close exactly once for every non-null handle; the handle is invalid after
// close. The window functions act only on the main thread (calls from other threads change
// nothing; close still releases the handle). Every call that changes the panel handles the window
// events already queued before it returns; complete blocks, handling events, until the user
// dismisses the panel, unless FERROWICK_INSTALLER_UI_AUTOCLOSE is exactly "1".
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* ferrowick_macos_installer_ui_start(const char* app_name);
// indeterminate: non-zero shows an animated bar; zero makes the bar determinate at its last value.
void ferrowick_macos_installer_ui_set_phase(void* handle, const char* phase_text, int indeterminate);
// percent is capped at 100.
void ferrowick_macos_installer_ui_set_progress(void* handle, uint32_t percent);
// success: non-zero shows "Installation complete" and a full bar; message may be null.
void ferrowick_macos_installer_ui_complete(void* handle, int success, const char* message);
void ferrowick_macos_installer_ui_close(void* handle);

// Asks whether to remove the application alone (1) or with its data (2); 0 when the user cancels
// or closes the question, or when no question can be shown.
int ferrowick_show_uninstall_prompt(const char* app_name);
// The same question with a text saying that nothing will be removed.
int ferrowick_preview_macos_uninstall_prompt(const char* app_name);

// Asks every running process whose executable lies inside the bundle to quit (SIGTERM), waits up
// to 5 s for them, then kills the survivors. Returns 1, or 0 when the path is not valid UTF-8.
int ferrowick_terminate_app_at_path(const char* app_bundle_path);

#ifdef __cplusplus
}
#endif
