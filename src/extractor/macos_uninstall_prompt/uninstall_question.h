// The uninstall question: what it asks and how its answer maps to the exported result.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace macos_uninstall_prompt {

// The results of the question.
enum class UninstallChoice : int {
    Cancel = 0,
    App = 1,
    AppAndData = 2,
};

inline constexpr char realQuestionText[] = "The application will be removed.";
inline constexpr char previewQuestionText[] = "UI preview only; no files will be removed.";

// Responses of a question window: the first button, the second, then the third. Anything else
// (the window closed, Escape) is a cancel.
inline constexpr int firstButtonResponse = 1000;
inline constexpr int secondButtonResponse = 1001;
inline constexpr int thirdButtonResponse = 1002;

struct Question {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};

// Shows the question modally and returns the response of the button chosen, or -1 when no
// question can be shown.
using QuestionRunner = std::function<int(const Question&)>;

// Builds the question for appName and runs it. Cancel without showing anything when appName or
// informative is null or appName is not valid UTF-8.
UninstallChoice askUninstallQuestion(const char* appName, const char* informative,
                                     const QuestionRunner& run);

}  // namespace macos_uninstall_prompt
