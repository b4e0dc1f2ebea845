/*
 * Tests the installer progress panel without a real window. The panel gets its window from a
 * factory, so the tests supply one returning a RecordingBackend, which writes each drawing call as
 * a line into a shared Recording. The factory also receives the PanelDelegate, through which a
 * test plays the user. Tests compare the recorded calls with the panel's own state, as the two
 * could drift apart. Completing without auto close blocks until the panel is dismissed, so
 * recording.user has to be set before that call.
 */
#include "extractor/macos_uninstall_prompt/installer_progress_ui.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using macos_uninstall_prompt::BackendFactory;
using macos_uninstall_prompt::FerrowickInstallerProgressUI;
using macos_uninstall_prompt::PanelContent;
using macos_uninstall_prompt::PanelDelegate;
using macos_uninstall_prompt::WindowBackend;
using ::testing::ElementsAre;

// Records every drawing call as a line, and lets a test act as the user while the panel waits.
struct Recording {
    PanelContent content;
    std::vector<std::string> calls;
    // The length asked for in each wait. Its size doubles as the number of the current wait,
    // counting from 1.
    std::vector<double> waits;
    // Runs inside each wait for events, like the user's clicks arriving during the wait.
    std::function<void(PanelDelegate&, int wait)> user;
    // Not owned. The factory has to set it before the first wait, because waitForEvents
    // dereferences it whenever user is set.
    PanelDelegate* delegate = nullptr;
};

// Holds only a reference to the Recording, so the calls can still be read after the panel has let
// go of its backend.
class RecordingBackend final : public WindowBackend {
public:
    explicit RecordingBackend(Recording& recording) : m_recording(recording) {}
    void setInstruction(const std::string& text) override { record("instruction " + text); }
    void setPhase(const std::string& text) override { record("phase " + text); }
    void setIndeterminate(bool on) override { record(on ? "indeterminate" : "determinate"); }
    // The cast turns 42.0 into "value 42"; std::to_string on the double would give "value
    // 42.000000".
    void setValue(double value) override { record("value " + std::to_string(static_cast<int>(value))); }
    void showCloseButton() override { record("show close"); }
    void orderOut() override { record("order out"); }
    void closePanel() override { record("close"); }
    void drainEvents() override { record("drain"); }
    void waitForEvents(double seconds) override
    {
        // Added before user runs, so the first wait is passed on as 1 and not 0.
        m_recording.waits.push_back(seconds);
        if (m_recording.user)
            m_recording.user(*m_recording.delegate, static_cast<int>(m_recording.waits.size()));
        // Without a user the test would hang; fail loudly instead.
        if (m_recording.waits.size() > 1000)
            throw std::runtime_error("panel never dismissed");
    }
    void beep() override { record("beep"); }

private:
    void record(std::string call) { m_recording.calls.push_back(std::move(call)); }
    Recording& m_recording;
};

class InstallerProgressUiTest : public ::testing::Test {
protected:
    std::unique_ptr<FerrowickInstallerProgressUI> start(const char* name = "Example App")
    {
        BackendFactory factory = [this](const PanelContent& content, PanelDelegate& delegate) {
            recording.content = content;
            recording.delegate = &delegate;
            return std::make_unique<RecordingBackend>(recording);
        };
        auto ui = FerrowickInstallerProgressUI::create(name, factory);
        // Creating the panel already drains events once, so the record is emptied to let each test
        // see only its own calls.
        recording.calls.clear();
        return ui;
    }

    // A fixture member, so it outlives the panel, which is a local of the test body and may still
    // draw through its backend while being destroyed.
    Recording recording;
};

TEST_F(InstallerProgressUiTest, StartShowsNameInstructionAndAnimatedBar)
{
    bool made = false;
    // Written out here instead of using start(), which would clear the very calls this test
    // checks.
    BackendFactory factory = [&](const PanelContent& content, PanelDelegate& delegate) {
        made = true;
        recording.content = content;
        recording.delegate = &delegate;
        return std::make_unique<RecordingBackend>(recording);
    };
    auto ui = FerrowickInstallerProgressUI::create("Ünïcode App", factory);
    ASSERT_TRUE(ui);
    EXPECT_TRUE(made);
    EXPECT_EQ(recording.content.title, "Ünïcode App Setup");
    EXPECT_EQ(recording.content.instruction, "Installing Ünïcode App");
    EXPECT_EQ(recording.content.phase, "Preparing installation...");
    EXPECT_EQ(recording.content.minValue, 0);
    EXPECT_EQ(recording.content.maxValue, 100);
    // The first texts and the range travel in PanelContent, so no instruction or phase call is
    // expected, just one drain.
    EXPECT_THAT(recording.calls, ElementsAre("drain"));
    auto const& state = ui->state();
    EXPECT_TRUE(state.indeterminate);
    EXPECT_TRUE(state.animating);
    EXPECT_FALSE(state.closeButtonVisible);
    EXPECT_TRUE(state.panelVisible);
    EXPECT_FALSE(state.terminal);
    EXPECT_FALSE(state.dismissed);
}

TEST_F(InstallerProgressUiTest, StartRefusesUnusableNamesWithoutMakingAPanel)
{
    struct Row {
        char const* label;
        char const* name;
    };
    // Each malformed name breaks a different UTF-8 rule, so a check of lead bytes alone would not
    // do. C0 AF spells "/" (2F) in two bytes, ED A0 80 works out to U+D800, and F4 90 80 80 to
    // U+110000, one past the limit.
    Row const rows[] = {
        {"null", nullptr},
        {"empty", ""},
        {"lone continuation byte", "App\x80"},
        {"truncated sequence", "App\xC3"},
        {"overlong slash", "\xC0\xAF"},
        {"surrogate", "\xED\xA0\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.label);
        bool made = false;
        BackendFactory factory = [&](const PanelContent&, PanelDelegate&) {
            made = true;
            return std::make_unique<RecordingBackend>(recording);
        };
        EXPECT_FALSE(FerrowickInstallerProgressUI::create(row.name, factory));
        // The name has to be checked before the factory is called, or a window could appear for an
        // install that is then refused.
        EXPECT_FALSE(made);
    }
}

TEST_F(InstallerProgressUiTest, StartReturnsNullWhenNoPanelCanBeMade)
{
    // A factory may return null, for instance without a display; create passes that on as null
    // instead of a panel with no backend.
    BackendFactory none = [](const PanelContent&, PanelDelegate&) {
        return std::unique_ptr<WindowBackend>();
    };
    EXPECT_FALSE(FerrowickInstallerProgressUI::create("Example App", none));
}

TEST_F(InstallerProgressUiTest, ProgressIsCappedAtOneHundredAndMakesTheBarDeterminate)
{
    auto ui = start();
    struct Row {
        std::uint32_t percent;
        double shown;
    };
    // 4294967295 is the largest 32-bit value. Turned into a signed number it would become -1 and
    // slip under a cap of 100.
    for (Row row : {Row{0, 0}, Row{42, 42}, Row{100, 100}, Row{250, 100}, Row{4294967295u, 100}}) {
        SCOPED_TRACE(row.percent);
        recording.calls.clear();
        ui->setProgress(row.percent);
        EXPECT_EQ(ui->state().value, row.shown);
        EXPECT_FALSE(ui->state().indeterminate);
        EXPECT_FALSE(ui->state().animating);
        // "determinate" is expected for every row, though the bar already is so after the first:
        // each update sends the mode again, before the value.
        EXPECT_THAT(recording.calls,
                    ElementsAre("determinate", "value " + std::to_string(static_cast<int>(row.shown)), "drain"));
    }
}

TEST_F(InstallerProgressUiTest, DeterminatePhaseAfterIndeterminateKeepsTheLastValue)
{
    auto ui = start();
    ui->setProgress(37);
    ui->setPhase("Installing application files...", true);
    EXPECT_TRUE(ui->state().indeterminate);
    EXPECT_TRUE(ui->state().animating);
    recording.calls.clear();
    ui->setPhase("Extracting application files...", false);
    // No value line appears: leaving the animated mode must not reset the bar, which stays at 37.
    EXPECT_THAT(recording.calls,
                ElementsAre("phase Extracting application files...", "determinate", "drain"));
    EXPECT_EQ(ui->state().phase, "Extracting application files...");
    EXPECT_FALSE(ui->state().indeterminate);
    EXPECT_EQ(ui->state().value, 37);
}

TEST_F(InstallerProgressUiTest, MalformedPhaseTextKeepsTheLabelButStillSetsTheBar)
{
    auto ui = start();
    ui->setPhase("Decompressing application...", false);
    recording.calls.clear();
    ui->setPhase("bad \xFF text", true);
    EXPECT_EQ(ui->state().phase, "Decompressing application...");
    EXPECT_TRUE(ui->state().indeterminate);
    // The missing phase line shows that the bad text never reached the window, while the bar mode
    // from the same call did.
    EXPECT_THAT(recording.calls, ElementsAre("indeterminate", "drain"));
}

TEST_F(InstallerProgressUiTest, SuccessfulCompletionShowsOutcomeAndWaitsInSlicesForTheUser)
{
    auto ui = start();
    ui->setPhase("Installing application files...", true);
    ui->setProgress(80);
    recording.calls.clear();
    // Lets two waits pass and dismisses in the third, which shows that the panel keeps waiting
    // while nothing happens.
    recording.user = [](PanelDelegate& delegate, int wait) {
        if (wait == 3)
            delegate.dismiss();
    };
    // Returns only after the dismissal in the third wait.
    ui->complete(true, "Example App is ready.", false);

    auto const& state = ui->state();
    EXPECT_TRUE(state.terminal);
    EXPECT_TRUE(state.dismissed);
    EXPECT_FALSE(state.panelVisible);
    EXPECT_EQ(state.instruction, "Installation complete");
    EXPECT_EQ(state.phase, "Example App is ready.");
    EXPECT_EQ(state.value, 100);
    EXPECT_FALSE(state.indeterminate);
    EXPECT_TRUE(state.closeButtonVisible);
    // The bar goes from 80 to 100 before the texts change. The drain comes after the Close button
    // so that the outcome is handled before the first wait, and the panel is hidden only once
    // dismissed.
    EXPECT_THAT(recording.calls,
                ElementsAre("determinate", "value 100", "instruction Installation complete",
                            "phase Example App is ready.", "show close", "drain", "order out"));
    // Short slices let a dismissal be noticed soon; after the third one there is no fourth wait.
    EXPECT_THAT(recording.waits, ElementsAre(0.05, 0.05, 0.05));
}

TEST_F(InstallerProgressUiTest, FailedCompletionKeepsTheBarAndWithoutMessageThePhase)
{
    auto ui = start();
    ui->setPhase("Extracting application files...", false);
    ui->setProgress(61);
    recording.user = [](PanelDelegate& delegate, int) { delegate.dismiss(); };

    ui->complete(false, nullptr, false);
    EXPECT_EQ(ui->state().instruction, "Installation failed");
    EXPECT_EQ(ui->state().phase, "Extracting application files...");
    // Unlike success, failure does not fill the bar: it stays where the install stopped. A null
    // message likewise leaves the last phase text in place.
    EXPECT_EQ(ui->state().value, 61);
    EXPECT_FALSE(ui->state().indeterminate);
}

TEST_F(InstallerProgressUiTest, OnlyTheFirstCompletionCountsAndLaterUpdatesAreIgnored)
{
    auto ui = start();
    ui->setProgress(20);
    // Auto close makes this return without a user, so the calls that follow reach a panel that has
    // already finished.
    ui->complete(false, "Disk full.", true);
    recording.calls.clear();

    ui->complete(true, "All good.", true);
    ui->setPhase("Installing application files...", true);
    ui->setProgress(90);
    EXPECT_TRUE(recording.calls.empty());
    EXPECT_EQ(ui->state().instruction, "Installation failed");
    EXPECT_EQ(ui->state().phase, "Disk full.");
    EXPECT_EQ(ui->state().value, 20);
    EXPECT_FALSE(ui->state().indeterminate);
}

TEST_F(InstallerProgressUiTest, UpdatesAfterDismissalBeforeCompletionAreIgnored)
{
    auto ui = start();
    // Dismissed but not completed, the opposite gap to the test above: dismissal alone has to
    // block later updates.
    ui->dismiss();
    recording.calls.clear();
    ui->setProgress(50);
    ui->complete(true, "x", true);
    EXPECT_TRUE(recording.calls.empty());
    // The ignored completion must not mark the panel as finished either.
    EXPECT_FALSE(ui->state().terminal);
}

TEST_F(InstallerProgressUiTest, AutoCloseDismissesWithoutWaiting)
{
    auto ui = start();
    ui->complete(true, nullptr, true);
    EXPECT_TRUE(ui->state().dismissed);
    EXPECT_FALSE(ui->state().panelVisible);
    EXPECT_TRUE(recording.waits.empty());
    EXPECT_EQ(recording.calls.back(), "order out");
}

TEST_F(InstallerProgressUiTest, OnlyTheExactValueOneTurnsAutoCloseOn)
{
    using macos_uninstall_prompt::isAutoCloseValue;
    EXPECT_TRUE(isAutoCloseValue("1"));
    // Reading the value as a number would let "01", "1 " and " 1" through; only an exact
    // comparison refuses them.
    for (char const* value : {"", "0", "true", "01", "1 ", " 1", "yes"}) {
        SCOPED_TRACE(value);
        EXPECT_FALSE(isAutoCloseValue(value));
    }
    // getenv returns null for a variable that is not set, so null has to mean off.
    EXPECT_FALSE(isAutoCloseValue(nullptr));
}

TEST_F(InstallerProgressUiTest, CloseBoxBeepsDuringTheInstallAndDismissesAfterCompletion)
{
    auto ui = start();
    ui->setProgress(10);
    // Called outside any wait, as a click in the middle of the install would be. False tells the
    // window to stay open, and each refusal beeps once.
    EXPECT_FALSE(recording.delegate->windowShouldClose());
    EXPECT_FALSE(recording.delegate->windowShouldClose());
    EXPECT_EQ(ui->state().beeps, 2u);
    EXPECT_TRUE(ui->state().panelVisible);
    EXPECT_FALSE(ui->state().dismissed);
    // A refused close must leave the panel working, so a further update still has to arrive.
    ui->setProgress(20);
    EXPECT_EQ(ui->state().value, 20);

    bool allowed = false;
    recording.user = [&](PanelDelegate& delegate, int wait) {
        // After completion the same click is allowed and also dismisses the panel, so the waiting
        // ends at two and the beeps stay at 2.
        if (wait == 2)
            allowed = delegate.windowShouldClose();
    };
    ui->complete(true, nullptr, false);
    EXPECT_TRUE(allowed);
    EXPECT_TRUE(ui->state().dismissed);
    EXPECT_FALSE(ui->state().panelVisible);
    EXPECT_EQ(ui->state().beeps, 2u);
    EXPECT_EQ(recording.waits.size(), 2u);
}

TEST_F(InstallerProgressUiTest, CloseDismissesAndClosesThePanel)
{
    auto ui = start();
    ui->close();
    // Closing before completion dismisses first, which hides the panel, then closes it. The drain
    // comes last so that the events caused by closing are still handled.
    EXPECT_THAT(recording.calls, ElementsAre("order out", "close", "drain"));
    EXPECT_TRUE(ui->state().dismissed);
    EXPECT_TRUE(ui->state().panelClosed);
}

}  // namespace
