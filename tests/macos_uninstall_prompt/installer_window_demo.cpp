// Drives the installer window functions the way an install and its preview do, for tests and
// for looking at the window by hand:
//   installer_window_demo preview all|error   the preview: phases, completion, then (all) the question
//   installer_window_demo hold SECONDS        a panel in the middle of an install, kept on screen
//   installer_window_demo complete            a finished install, waiting for the user
//   installer_window_demo question            the real uninstall question
//   installer_window_demo signals             the start-up signal handlers, then a panel: prints
//                                             what SIGPIPE and SIGIO are set to afterwards
// Step pauses come from DEMO_STEP_MS (default 80). Results go to standard output.
#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

#include "platform/process_startup.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

// GTK keeps caches for the life of the process; they are not leaks of the code under test.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

void pause()
{
    char const* value = std::getenv("DEMO_STEP_MS");
    int ms = value != nullptr ? std::atoi(value) : 80;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void* startPanel()
{
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    std::printf("window: %s\n", ui != nullptr ? "yes" : "no");
    std::fflush(stdout);
    ferrowick_macos_installer_ui_set_phase(ui, "Preparing installation...", 1);
    return ui;
}

void countedPhase(void* ui, char const* text, unsigned from, unsigned to)
{
    ferrowick_macos_installer_ui_set_phase(ui, text, 0);
    for (unsigned done = 0; done <= 100; done += 10) {
        ferrowick_macos_installer_ui_set_progress(ui, from + (to - from) * done / 100);
        pause();
    }
}

int preview(bool success)
{
    void* ui = startPanel();
    pause();
    countedPhase(ui, "Decompressing application...", 5, 45);
    countedPhase(ui, "Extracting application files...", 45, 70);
    ferrowick_macos_installer_ui_set_phase(ui, "Installing application files...", 1);
    pause();
    ferrowick_macos_installer_ui_set_phase(ui, "Creating shortcuts and integration...", 1);
    pause();
    if (success) {
        ferrowick_macos_installer_ui_set_phase(ui, "Installation completed successfully.", 0);
        ferrowick_macos_installer_ui_set_progress(ui, 100);
        ferrowick_macos_installer_ui_complete(ui, 1, "Preview completed. No application was installed.");
        std::printf("answer: %d\n", ferrowick_preview_macos_uninstall_prompt("Example App"));
    } else {
        ferrowick_macos_installer_ui_set_phase(ui, "Installation failed.", 1);
        ferrowick_macos_installer_ui_complete(
            ui, 0, "Preview of an installation failure. No files were changed.");
    }
    ferrowick_macos_installer_ui_close(ui);
    std::printf("done\n");
    return 0;
}

int hold(int seconds)
{
    void* ui = startPanel();
    ferrowick_macos_installer_ui_set_phase(ui, "Extracting application files...", 0);
    ferrowick_macos_installer_ui_set_progress(ui, 53);
    std::printf("ready\n");
    std::fflush(stdout);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        // The same value again changes nothing visible but lets the panel handle its events.
        ferrowick_macos_installer_ui_set_progress(ui, 53);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ferrowick_macos_installer_ui_close(ui);
    return 0;
}

int complete()
{
    void* ui = startPanel();
    ferrowick_macos_installer_ui_set_phase(ui, "Installing application files...", 1);
    ferrowick_macos_installer_ui_complete(ui, 1, "Example App is ready to use.");
    std::printf("dismissed\n");
    ferrowick_macos_installer_ui_close(ui);
    return 0;
}

char const* disposition(int signal)
{
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) != 0)
        return "unknown";
    if (action.sa_handler == SIG_IGN)
        return "ignored";
    if (action.sa_handler == SIG_DFL)
        return "default";
    return "handler";
}

int signals()
{
    if (!platform::installQuietSignalHandlers())
        return 1;
    void* ui = ferrowick_macos_installer_ui_start("Example App");
    std::printf("window: %s\n", ui != nullptr ? "yes" : "no");
    ferrowick_macos_installer_ui_close(ui);
    std::printf("SIGPIPE: %s\nSIGIO: %s\n", disposition(SIGPIPE), disposition(SIGIO));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "preview" && argc == 3 && (std::strcmp(argv[2], "all") == 0 || std::strcmp(argv[2], "error") == 0))
        return preview(std::strcmp(argv[2], "all") == 0);
    if (mode == "hold" && argc == 3)
        return hold(std::atoi(argv[2]));
    if (mode == "complete")
        return complete();
    if (mode == "signals")
        return signals();
    if (mode == "question") {
        std::printf("answer: %d\n", ferrowick_show_uninstall_prompt("Example App"));
        return 0;
    }
    std::fprintf(stderr, "usage: installer_window_demo preview all|error | hold SECONDS | complete | question | signals\n");
    return 2;
}
