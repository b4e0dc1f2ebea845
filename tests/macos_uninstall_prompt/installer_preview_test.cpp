// The window functions as the installer preview uses them, run in a program of their own: with
// a private X server and without any display.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/wait.h>

namespace {

using window_test::EnvChanges;

auto* const xvfb = static_cast<window_test::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new window_test::XvfbEnvironment));

window_test::EnvChanges const noDisplay = {
    {"DISPLAY", std::nullopt},
    {"WAYLAND_DISPLAY", std::nullopt},
    {"GDK_BACKEND", "x11"},
    {"DEMO_STEP_MS", "1"},
};

TEST(InstallerPreview, WithoutDisplayNothingIsShownAndTheQuestionAnswersCancel)
{
    auto all = window_test::run({DEMO_PROGRAM, "preview", "all"}, noDisplay);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.output, "window: no\nanswer: 0\ndone\n");

    auto error = window_test::run({DEMO_PROGRAM, "preview", "error"}, noDisplay);
    EXPECT_EQ(error.status, 0);
    EXPECT_EQ(error.output, "window: no\ndone\n");

    auto question = window_test::run({DEMO_PROGRAM, "question"}, noDisplay);
    EXPECT_EQ(question.output, "answer: 0\n");
}

// The window library's start-up ignores SIGPIPE; an ignored signal would be inherited by every
// child started afterwards, so the start-up code's handlers must still be in place.
TEST(InstallerPreview, WindowAttemptKeepsTheStartUpSignalHandlers)
{
    ASSERT_FALSE(xvfb->display.empty());
    struct Row {
        const char* name;
        EnvChanges env;
        const char* window;
    } const rows[] = {
        {"display", {}, "yes"},
        {"no display", noDisplay, "no"},
        {"unopenable display", {{"DISPLAY", ":64999"}, {"GDK_BACKEND", std::nullopt}}, "no"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = window_test::run({DEMO_PROGRAM, "signals"}, row.env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output,
                  std::string("window: ") + row.window + "\nSIGPIPE: handler\nSIGIO: handler\n");
    }
}

std::vector<std::string> visibleWindowsOf(pid_t pid)
{
    auto found = window_test::run(
        {"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
    std::vector<std::string> windows;
    std::size_t begin = 0;
    while (begin < found.output.size()) {
        std::size_t end = found.output.find('\n', begin);
        if (end == std::string::npos)
            end = found.output.size();
        if (end > begin)
            windows.push_back(found.output.substr(begin, end - begin));
        begin = end + 1;
    }
    return windows;
}

std::string nameOf(const std::string& window)
{
    auto name = window_test::run({"xdotool", "getwindowname", window});
    if (!name.output.empty() && name.output.back() == '\n')
        name.output.pop_back();
    return name.output;
}

bool running(pid_t pid)
{
    // The child is only reaped by finish(), so a zombie still answers here: look at its state.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(InstallerPreview, WithDisplayThePanelClosesItselfAndThePersonAnswersTheQuestion)
{
    ASSERT_FALSE(xvfb->display.empty());
    window_test::Watchdog watchdog(std::chrono::seconds(90));
    EnvChanges env = {{"FERROWICK_INSTALLER_UI_AUTOCLOSE", "1"}, {"DEMO_STEP_MS", "20"}};
    auto [pid, fd] = window_test::spawnCapturing({DEMO_PROGRAM, "preview", "all"}, env);
    ASSERT_GT(pid, 0);

    bool sawPanel = false;
    bool answered = false;
    while (!answered && running(pid)) {
        for (auto const& window : visibleWindowsOf(pid)) {
            if (nameOf(window) == "Example App Setup") {
                sawPanel = true;
                continue;
            }
            // The question: the panel has closed itself by now.
            EXPECT_EQ(window_test::pressKeys(window, "Tab Return"), 0);
            answered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto result = window_test::finish(pid, fd);
    EXPECT_TRUE(answered);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "window: yes\nanswer: 2\ndone\n");
    // The preview takes long enough that the panel is seen at least once while it runs.
    EXPECT_TRUE(sawPanel);
}

TEST(InstallerPreview, FailurePreviewWaitsForThePersonAndAsksNothing)
{
    ASSERT_FALSE(xvfb->display.empty());
    window_test::Watchdog watchdog(std::chrono::seconds(90));
    auto [pid, fd] = window_test::spawnCapturing({DEMO_PROGRAM, "preview", "error"},
                                                 {{"DEMO_STEP_MS", "5"}});
    ASSERT_GT(pid, 0);
    // Return does nothing while the install runs, and presses Close once the outcome shows.
    int presses = 0;
    while (running(pid)) {
        for (auto const& window : visibleWindowsOf(pid)) {
            EXPECT_EQ(nameOf(window), "Example App Setup");
            window_test::pressKeys(window, "Return");
            ++presses;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto result = window_test::finish(pid, fd);
    EXPECT_GT(presses, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "window: yes\ndone\n");
}

}  // namespace
