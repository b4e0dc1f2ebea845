/*
 * Puts the uninstall question through a caller-supplied runner and turns the raw window response
 * into the result the exported functions return.
 */
#include "extractor/macos_uninstall_prompt/uninstall_question.h"

#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"

namespace macos_uninstall_prompt {

UninstallChoice askUninstallQuestion(const char* appName, const char* informative,
                                     const QuestionRunner& run)
{
    if (appName == nullptr || informative == nullptr || !isValidUtf8(appName))
        return UninstallChoice::Cancel;

    Question question{
        "Uninstall " + std::string(appName) + "?",
        informative,
        {"App", "App and Data", "Cancel"},
    };
    // The third button (1002), a closed window and the runner's -1 all reach the default, so an
    // unexpected response never removes anything.
    switch (run(question)) {
    case firstButtonResponse:
        return UninstallChoice::App;
    case secondButtonResponse:
        return UninstallChoice::AppAndData;
    default:
        return UninstallChoice::Cancel;
    }
}

}  // namespace macos_uninstall_prompt
