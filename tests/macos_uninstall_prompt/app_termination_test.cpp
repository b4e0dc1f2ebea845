/*
 * Tests how running instances of a bundle are stopped, first with scripted processes and then with
 * real ones. The TerminationSteps tests run terminateAppAtPath against ScriptedControl, whose pid
 * table and countdowns take the place of processes and time, so fifty waits cost nothing. The
 * RunningInstances tests start children from an executable copied into a scratch bundle, let the
 * real process control act on them, and then ask the kernel how each child ended. Path
 * normalisation and bundle membership, which decide what counts as an instance, are tested on
 * their own in between.
 */
#include "extractor/macos_uninstall_prompt/app_termination.h"

#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"

#include "base/lexical_path.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using macos_uninstall_prompt::LinuxProcessControl;
using macos_uninstall_prompt::liesInside;
using macos_uninstall_prompt::normalizeBundlePath;
using macos_uninstall_prompt::ProcessControl;
using macos_uninstall_prompt::RunningProcess;
using macos_uninstall_prompt::terminateAppAtPath;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Stand-in processes: each one quits after being checked a given number of times once asked,
// or never.
class ScriptedControl final : public ProcessControl {
public:
    // Negative, so the countdown in isTerminated, which stops at 0, cannot arrive at it.
    static constexpr int never = -1;
    // Keyed by pid. A std::map is walked in ascending order, so 101 is reported before 102 and
    // tests can assert the exact order of signals.
    std::map<pid_t, int> checksUntilQuit;
    std::vector<std::string> asked;  // bundles asked about
    std::vector<std::string> signals;
    int waits = 0;

    std::vector<RunningProcess> processesInside(const std::string& bundle) override
    {
        // Recorded even when no process is found, so an empty list proves that a path was turned
        // away before any lookup.
        asked.push_back(bundle);
        std::vector<RunningProcess> found;
        // Every scripted pid is reported for whatever bundle is asked about, so a path accepted by
        // mistake shows up as signals.
        for (auto const& [pid, checks] : checksUntilQuit)
            found.push_back({pid, bundle + "/Contents/MacOS/app"});
        return found;
    }
    void terminate(const RunningProcess& process) override
    {
        signals.push_back("TERM " + std::to_string(process.pid));
    }
    void forceTerminate(const RunningProcess& process) override
    {
        signals.push_back("KILL " + std::to_string(process.pid));
    }
    bool isTerminated(const RunningProcess& process) override
    {
        // A reference, so the decrement lasts between calls: a count of 3 answers false three
        // times and true on the fourth. A pid not in the map is inserted with 0 and reads as
        // already ended.
        int& left = checksUntilQuit[process.pid];
        if (left == never)
            return false;
        if (left == 0)
            return true;
        --left;
        return false;
    }
    // Counts without sleeping, which keeps the scripted tests instant.
    void waitBeforeNextCheck() override { ++waits; }
    void release(RunningProcess&) override {}
};

TEST(TerminationSteps, NothingRunningReturnsAtOnce)
{
    ScriptedControl control;
    // 1 means the request was handled, even with nothing to stop; 0 is kept for paths that cannot
    // be used.
    EXPECT_EQ(terminateAppAtPath("/Applications/Example.app", control), 1);
    EXPECT_THAT(control.asked, ElementsAre("/Applications/Example.app"));
    EXPECT_EQ(control.waits, 0);
    EXPECT_THAT(control.signals, IsEmpty());
}

TEST(TerminationSteps, SurvivorsAreForcedAfterFiftyWaits)
{
    ScriptedControl control;
    // 101 answers true on its fourth check, long before the waits run out, so it must not receive
    // a KILL; 102 must.
    control.checksUntilQuit = {{101, 3}, {102, ScriptedControl::never}};
    EXPECT_EQ(terminateAppAtPath("/Applications/Example.app", control), 1);
    EXPECT_EQ(control.waits, 50);
    EXPECT_THAT(control.signals, ElementsAre("TERM 101", "TERM 102", "KILL 102"));
}

TEST(TerminationSteps, InstancesThatQuitEndTheWaitEarly)
{
    ScriptedControl control;
    control.checksUntilQuit = {{101, 2}, {102, 4}};
    EXPECT_EQ(terminateAppAtPath("/Applications/Example.app", control), 1);
    // Bounds, not an exact count: checking both processes each round takes about four rounds,
    // while stopping at the first one still running uses up the countdowns one after the other,
    // about six. Either is accepted.
    EXPECT_GT(control.waits, 0);
    EXPECT_LT(control.waits, 50);
    EXPECT_THAT(control.signals, ElementsAre("TERM 101", "TERM 102"));
}

TEST(TerminationSteps, UnusablePathsStopNothing)
{
    ScriptedControl control;
    control.checksUntilQuit = {{101, ScriptedControl::never}};
    EXPECT_EQ(terminateAppAtPath(nullptr, control), 0);
    // The byte FF cannot occur in UTF-8, so this fails like a null path, unlike the well-formed
    // paths below, which succeed without doing anything.
    EXPECT_EQ(terminateAppAtPath("/Applications/Bad\xFF.app", control), 0);
    // Every program lies inside the root folder; it names no bundle.
    EXPECT_EQ(terminateAppAtPath("/", control), 1);
    // Only becomes "/" once the ".." is worked out, so the root rule has to be applied to the
    // normalised path.
    EXPECT_EQ(terminateAppAtPath("/tmp/..", control), 1);
    // A bundle path that is not absolute names no running application; it must not turn into
    // the working folder and everything running from below it.
    EXPECT_EQ(terminateAppAtPath("", control), 1);
    EXPECT_EQ(terminateAppAtPath(".", control), 1);
    EXPECT_EQ(terminateAppAtPath("Example.app", control), 1);
    EXPECT_EQ(terminateAppAtPath("../Example.app/", control), 1);
    EXPECT_THAT(control.asked, IsEmpty());
    EXPECT_THAT(control.signals, IsEmpty());
}

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "veldra-terminate-XXXXXX").string();
        // mkdtemp overwrites the X's in place, so it needs the writable buffer, and root can only
        // be taken afterwards. A fatal failure here makes gtest skip the test body, so no test
        // works with an empty root.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path root;
};

TEST_F(TempFolder, BundlePathsAreStandardisedAndResolved)
{
    fs::create_directories(root / "real" / "Example.app" / "Contents");
    fs::create_directory_symlink(root / "real", root / "link");
    std::string real = (root / "real" / "Example.app").string();
    struct Row {
        std::string given;
        std::string normal;
    };
    // Where the target exists, the link is resolved to the real folder. Missing.app has nothing to
    // resolve to, so only the text is tidied: the trailing "/" goes and "link" stays.
    Row const rows[] = {
        {real, real},
        {real + "/", real},
        {root.string() + "//real/./Example.app//", real},
        {root.string() + "/real/Example.app/Contents/..", real},
        {root.string() + "/link/Example.app/", real},
        {root.string() + "/link/Missing.app/", root.string() + "/link/Missing.app"},
        {"/", "/"},
        {"/..", "/"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.given);
        EXPECT_EQ(normalizeBundlePath(row.given.c_str()), row.normal);
    }
    ::setenv("HOME", real.c_str(), 1);
    EXPECT_EQ(normalizeBundlePath("~/Contents/"), real + "/Contents");
    EXPECT_EQ(normalizeBundlePath("~"), real);
    // "~name" is that user's home folder; an unknown user leaves the path relative.
    passwd const* user = ::getpwuid(::getuid());
    // getpwuid returns null when the user id has no entry, and the entry is dereferenced next.
    ASSERT_NE(user, nullptr);
    // The pid makes it unlikely that this file exists, so the expected value can be worked out
    // from the text alone, without resolving links.
    std::string missing = "/veldra-missing-" + std::to_string(::getpid()) + ".app";
    EXPECT_EQ(normalizeBundlePath(("~" + std::string(user->pw_name) + missing + "/").c_str()),
              base::lexicalNormalForm(std::string(user->pw_dir) + missing));
    EXPECT_EQ(normalizeBundlePath("~veldra-no-such-user/Example.app"), "~veldra-no-such-user/Example.app");
    // C3 opens a two-byte sequence that never ends. Malformed text gives no value at all, while a
    // relative path is returned as it is.
    EXPECT_EQ(normalizeBundlePath("\xC3"), std::nullopt);
}

TEST(BundleMembership, OnlyPathsBelowTheBundleFolder)
{
    EXPECT_TRUE(liesInside("/A/Example.app/Contents/MacOS/app", "/A/Example.app"));
    EXPECT_FALSE(liesInside("/A/Example.app", "/A/Example.app"));
    // Starts with the same characters as the bundle, so a plain prefix comparison would accept it;
    // a "/" has to follow the bundle name.
    EXPECT_FALSE(liesInside("/A/Example.app2/Contents/MacOS/app", "/A/Example.app"));
    EXPECT_FALSE(liesInside("/A/Other.app/Contents/MacOS/app", "/A/Example.app"));
}

// Counts the waits of the real process control.
class CountingControl final : public ProcessControl {
public:
    LinuxProcessControl real;
    int waits = 0;
    std::vector<pid_t> found;
    std::vector<RunningProcess> processesInside(const std::string& bundle) override
    {
        auto processes = real.processesInside(bundle);
        // The pids are copied here because the processes themselves go on to the code under test,
        // which may change them in release.
        for (auto const& process : processes)
            found.push_back(process.pid);
        return processes;
    }
    void terminate(const RunningProcess& p) override { real.terminate(p); }
    void forceTerminate(const RunningProcess& p) override { real.forceTerminate(p); }
    bool isTerminated(const RunningProcess& p) override { return real.isTerminated(p); }
    void waitBeforeNextCheck() override
    {
        ++waits;
        // Forwarded so that real children get real time to react to a signal.
        real.waitBeforeNextCheck();
    }
    void release(RunningProcess& p) override { real.release(p); }
};

class RunningInstances : public TempFolder {
protected:
    enum class Term { Default, Ignored };

    // A copy of a long-running program placed as a bundle's executable.
    fs::path makeBundle(const std::string& name)
    {
        // A copy, not a link: /proc/<pid>/exe names the resolved file, and a link would lead to
        // /bin/sleep, outside the bundle.
        fs::path executable = root / name / "Contents" / "MacOS" / "app";
        fs::create_directories(executable.parent_path());
        fs::copy_file("/bin/sleep", executable);
        return executable;
    }

    pid_t launch(const fs::path& executable, Term term)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (term == Term::Ignored)
                ::signal(SIGTERM, SIG_IGN);  // kept across exec
            ::execl(executable.c_str(), "app", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until exec has happened the child still runs the test program.
        for (int i = 0; i < 500; ++i) {
            // With an error code, read_symlink returns an empty path on failure instead of
            // throwing, so the loop just tries again, for at most 500 times 10 ms, five seconds.
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == executable)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        children.push_back(pid);
        return pid;
    }

    // The signal that ended the child, 0 when it still runs a second later (it is then killed).
    // A signal is delivered after kill returns, so the end may come a moment later.
    int endingSignal(pid_t pid)
    {
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 100 && ended == 0; ++i) {
            // Gives 0 while the child runs, its pid once reaped and -1 on error; the last two both
            // end the loop.
            ended = ::waitpid(pid, &status, WNOHANG);
            if (ended == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return 0;
        }
        // -1 stands for an end without a signal, apart from 0 for still running. If waitpid
        // failed, status is still 0, which also gives -1.
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

    void TearDown() override
    {
        for (pid_t pid : children)
            ::kill(pid, SIGKILL);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        // The override replaces the base version, so the folder is only removed if it is called
        // here, after the children have been killed.
        TempFolder::TearDown();
    }

    std::vector<pid_t> children;
};

TEST_F(RunningInstances, PoliteInstanceQuitsAndStubbornOneIsKilledAfterFiveSeconds)
{
    fs::path executable = makeBundle("Example.app");
    // Its path begins with the whole path of the target bundle, which puts the membership rule to
    // the test on a live process.
    fs::path other = makeBundle("Example.app2");
    pid_t polite = launch(executable, Term::Default);
    pid_t stubborn = launch(executable, Term::Ignored);
    pid_t bystander = launch(other, Term::Ignored);
    fs::create_directory_symlink(root, root.string() + "-link");

    CountingControl control;
    // Given through a link and with a trailing "/", as a person might type it.
    std::string given = root.string() + "-link/Example.app/";
    EXPECT_EQ(terminateAppAtPath(given.c_str(), control), 1);
    // The link lies beside root, not in it, so TearDown would leave it behind.
    fs::remove(root.string() + "-link");

    EXPECT_THAT(control.found, UnorderedElementsAre(polite, stubborn));
    // The polite instance ends early, but the stubborn one keeps the wait going to its full
    // length.
    EXPECT_EQ(control.waits, 50);
    EXPECT_EQ(endingSignal(polite), SIGTERM);
    EXPECT_EQ(endingSignal(stubborn), SIGKILL);
    EXPECT_EQ(endingSignal(bystander), 0);
}

TEST_F(RunningInstances, ExportedFunctionStopsInstancesThatQuit)
{
    fs::path executable = makeBundle("Example.app");
    pid_t first = launch(executable, Term::Default);
    pid_t second = launch(executable, Term::Default);

    // Takes no process control, so only the return value and the fate of the children can be
    // checked.
    EXPECT_EQ(ferrowick_terminate_app_at_path((root / "Example.app").c_str()), 1);
    EXPECT_EQ(endingSignal(first), SIGTERM);
    EXPECT_EQ(endingSignal(second), SIGTERM);
    EXPECT_EQ(ferrowick_terminate_app_at_path("Bad\xFF"), 0);
}

TEST_F(RunningInstances, ProcessesThatQuitEndTheWaitWithoutForce)
{
    fs::path executable = makeBundle("Example.app");
    pid_t first = launch(executable, Term::Default);
    CountingControl control;
    EXPECT_EQ(terminateAppAtPath((root / "Example.app").c_str(), control), 1);
    EXPECT_THAT(control.found, ElementsAre(first));
    // Nobody reaps the child until endingSignal below, so it stays a zombie during the wait.
    // Ending early therefore requires isTerminated to count a zombie as ended.
    EXPECT_LT(control.waits, 50);
    EXPECT_EQ(endingSignal(first), SIGTERM);
}

}  // namespace
