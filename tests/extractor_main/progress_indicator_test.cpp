/*
 * Checks how installation progress is turned into percentages, window calls and lines on standard
 * error. A recording window turns each call into a string, so a test drives the indicator or the
 * preview and then compares the whole conversation in order. The indicator lives in an inner scope
 * where its closing call matters, so that it is gone before the list is compared. Tests on the
 * fixture share two pieces of process-wide state, the flag that a failure was already presented
 * and the capture of standard error, and both are reset around each test.
 */
#include "extractor/main/progress_indicator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extractor/main/installer_preview.h"
#include "extractor/main/process_state.h"
#include "recording_window.h"

namespace {

using extractor::InstallOutcome;
using extractor::InstallPhase;
using extractor::ProgressIndicator;
using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::RecordingWindow;

// Counts the preview's pauses instead of sleeping through them.
class CountingSleeps : public platform::IoContext {
public:
    // Returns at once and keeps the number of pauses and their sum, so the preview's timing can be
    // checked without waiting for it.
    void sleepNanoseconds(std::uint64_t nanoseconds) override {
        ++sleeps;
        total += nanoseconds;
    }
    int sleeps = 0;
    std::uint64_t total = 0;
};

class ProgressIndicatorTest : public testing::Test {
protected:
    void SetUp() override {
        // The flag outlives a test. Left set by an earlier failure, it would silence
        // presentGenericInstallerFailure in the next one.
        extractor::setFailurePresented(false);
        testing::internal::CaptureStderr();
    }
    // A capture has to be ended exactly once before the next can start. This ends it for tests
    // that did not take the text, including those that left early on a failed assertion.
    void TearDown() override {
        if (!m_stderrTaken)
            (void)testing::internal::GetCapturedStderr();
    }
    // Call this at most once per test, as the capture is gone afterwards. The flag is set first so
    // that TearDown does not end it again.
    std::string takeStderr() {
        m_stderrTaken = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool m_stderrTaken = false;
};

TEST(PhasePercent, RangesAndCounts) {
    struct Row {
        InstallPhase phase;
        // An empty optional means that the count is unknown, which is different from a count of 0.
        std::optional<std::uint64_t> done;
        std::optional<std::uint64_t> total;
        std::optional<std::uint32_t> expected;
    };
    const std::uint64_t max = UINT64_MAX;
    // Each phase maps its share onto a range of its own. Decompressing runs from 5 to 45, so 50 of
    // 100 gives 5 + 20 = 25. An unknown count or a total of 0 gives no percentage, except for
    // Completed, which is 100 whatever the counts say; Failed has none even with counts.
    const Row rows[] = {
        {InstallPhase::Decompressing, 0, 100, 5},
        {InstallPhase::Decompressing, 50, 100, 25},
        {InstallPhase::Decompressing, 100, 100, 45},
        {InstallPhase::Decompressing, 150, 100, 45},  // more done than the total
        {InstallPhase::Extracting, 1, 3, 53},          // 45 + 25 / 3, truncated
        {InstallPhase::Integrating, 7, 7, 99},         // only completion shows 100
        {InstallPhase::Preparing, 1, 2, 2},
        {InstallPhase::Installing, max, max, 90},      // would overflow 64-bit arithmetic
        {InstallPhase::Installing, max - 1, max, 89},
        {InstallPhase::Extracting, 5, std::nullopt, std::nullopt},
        {InstallPhase::Extracting, std::nullopt, 5, std::nullopt},
        {InstallPhase::Extracting, 5, 0, std::nullopt},
        {InstallPhase::Completed, std::nullopt, std::nullopt, 100},
        {InstallPhase::Completed, 1, 10, 100},
        {InstallPhase::Failed, 1, 10, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(extractor::phaseText(row.phase)) + " " +
                     (row.done ? std::to_string(*row.done) : "-") + "/" + (row.total ? std::to_string(*row.total) : "-"));
        EXPECT_EQ(extractor::phasePercent(row.phase, row.done, row.total), row.expected);
    }
}

TEST_F(ProgressIndicatorTest, CallsTheWindowOnlyOnVisibleChanges) {
    RecordingWindow window;
    {
        // The constructor already reports the Preparing phase, so the first window calls come
        // before any update.
        ProgressIndicator indicator("Lyra", window);
        indicator.update(InstallPhase::Preparing);          // same as the opening report
        indicator.update(InstallPhase::Extracting, 0, 4);   // phase, determinate, 45
        indicator.update(InstallPhase::Extracting, 0, 4);   // nothing changed
        // 25 * 1 / 4 is 6 after truncation, and 45 + 6 is 51.
        indicator.update(InstallPhase::Extracting, 1, 4);   // 51
        indicator.update(InstallPhase::Extracting, 1, 3);   // 53
        // The counts differ from the line before but 2 of 6 is the same third, so the window hears
        // nothing.
        indicator.update(InstallPhase::Extracting, 2, 6);   // still 53
        // Losing the percentage sends the phase text to the window again, while standard error
        // gets no second line for the same phase.
        indicator.update(InstallPhase::Extracting);         // indeterminate again
        indicator.update(InstallPhase::Extracting, 5, 0);   // a zero total is indeterminate too
        indicator.update(InstallPhase::Installing, 3, 3);   // 90
        indicator.complete(InstallOutcome::Succeeded, "Done.");
    }
    EXPECT_THAT(window.calls, ElementsAre("start Lyra", "phase Preparing installation... (indeterminate)",
                                          "phase Extracting application files...", "progress 45", "progress 51",
                                          "progress 53", "phase Extracting application files... (indeterminate)",
                                          "phase Installing application files...", "progress 90",
                                          "phase Installation completed successfully.", "progress 100",
                                          "complete success Done.", "close"));
    EXPECT_EQ(window.badHandles, 0);
    // One line per phase change on standard error, window or not; no percentages, no message.
    EXPECT_EQ(takeStderr(),
              "Preparing installation...\nExtracting application files...\nInstalling application files...\n"
              "Installation completed successfully.\n");
    // A successful completion must leave the flag clear, or a later generic failure would be
    // swallowed.
    EXPECT_FALSE(extractor::failurePresented());
}

// When the window cannot be shown, the attempt to start it is the one call it gets. Standard error
// then carries a heading with the application's name, which is absent when there is a window.
TEST_F(ProgressIndicatorTest, TerminalModePrintsHeadingAndPhaseLinesOnly) {
    RecordingWindow window(RecordingWindow::Display::Missing);
    {
        ProgressIndicator indicator("Lyra", window);
        EXPECT_FALSE(indicator.hasWindow());
        indicator.update(InstallPhase::Extracting, 1, 10);
        // The percentage moves from 47 to 67 here, but the phase stays the same, so no line is
        // printed.
        indicator.update(InstallPhase::Extracting, 9, 10);
        indicator.update(InstallPhase::Installing);
        indicator.update(InstallPhase::Integrating);
        indicator.complete(InstallOutcome::Succeeded, "The message stays in the window.");
    }
    EXPECT_THAT(window.calls, ElementsAre("start Lyra"));
    EXPECT_EQ(takeStderr(),
              "\nInstalling Lyra...\nPreparing installation...\nExtracting application files...\n"
              "Installing application files...\nCreating shortcuts and integration...\n"
              "Installation completed successfully.\n");
}

TEST_F(ProgressIndicatorTest, OnlyTheFirstCompletionCounts) {
    RecordingWindow window;
    {
        ProgressIndicator indicator("Lyra", window);
        indicator.update(InstallPhase::Decompressing, 10, 20);
        indicator.complete(InstallOutcome::Failed, "Broken archive.");
        // Neither the window nor the outcome may change any more: the list below ends with the
        // failure and its message.
        indicator.complete(InstallOutcome::Succeeded, "Too late.");
        EXPECT_TRUE(indicator.completed());
    }
    EXPECT_THAT(window.calls, ElementsAre("start Lyra", "phase Preparing installation... (indeterminate)",
                                          "phase Decompressing application...", "progress 25",
                                          "phase Installation failed. (indeterminate)",
                                          "complete failure Broken archive.", "close"));
    EXPECT_TRUE(extractor::failurePresented());
    (void)takeStderr();
}

TEST_F(ProgressIndicatorTest, GenericFailureIsShownOnce) {
    RecordingWindow window;
    extractor::presentGenericInstallerFailure("Installer metadata is unreadable.", window);
    // The first call set the failure flag, so this one must add nothing to the window's list or to
    // standard error.
    extractor::presentGenericInstallerFailure("A second failure.", window);
    EXPECT_THAT(window.calls, ElementsAre("start Application", "phase Preparing installation... (indeterminate)",
                                          "phase Installation failed. (indeterminate)",
                                          "complete failure Installer metadata is unreadable.", "close"));
    EXPECT_EQ(takeStderr(), "Preparing installation...\nInstallation failed.\n");
}

TEST_F(ProgressIndicatorTest, GenericFailureIsSilentAfterAnInstallFailure) {
    RecordingWindow installWindow;
    {
        ProgressIndicator indicator("Lyra", installWindow);
        indicator.complete(InstallOutcome::Failed, "Disk full.");
    }
    // A separate window shows that the silence comes from the flag the indicator set and not from
    // anything the first window remembers.
    RecordingWindow laterWindow;
    extractor::presentGenericInstallerFailure("Anything.", laterWindow);
    EXPECT_THAT(laterWindow.calls, IsEmpty());
    (void)takeStderr();
}

// The preview's whole conversation with the window, for both values.
TEST_F(ProgressIndicatorTest, PreviewDrivesTheWindowThroughEveryPhase) {
    // Both preview modes share this part; they differ only in what follows the integration phase.
    std::vector<std::string> working = {"start Example App", "phase Preparing installation... (indeterminate)",
                                        "phase Decompressing application..."};
    // Eleven reports from 0 to 10 tenths of a range 40 wide give steps of 4.
    for (int percent = 5; percent <= 45; percent += 4)
        working.push_back("progress " + std::to_string(percent));
    working.push_back("phase Extracting application files...");
    // The range is 25 wide here, so a tenth is 2.5 and truncation makes the steps alternate
    // between 2 and 3: 47.5 is shown as 47.
    for (int percent : {45, 47, 50, 52, 55, 57, 60, 62, 65, 67, 70})
        working.push_back("progress " + std::to_string(percent));
    working.push_back("phase Installing application files... (indeterminate)");
    working.push_back("phase Creating shortcuts and integration... (indeterminate)");

    for (auto mode : {extractor::PreviewMode::All, extractor::PreviewMode::Error}) {
        bool all = mode == extractor::PreviewMode::All;
        SCOPED_TRACE(all ? "all" : "error");
        // The check at the end of the round reads what this round did to the flag, so it has to
        // start clear.
        extractor::setFailurePresented(false);
        RecordingWindow window;
        CountingSleeps io;
        ASSERT_TRUE(extractor::runInstallerUiPreview(mode, io, window));

        std::vector<std::string> expected = working;
        if (all) {
            // The question comes after the completion and before the window closes, and it belongs
            // to the successful preview alone.
            expected.insert(expected.end(), {"phase Installation completed successfully.", "progress 100",
                                             "complete success Preview completed. No application was installed.",
                                             "preview question Example App", "close"});
        } else {
            expected.insert(expected.end(),
                            {"phase Installation failed. (indeterminate)",
                             "complete failure Preview of an installation failure. No files were changed.", "close"});
        }
        EXPECT_EQ(window.calls, expected);
        // The 25 pauses add up to two seconds, 80 milliseconds on average, in both modes.
        EXPECT_EQ(io.sleeps, 25);
        EXPECT_EQ(io.total, 2'000'000'000u);
        EXPECT_EQ(extractor::failurePresented(), !all);
    }
    (void)takeStderr();
}

TEST_F(ProgressIndicatorTest, PreviewAsksTheQuestionAlsoWithoutAWindow) {
    RecordingWindow window(RecordingWindow::Display::Missing);
    CountingSleeps io;
    ASSERT_TRUE(extractor::runInstallerUiPreview(extractor::PreviewMode::All, io, window));
    // The phases and the completion do not reach the missing window, but the question is still
    // asked through it.
    EXPECT_THAT(window.calls, ElementsAre("start Example App", "preview question Example App"));
    (void)takeStderr();
}

}  // namespace
