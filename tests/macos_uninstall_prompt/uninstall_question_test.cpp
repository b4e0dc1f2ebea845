// The uninstall question: its content and answers, first through a stand-in runner, then as a
// real dialog on a private X server answered with the keyboard.
#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

#include "extractor/macos_uninstall_prompt/uninstall_question.h"
#include "test_support.h"

#include <gtk/gtk.h>

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// The address sanitizer runtime looks this function up by its unmangled name at startup, hence
// extern "C"; the option turns off only the leak check, and memory errors are still reported.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

using macos_uninstall_prompt::askUninstallQuestion;
using macos_uninstall_prompt::Question;
using macos_uninstall_prompt::UninstallChoice;
using ::testing::ElementsAre;

// Registered during static initialisation, so it is in place before the tests run; googletest owns
// and deletes the object. Its display stays empty until SetUp has run, so tests read it only in
// their bodies.
auto* const xvfb = static_cast<window_test::XvfbEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new window_test::XvfbEnvironment));

TEST(UninstallQuestion, AsksWithNameTextAndThreeButtons)
{
    std::vector<Question> asked;
    auto runner = [&](const Question& question) {
        asked.push_back(question);
        return 1000;
    };
    EXPECT_EQ(askUninstallQuestion("Sample Player", "Some text.", runner), UninstallChoice::App);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].message, "Uninstall Sample Player?");
    EXPECT_EQ(asked[0].informative, "Some text.");
    EXPECT_THAT(asked[0].buttons, ElementsAre("App", "App and Data", "Cancel"));
}

TEST(UninstallQuestion, ResponsesMapToChoices)
{
    struct Row {
        int response;
        UninstallChoice choice;
    };
    // 1000 to 1002 follow the button order; everything else must cancel, including GTK's own
    // negative responses (-4 is a closed window, -1 is none) and 999, just below the first button.
    for (Row row : {Row{1000, UninstallChoice::App}, Row{1001, UninstallChoice::AppAndData},
                    Row{1002, UninstallChoice::Cancel}, Row{-4, UninstallChoice::Cancel},
                    Row{-1, UninstallChoice::Cancel}, Row{999, UninstallChoice::Cancel}}) {
        SCOPED_TRACE(row.response);
        EXPECT_EQ(askUninstallQuestion("App", "x", [&](const Question&) { return row.response; }),
                  row.choice);
    }
}

TEST(UninstallQuestion, UnusableInputCancelsWithoutAsking)
{
    bool asked = false;
    auto runner = [&](const Question&) {
        asked = true;
        return 1000;
    };
    EXPECT_EQ(askUninstallQuestion(nullptr, "x", runner), UninstallChoice::Cancel);
    EXPECT_EQ(askUninstallQuestion("App", nullptr, runner), UninstallChoice::Cancel);
    // The byte 0xFF never occurs in UTF-8, so this name cannot be shown as text.
    EXPECT_EQ(askUninstallQuestion("App \xFF", "x", runner), UninstallChoice::Cancel);
    // The exported function takes no runner, so only its result, 0 for cancel, is checked here.
    EXPECT_EQ(ferrowick_show_uninstall_prompt("App \xFF"), 0);
    EXPECT_FALSE(asked);
}

// What the dialog showed, read on the main thread while it waits for its answer.
struct Seen {
    // The only field the key-pressing thread reads; the others are filled and checked on the main
    // thread.
    std::atomic<bool> done = false;
    std::vector<std::string> labels;
    std::vector<std::string> buttons;
    bool modal = false;
};

void collect(GtkWidget* widget, Seen& seen)
{
    if (GTK_IS_BUTTON(widget) && gtk_button_get_label(GTK_BUTTON(widget)) != nullptr)
        seen.buttons.push_back(gtk_button_get_label(GTK_BUTTON(widget)));
    else if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)
             && *gtk_label_get_text(GTK_LABEL(widget)) != '\0')
        seen.labels.push_back(gtk_label_get_text(GTK_LABEL(widget)));
    // Stops at buttons, so the label widget inside a button is not counted again among the
    // dialog's texts.
    if (GTK_IS_CONTAINER(widget) && !GTK_IS_BUTTON(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child != nullptr; child = child->next)
            collect(GTK_WIDGET(child->data), seen);
        // Frees only the list; the widgets still belong to their container.
        g_list_free(children);
    }
}

gboolean lookAtDialog(gpointer data)
{
    auto* seen = static_cast<Seen*>(data);
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
            seen->modal = gtk_window_get_modal(GTK_WINDOW(item->data));
            collect(GTK_WIDGET(item->data), *seen);
        }
    }
    g_list_free(toplevels);
    // Until a visible message dialog with buttons turns up, the timer stays and looks again at its
    // next tick.
    if (seen->buttons.empty())
        return G_SOURCE_CONTINUE;
    // Set last, because it lets the other thread press keys, which may end the dialog.
    seen->done = true;
    return G_SOURCE_REMOVE;
}

// Answers the question the way a person would: wait for it to show, focus it, press keys.
int answerWithKeys(const std::function<int()>& ask, const std::string& keys, Seen& seen)
{
    window_test::Watchdog watchdog(std::chrono::seconds(60));
    // Must be added before ask, which blocks this thread; the timer then fires from the event loop
    // that runs while the dialog waits.
    g_timeout_add(20, lookAtDialog, &seen);
    std::thread person([keys, &seen] {
        // Nothing is answered before the test has looked at the question.
        while (!seen.done)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // This xdotool takes a word after a bare --pid search as its pattern, so the search runs
        // on its own.
        auto found = window_test::run({"xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                       std::to_string(::getpid())});
        // A failure leaves only this thread's function: no key is sent, and the watchdog ends the
        // process if the dialog goes on waiting.
        ASSERT_EQ(found.status, 0);
        // xdotool prints one window id per line and the first is used: "123\n456\n" gives "123".
        std::string window = found.output.substr(0, found.output.find('\n'));
        EXPECT_EQ(window_test::pressKeys(window, keys), 0);
    });
    int answer = ask();
    // The thread holds a reference to seen, so it must end before this function returns.
    person.join();
    return answer;
}

TEST(UninstallQuestionWindow, AnsweredWithTheKeyboard)
{
    ASSERT_FALSE(xvfb->display.empty());
    struct Row {
        char const* keys;
        // 1 is App, 2 is App and Data, 0 is Cancel. "Tab Return" moves the focus from the first
        // button to the second and presses it, giving 2.
        int answer;
    };
    // The first button has the focus and is the default.
    Row const rows[] = {
        {"Return", 1},
        {"Tab Return", 2},
        {"Right space", 2},
        {"Tab Tab Return", 0},
        {"Escape", 0},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.keys);
        // Fresh for each row: a leftover done would release the keys too early, and old labels
        // would add to the new ones.
        Seen seen;
        int answer = answerWithKeys([] { return ferrowick_show_uninstall_prompt("Example App"); },
                                    row.keys, seen);
        EXPECT_EQ(answer, row.answer);
        EXPECT_TRUE(seen.modal);
        EXPECT_THAT(seen.labels, ElementsAre("Uninstall Example App?", "The application will be removed."));
        EXPECT_THAT(seen.buttons, ElementsAre("App", "App and Data", "Cancel"));
    }
}

TEST(UninstallQuestionWindow, PreviewSaysNothingWillBeRemoved)
{
    ASSERT_FALSE(xvfb->display.empty());
    Seen seen;
    // The preview returns the same numbers as the real question, so the second button gives 2;
    // only the informative text differs.
    int answer = answerWithKeys(
        [] { return ferrowick_preview_macos_uninstall_prompt("Example App"); }, "Tab Return", seen);
    EXPECT_EQ(answer, 2);
    EXPECT_THAT(seen.labels,
                ElementsAre("Uninstall Example App?", "UI preview only; no files will be removed."));
}

}  // namespace
