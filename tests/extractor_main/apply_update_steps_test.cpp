// Update application in process, through an I/O context that injects failures at chosen steps
// (permissions cannot force them here: tests run as root), stands in for the child processes and
// for the parent-process check, and sleeps without waiting. Every failure of the transaction is
// checked against what it must leave behind, the result document and the relaunch rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extractor/main/apply_update_manager.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manifest.h"
#include "extractor_main/apply_update_fixture.h"
#include "platform/io_context.h"

namespace {

using base::Error;
using base::Result;
using testing_support::exists;
using testing_support::readFile;
using testing_support::UpdateSandbox;

// One injection rule. Tests fill it by position, so the order of the fields matters: {"exchange",
// "", Error::InputOutput, 1} lets the first exchange pass and fails the second. An empty
// pathContains matches whatever path the call has, because searching for an empty text succeeds at
// position 0.
struct Fault {
    // Must equal the text that the override hands to fault(). A name that no override uses would
    // match nothing, and the run would go on without a failure.
    std::string op;
    std::string pathContains;
    Error error = Error::AccessDenied;
    int skip = 0;          // matching calls that pass first
    int times = 1;         // failures after that; -1: every one
    // Depends on the swapped flag of FaultyIo. It keeps a broad rule such as createFile with an
    // empty path from firing while the retained tar is still being extracted.
    bool afterSwap = false;  // only once the new bundle took the bundle path
};

// File operations that are not made to fail go on to the real IoContext, so the sandbox on disk
// changes as it would in a real update. Child processes, process checks, sleeping and the clock
// are replaced entirely.
class FaultyIo final : public platform::IoContext {
public:
    std::string launch;
    std::vector<Fault> faults;
    std::vector<std::string> events;  // "probe", "sleep" runs, "xattr ...", "open ...", "exchange"
    // Returns an errno value: 0 means the process is there and ESRCH that it is gone. The argument
    // is the number of the check, counted from 1, not a pid. By default the first check already
    // finds the application gone.
    std::function<int(int)> probe = [](int) { return ESRCH; };
    // What waitChild reports. The default stands for a clean exit, as the "exit 0" row relies on
    // without any setup. Holding an error instead makes the wait itself fail.
    Result<platform::ChildExit> xattrExit = platform::ChildExit{};
    // When set, startChild fails with this error, after the command has been recorded.
    std::optional<Error> xattrStart;
    // Opens of a path holding the first text open the second path instead.
    std::optional<std::pair<std::string, std::string>> redirectOpen;
    int probes = 0;
    int sleeps = 0;
    // Set by the first exchange that succeeds and not cleared again, so it stays true while a
    // rollback exchanges the bundles back.
    bool swapped = false;

    // The tests put the path of the helper copy here, so that the role takes itself to be running
    // from that copy and not from the test binary.
    Result<std::string> launchPath() override { return launch; }

    // Runs after the swap's exchange, as another program would run beside the update.
    std::function<void()> afterExchange;

    // The rule is matched against the first path. The event is recorded after the real exchange
    // succeeded, so a failed exchange leaves no "exchange" in the list.
    Result<void> exchange(int a, std::string_view pa, int b, std::string_view pb) override {
        if (auto e = fault("exchange", pa))
            return base::fail(*e);
        // A real failure returns here, before swapped is set, so rules marked afterSwap stay
        // asleep unless the bundles really changed places.
        TRY(IoContext::exchange(a, pa, b, pb));
        swapped = true;
        events.push_back("exchange");
        // The hook is taken out of the member before it is called, so it runs once: the exchange
        // that later rolls the swap back does not take the lock a second time.
        if (afterExchange)
            std::exchange(afterExchange, nullptr)();
        return base::ok();
    }
    // Matched against the destination. A rule with ".previous" therefore hits the step that sets
    // the old bundle aside, not a move from that name back to another one.
    Result<void> renameNoReplace(int a, std::string_view pa, int b, std::string_view pb) override {
        if (auto e = fault("renameNoReplace", pb))
            return base::fail(*e);
        return IoContext::renameNoReplace(a, pa, b, pb);
    }
    // Matched against the destination as well. A file written under a temporary name and then
    // renamed can thus be stopped at the moment it would take its final name, as the
    // ".result.json" rules do.
    Result<void> rename(int a, std::string_view pa, int b, std::string_view pb) override {
        if (auto e = fault("rename", pb))
            return base::fail(*e);
        return IoContext::rename(a, pa, b, pb);
    }
    Result<void> makeDir(int dir, std::string_view path, std::uint32_t mode) override {
        if (auto e = fault("makeDir", path))
            return base::fail(*e);
        return IoContext::makeDir(dir, path, mode);
    }
    // Faults are looked at before the redirection, so a rule for the same path wins over
    // redirectOpen.
    Result<platform::UniqueFd> openRead(int dir, std::string_view path, platform::Follow follow) override {
        if (auto e = fault("openRead", path))
            return base::fail(*e);
        // The caller gets a valid descriptor for a different file. With /dev/null as the target
        // the open succeeds, and the role can notice that it is no regular file only by checking
        // what it opened.
        if (redirectOpen && path.find(redirectOpen->first) != std::string_view::npos)
            return IoContext::openRead(AT_FDCWD, redirectOpen->second, platform::Follow::Yes);
        return IoContext::openRead(dir, path, follow);
    }
    Result<platform::UniqueFd> createFile(int dir, std::string_view path, std::uint32_t mode,
                                          platform::CreateMode createMode) override {
        if (auto e = fault("createFile", path))
            return base::fail(*e);
        return IoContext::createFile(dir, path, mode, createMode);
    }
    // Nothing is started. The command is recorded before a failure is reported, so a start that
    // fails still shows in events. The returned pid is made up, and waitChild ignores it.
    Result<pid_t> startChild(const platform::ChildCommand& command) override {
        events.push_back(describe(command));
        if (xattrStart)
            return base::fail(*xattrStart);
        return 4242;
    }
    Result<platform::ChildExit> waitChild(pid_t) override { return xattrExit; }
    // Launching the application comes through here. The event is pushed before the fault check, so
    // a launch that fails is counted too; the expected numbers of opens in the first test rest on
    // this.
    Result<void> startDetachedChild(const platform::ChildCommand& command) override {
        events.push_back(describe(command));
        if (auto e = fault("open", command.program))
            return base::fail(*e);
        return base::ok();
    }
    // The pid has no influence on the answer: it is multiplied by zero, and the probe function
    // sees just the running number of the check.
    int probeProcess(pid_t pid) override {
        events.push_back("probe");
        return probe(++probes + 0 * pid);
    }
    // Moves the fake clock forward instead of pausing, so waits of a minute or more end
    // immediately in real time.
    void sleepNanoseconds(std::uint64_t nanoseconds) override {
        ++sleeps;
        slept += nanoseconds;
    }
    // Time passes only by the sleeps, so that a wait for a lock ends at once at its bound.
    std::uint64_t monotonicNanoseconds() override { return slept; }
    // The fake clock in nanoseconds, starting at 0. Since sleeping is what moves it, it also tells
    // a test how long the role would have waited altogether.
    std::uint64_t slept = 0;

private:
    // Joins the program and its arguments with single spaces. The tests compare whole strings, for
    // example "xattr -r -d com.apple.quarantine <stage>/Example.app", so the order and number of
    // arguments are checked as well.
    static std::string describe(const platform::ChildCommand& command) {
        std::string out = command.program;
        for (const std::string& argument : command.arguments)
            out += " " + argument;
        return out;
    }
    // Walks the rules in order, and the first one that is due decides the error. Rules carry their
    // own counters: with skip 1 and times 1, the first matching call passes and lowers skip to 0,
    // the second fails and lowers times to 0, and the third passes again.
    std::optional<Error> fault(std::string_view op, std::string_view path) {
        for (Fault& f : faults) {
            if (f.op != op || path.find(f.pathContains) == std::string_view::npos || (f.afterSwap && !swapped))
                continue;
            // A skipped call uses up one skip but goes on to the later rules, so another rule for
            // the same operation may still fail it.
            if (f.skip > 0) {
                --f.skip;
                continue;
            }
            // A used-up rule is passed over and not removed. A negative times is not 0 and is not
            // counted down below, so such a rule keeps failing its calls.
            if (f.times == 0)
                continue;
            if (f.times > 0)
                --f.times;
            return f.error;
        }
        return std::nullopt;
    }
};

// Runs the role in process as the helper copy; standard error is captured.
struct InProcessRun {
    Result<void> result;
    std::string err;
};

// Standard error is replaced at descriptor level for the length of the call, and the process
// context is put back afterwards, so that code running after this test does not go through an io
// object that no longer exists. The plan must already be on disk, since nothing here writes it.
InProcessRun applyInProcess(UpdateSandbox& s, FaultyIo& io) {
    platform::EnvironmentMap environment;
    environment.set("HOME", s.home);
    environment.set("PATH", std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin");
    environment.set("MACOS_SYSTEM_ROOT", s.sysroot);
    io.launch = s.helper;
    extractor::setProcessContext(io, environment);

    // Lies in the sandbox's own folder and not in the channel root, whose entries one of the tests
    // counts.
    std::string errPath = s.dir / "stderr";
    // Keeps a second descriptor for the real standard error. Without it there would be nothing to
    // restore once descriptor 2 points to the file, and later test output would be lost.
    int saved = ::dup(2);
    int file = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, 2);
    ::close(file);
    // The text is left empty for now; it is read from the file once the run is over and descriptor
    // 2 has been restored.
    InProcessRun run{extractor::runApplyUpdateManager(s.planPath), {}};
    ::dup2(saved, 2);
    ::close(saved);
    extractor::setProcessContext(platform::IoContext::process(), environment);
    run.err = readFile(errPath);
    return run;
}

// What recovery does with the application after a failure. AfterWait means the failure came before
// the application was known to have ended, so recovery checks the process and then opens the
// bundle. AtOnce means the transaction had already waited, so no second check is made.
enum class Relaunch { None, AfterWait, AtOnce };

// One failure and all that it must leave behind. The bundle and previous fields hold the words
// that bundleAt returns, so "absent" is an expectation too, not a missing value.
struct StepRow {
    const char* name;
    int schema;
    std::function<void(UpdateSandbox&, FaultyIo&)> setup;
    // The name of the returned error, which must also appear as the message of the result
    // document.
    std::string error;
    std::string phase;
    std::string bundle;    // what the bundle path holds afterwards
    std::string previous;  // what "<bundle>.previous" holds
    bool stageKept;
    // The payload is the retained tar for schema 1 and the recipe file for schema 2. In these rows
    // a failure while extracting or validating the payload removes it, whereas schema 1 keeps a
    // tar that was merely not applied, as when the application does not exit.
    bool payloadKept;
    Relaunch relaunch;
    // A line that standard error must contain. Left empty, it is not checked.
    std::string errLine = {};
};

// Has to match what FaultyIo::describe makes of the launch command, including the sandbox's system
// root in front of the program.
std::string openEvent(const UpdateSandbox& s) { return s.sysroot + "/usr/bin/open " + s.bundle; }

// Packs the payload again from the build folder, so a change there reaches the role. The names go
// to the shell unquoted, so "Example.app Other.app" becomes two archive members. A failed
// assertion here leaves this helper but does not stop the calling test.
void retar(UpdateSandbox& s, const std::string& folders) {
    ASSERT_EQ(testing_support::runShell("tar -C '" + s.dir.path() + "/build' --format=ustar -cf '" + s.payload + "' " +
                                        folders),
              0);
}

TEST(ApplyUpdateSteps, EachFailureLeavesItsFilesAndRelaunchesByTheRules) {
    using S = UpdateSandbox;
    // The rows follow the phases of the transaction from validating to launching. Later phases
    // have a second row in which undoing the step fails as well.
    const StepRow rows[] = {
        {"update stage cannot be created", 1,
         [](S&, FaultyIo& io) { io.faults.push_back({"makeDir", ".update-"}); }, "AccessDenied", "validating", "old",
         "absent", false, true, Relaunch::AfterWait},
        {"retained tar cannot be opened", 1,
         [](S&, FaultyIo& io) { io.faults.push_back({"openRead", "b2.tar", Error::InputOutput}); }, "InputOutput",
         "extracting", "old", "absent", false, false, Relaunch::AfterWait},
        {"retained tar is not a regular file once opened", 1,
         [](S&, FaultyIo& io) { io.redirectOpen = {{"b2.tar", "/dev/null"}}; }, "Streaming", "extracting", "old",
         "absent", false, false, Relaunch::AfterWait},
        {"archive with two bundles", 1,
         [](S& s, FaultyIo&) {
             testing_support::makeDirs(s.dir / "build/Other.app");
             retar(s, "Example.app Other.app");
         },
         "InvalidUpdateArchive", "extracting", "old", "absent", false, false, Relaunch::AfterWait},
        {"archive with a hidden file beside the bundle", 1,
         [](S& s, FaultyIo&) {
             // The archive must hold the bundle and nothing else at its top level; a name with a
             // leading dot is not overlooked.
             testing_support::writeFile(s.dir / "build/.hidden", "x");
             retar(s, "Example.app .hidden");
         },
         "InvalidUpdateArchive", "extracting", "old", "absent", false, false, Relaunch::AfterWait},
        {"recipe digest differs", 2, [](S& s, FaultyIo&) { testing_support::writeFile(s.payload, readFile(s.payload) + " "); },
         "UpdateRecipeHashMismatch", "extracting", "old", "absent", false, false, Relaunch::AfterWait},
        {"prepared tree differs from its recipe", 2,
         [](S& s, FaultyIo&) {
             testing_support::writeFile(s.stage + "/Example.app/Contents/Info.plist", "<plist>9.9.9</plist>\n");
         },
         "FileHashMismatch", "extracting", "old", "absent", false, false, Relaunch::AfterWait},
        {"staged bundle of another build", 1,
         [](S& s, FaultyIo&) {
             // The version stays the one in the plan and the hash alone differs, "b3" against
             // "b2", so the identity check must compare the hash as well.
             testing_support::makeUpdateBundle(s.dir / "build/Example.app", s, s.newVersion, "b3");
             retar(s, "Example.app");
         },
         "InvalidUpdateIdentity", "validating_payload", "old", "absent", false, false, Relaunch::AfterWait},
        {"staged bundle without its uninstall manager", 1,
         [](S& s, FaultyIo&) {
             ::unlink((s.dir / "build/Example.app/Contents/Resources/uninstall").c_str());
             // The tar was made earlier from this same folder. Without packing it again, the
             // archive would still hold the uninstall manager and the update would go through.
             retar(s, "Example.app");
         },
         "InvalidUpdatePath", "validating_payload", "old", "absent", false, false, Relaunch::AfterWait},
        {"application does not exit", 1, [](S&, FaultyIo& io) { io.probe = [](int) { return 0; }; },
         "ParentProcessWaitTimedOut", "waiting_for_parent", "old", "absent", false, true, Relaunch::None},
        {"application does not exit, prepared stage", 2, [](S&, FaultyIo& io) { io.probe = [](int) { return 0; }; },
         "ParentProcessWaitTimedOut", "waiting_for_parent", "old", "absent", false, false, Relaunch::None},
        {"process check fails oddly", 1, [](S&, FaultyIo& io) { io.probe = [](int) { return EINVAL; }; },
         "Unexpected", "waiting_for_parent", "old", "absent", false, true, Relaunch::None},
        {"parent pid negative as a process id", 1,
         [](S& s, FaultyIo&) {
             // 2147483648 is 2^31: it fits an unsigned 32-bit field but turns negative as a 32-bit
             // pid_t, and a negative pid passed to kill addresses a process group instead of one
             // process.
             s.set("parent_pid", "2147483648");
             // set() changes the list in memory, while the role reads the plan file, so the change
             // counts only once it is written.
             s.writePlan();
         },
         "InvalidParentProcess", "waiting_for_parent", "old", "absent", false, true, Relaunch::None},
        {"exchange fails", 1, [](S&, FaultyIo& io) { io.faults.push_back({"exchange", ""}); }, "AccessDenied",
         "swapping", "old", "absent", false, true, Relaunch::AtOnce},
        {"old bundle cannot be set aside", 1,
         [](S&, FaultyIo& io) { io.faults.push_back({"renameNoReplace", ".previous"}); }, "AccessDenied", "swapping",
         "old", "absent", false, true, Relaunch::AtOnce},
        {"swap rollback fails", 1,
         [](S&, FaultyIo& io) {
             // Setting the old bundle aside fails however often it is tried, which forces a
             // rollback of the swap.
             io.faults.push_back({"renameNoReplace", ".previous", Error::AccessDenied, 0, -1});
             // The first exchange is the swap and passes; the second is the rollback and fails.
             // The new bundle therefore stays at the bundle path and the old one in the stage,
             // which must then be kept because it holds the sole copy of the old build.
             io.faults.push_back({"exchange", "", Error::InputOutput, 1});
         },
         "UpdateRollbackFailed", "swapping", "new", "absent", true, true, Relaunch::None,
         "ERROR: Update rollback failed after swap error: error.InputOutput"},
        {"integration fails", 1,
         [](S&, FaultyIo& io) { io.faults.push_back({"createFile", "", Error::NoSpaceLeft, 0, 1, true}); },
         "NoSpaceLeft", "integrating", "old", "absent", false, true, Relaunch::AtOnce},
        {"integration rollback fails", 1,
         [](S&, FaultyIo& io) {
             // Without the last field the rule would already hit the first file extracted from the
             // tar, and the failure would be reported in the extracting phase.
             io.faults.push_back({"createFile", "", Error::NoSpaceLeft, 0, 1, true});
             // Here the old bundle had already been set aside when the rollback failed, so it is
             // expected under ".previous" and not in the stage.
             io.faults.push_back({"exchange", "", Error::InputOutput, 1});
         },
         "UpdateRollbackFailed", "integrating", "new", "old", false, true, Relaunch::None,
         "ERROR: Update rollback failed after integration error: error.InputOutput"},
        {"launch fails", 1, [](S&, FaultyIo& io) { io.faults.push_back({"open", "", Error::FileNotFound}); },
         "FileNotFound", "launching", "old", "absent", false, true, Relaunch::AtOnce},
        {"launch rollback fails", 1,
         [](S&, FaultyIo& io) {
             // Fails one launch. In the row before this one the rollback succeeds, so a second
             // launch, that of the old bundle, goes through.
             io.faults.push_back({"open", "", Error::FileNotFound});
             io.faults.push_back({"exchange", "", Error::InputOutput, 1});
         },
         "UpdateRollbackFailed", "launching", "new", "old", false, true, Relaunch::None,
         "ERROR: Update rollback failed after launch error: error.InputOutput"},
    };
    for (const StepRow& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema);
        FaultyIo io;
        row.setup(s, io);
        // Read after the setup and before the run, so it is the state that a failure ahead of
        // integration has to leave untouched.
        std::string manifestBefore = readFile(s.root + "/.ferrowick-uninstall.json");
        std::string record = s.selfExtraction + "/.ferrowick-prepared-update.json";

        InProcessRun run = applyInProcess(s, io);
        // The error is read next, which needs a failed result. A run that succeeds by mistake ends
        // the whole test here, and the remaining rows are not tried.
        ASSERT_FALSE(run.result);
        EXPECT_EQ(base::name(run.result.error()), row.error) << run.err;
        EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, row.phase, row.error));
        EXPECT_EQ(s.bundleAt(s.bundle), row.bundle);
        EXPECT_EQ(s.bundleAt(s.bundle + ".previous"), row.previous);
        // A kept stage must hold the complete old bundle, because the exchange put it there; a
        // folder that merely still exists is not enough.
        if (row.stageKept) {
            EXPECT_EQ(s.bundleAt(s.stage + "/Example.app"), "old");
        } else {
            EXPECT_FALSE(exists(s.stage));
        }
        EXPECT_EQ(exists(s.payload), row.payloadKept);
        if (row.schema == 2) {
            // A prepared stage never outlives its record, nor the record its stage.
            EXPECT_EQ(exists(record), exists(s.stage));
        }
        // The helper copy and the plan are gone after all of these failures, including those whose
        // rollback failed.
        EXPECT_FALSE(exists(s.helper));
        EXPECT_FALSE(exists(s.planPath));
        // From integration on the manifest may have been written and then restored, so those
        // phases are judged by its fields below and not byte by byte.
        if (row.bundle == "old" && row.phase != "integrating" && row.phase != "launching") {
            EXPECT_EQ(readFile(s.root + "/.ferrowick-uninstall.json"), manifestBefore);
        }
        if (row.bundle == "old") {
            EXPECT_EQ(s.manifestField("version"), s.oldVersion);
            EXPECT_EQ(s.manifestField("name"), s.displayName);
        }
        if (!row.errLine.empty()) {
            EXPECT_NE(run.err.find(row.errLine + "\n"), std::string::npos) << run.err;
        }

        std::vector<std::string>& ev = io.events;
        // Counts attempts, not successes, because FaultyIo records a launch before it decides
        // whether to fail it.
        auto opens = std::count(ev.begin(), ev.end(), openEvent(s));
        bool launchFailed = row.phase == "launching";
        switch (row.relaunch) {
        case Relaunch::None:
            // When the rollback of a failed launch fails too, the one open is the transaction's
            // own attempt. Nothing is relaunched, since the bundle path still holds the new build.
            EXPECT_EQ(opens, launchFailed ? 1 : 0);
            break;
        case Relaunch::AfterWait:
            ASSERT_EQ(opens, 1);
            // Guards the index below: with fewer than two events, size() - 2 would wrap around to
            // a huge unsigned number.
            ASSERT_GE(ev.size(), 2u);
            EXPECT_EQ(ev[ev.size() - 2], "probe");
            EXPECT_EQ(ev.back(), openEvent(s));
            break;
        // A failed launch gives two opens: the attempt on the new bundle and then the relaunch of
        // the old one.
        case Relaunch::AtOnce:
            // The only process check was the transaction's own wait.
            ASSERT_EQ(opens, launchFailed ? 2 : 1);
            EXPECT_EQ(io.probes, 1);
            EXPECT_EQ(ev.back(), openEvent(s));
            break;
        }
        // Each check that still finds the application running is followed by a sleep, the last one
        // included, so both counters end at the same limit.
        if (row.error == "ParentProcessWaitTimedOut") {
            EXPECT_EQ(io.probes, 1200);
            EXPECT_EQ(io.sleeps, 1200);
        }
    }
}

}  // namespace

namespace {

// Removing the quarantine attribute is a best effort: whether xattr fails to start, cannot be
// waited for, is killed or returns an error, the update must still succeed and say so on standard
// error.
TEST(ApplyUpdateSteps, QuarantineOutcomesAreReportedAndNeverFatal) {
    struct Row {
        const char* name;
        std::function<void(FaultyIo&)> setup;
        std::string line;
    };
    const Row rows[] = {
        {"exit 0", [](FaultyIo&) {}, "Successfully removed quarantine attributes"},
        {"exit 1", [](FaultyIo& io) { io.xattrExit = platform::ChildExit{platform::ChildExit::Kind::Exited, 1}; },
         "Warning: xattr returned exit code 1 (quarantine might not have been set)"},
        {"signal",
         [](FaultyIo& io) { io.xattrExit = platform::ChildExit{platform::ChildExit::Kind::Signaled, SIGKILL}; },
         "Warning: xattr process terminated unexpectedly"},
        {"cannot start", [](FaultyIo& io) { io.xattrStart = Error::FileNotFound; },
         "Warning: Failed to run xattr to remove quarantine: error.FileNotFound"},
        {"cannot wait", [](FaultyIo& io) { io.xattrExit = base::fail(Error::Unexpected); },
         "Warning: Failed to wait for xattr: error.Unexpected"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(1);
        FaultyIo io;
        row.setup(io);
        InProcessRun run = applyInProcess(s, io);
        ASSERT_TRUE(run.result) << run.err;
        // The line break is part of the text searched for, so a message with something more after
        // it does not count as a match.
        EXPECT_NE(run.err.find(row.line + "\n"), std::string::npos) << run.err;
        EXPECT_EQ(s.bundleAt(s.bundle), "new");
        // The first event shows that xattr works on the staged bundle, before the application is
        // waited for and before the swap. It is present even in the row where xattr cannot start.
        EXPECT_EQ(io.events.front(), "xattr -r -d com.apple.quarantine " + s.stage + "/Example.app");
    }
}

TEST(ApplyUpdateSteps, AnApplicationOfAnotherUserIsWaitedForUntilItExits) {
    UpdateSandbox s(2);
    FaultyIo io;
    // EPERM says that the process exists but may not be signalled, so it counts as still running.
    // Checks 1 to 3 return EPERM and check 4 returns ESRCH, which gives four checks with three
    // sleeps between them.
    io.probe = [](int n) { return n < 4 ? EPERM : ESRCH; };
    InProcessRun run = applyInProcess(s, io);
    ASSERT_TRUE(run.result) << run.err;
    EXPECT_EQ(io.probes, 4);
    EXPECT_EQ(io.sleeps, 3);
    EXPECT_EQ(s.bundleAt(s.bundle), "new");
}

TEST(ApplyUpdateSteps, AnInterruptedSwapIsUndoneBeforeValidation) {
    UpdateSandbox s(1);
    // An earlier run set the old bundle aside and stopped; a stage of this transaction is left too.
    ASSERT_EQ(::rename(s.bundle.c_str(), (s.bundle + ".previous").c_str()), 0);
    // The leftover file shows that a stage from the earlier run is cleared and neither mixed with
    // the new extraction nor taken for a reason to fail.
    testing_support::writeFile(s.stage + "/leftover", "x");
    FaultyIo io;
    InProcessRun run = applyInProcess(s, io);
    ASSERT_TRUE(run.result) << run.err;
    EXPECT_EQ(s.bundleAt(s.bundle), "new");
    EXPECT_FALSE(exists(s.bundle + ".previous"));
    EXPECT_FALSE(exists(s.stage));
}

TEST(ApplyUpdateSteps, AResultThatCannotBeWrittenTwiceEndsTheRoleAfterTheUpdate) {
    UpdateSandbox s(1);
    FaultyIo io;
    // Renaming is what gives the result its final name. With times -1 both the first publication
    // and the retry after cleanup fail, while the rest of the update runs normally.
    io.faults.push_back({"rename", ".result.json", Error::ReadOnlyFileSystem, 0, -1});
    InProcessRun run = applyInProcess(s, io);
    ASSERT_FALSE(run.result);
    // The role reports the failed publication although the new build is installed and launched;
    // the checks below show that the cleanup was finished as well.
    EXPECT_EQ(run.result.error(), Error::ReadOnlyFileSystem);
    EXPECT_NE(run.err.find("Warning: Will retry update result publication after cleanup: error.ReadOnlyFileSystem\n"),
              std::string::npos);
    EXPECT_EQ(s.bundleAt(s.bundle), "new");
    EXPECT_FALSE(exists(s.bundle + ".previous"));
    EXPECT_FALSE(exists(s.helper));
    EXPECT_FALSE(exists(s.planPath));
    EXPECT_FALSE(exists(s.resultPath));
    EXPECT_EQ(io.events.back(), openEvent(s));
    // No temporary result file is left behind: the manager, the manifest, "self-extraction" and
    // the lock file the integration was written under.
    EXPECT_EQ(testing_support::runShell("test $(ls -A '" + s.root + "' | wc -l) -eq 4"), 0);
    EXPECT_TRUE(exists(s.root + "/.ferrowick-prepare.lock"));
}

// Update application waits for the channel root's lock before it changes anything, and writes the
// integration under it, as every writer of the manifest does. Held elsewhere past the wait at the
// start, the run is busy and changes nothing; taken by another program after the exchange and held
// past the integration's wait, the integration fails without writing and the old bundle goes back.
TEST(ApplyUpdateSteps, UpdateApplicationWaitsForTheChannelRootsLock) {
    const std::string lockPath = "/.ferrowick-prepare.lock";
    for (bool atStart : {true, false}) {
        SCOPED_TRACE(atStart ? "held from the start" : "taken after the exchange");
        UpdateSandbox s(2);
        std::string manifestBefore = readFile(s.root + "/.ferrowick-uninstall.json");
        // Declared after the sandbox and outside the lambda: the lock is held through the whole
        // run and released before the sandbox itself is destroyed.
        platform::UniqueFd held;
        auto hold = [&] {
            // An flock lock belongs to the open file description, so a separate open in this same
            // process conflicts with the role's own, just as another program's would.
            held = platform::UniqueFd(::open((s.root + lockPath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
            // LOCK_NB turns a lock that is already taken into a failed assertion instead of a test
            // that hangs.
            ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
        };
        FaultyIo io;
        if (atStart)
            hold();
        else
            io.afterExchange = hold;
        InProcessRun run = applyInProcess(s, io);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(run.result.error(), Error::InstallationBusy);
        EXPECT_EQ(readFile(s.root + "/.ferrowick-uninstall.json"), manifestBefore);
        EXPECT_EQ(s.bundleAt(s.bundle), "old");
        // A run that never got the lock leaves the plan, the helper copy and the stage in place,
        // and it writes no result, so the same plan is still there to be run again.
        if (atStart) {
            EXPECT_FALSE(exists(s.resultPath));
            EXPECT_TRUE(exists(s.planPath));
            EXPECT_TRUE(exists(s.helper));
            EXPECT_EQ(s.bundleAt(s.stage + "/Example.app"), "new");
            EXPECT_TRUE(io.events.empty());
            // The bound is 60 seconds in nanoseconds. The application is gone at the first check,
            // so all of the time slept belongs to the lock, and staying below 61 seconds rules out
            // a second wait.
            EXPECT_GE(io.slept, 60'000'000'000ull);
            EXPECT_LT(io.slept, 61'000'000'000ull);
            continue;
        }
        EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, "integrating", "InstallationBusy"));
        // One wait of the integration, not a second one to write back an integration it never wrote.
        EXPECT_GE(io.slept, 60'000'000'000ull);
        // A second wait for the lock during recovery would bring the fake clock to about 120
        // seconds.
        EXPECT_LT(io.slept, 61'000'000'000ull);
        EXPECT_FALSE(run.err.contains("Could not restore previous uninstall integration")) << run.err;
        ASSERT_FALSE(io.events.empty());
        EXPECT_EQ(io.events.back(), openEvent(s));
    }
}

TEST(ApplyUpdateSteps, AFailureResultThatCannotBeWrittenStillRecovers) {
    UpdateSandbox s(1);
    FaultyIo io;
    io.faults.push_back({"rename", ".result.json", Error::ReadOnlyFileSystem, 0, -1});
    // Makes the transaction itself fail with AccessDenied, the default error, so that the failing
    // publication above meets a failure result and not a success.
    io.faults.push_back({"exchange", ""});
    InProcessRun run = applyInProcess(s, io);
    ASSERT_FALSE(run.result);
    // The cause of the failed update is returned, not the later ReadOnlyFileSystem, which appears
    // on standard error alone.
    EXPECT_EQ(run.result.error(), Error::AccessDenied);
    EXPECT_NE(run.err.find("ERROR: Could not publish update failure result: error.ReadOnlyFileSystem\n"),
              std::string::npos);
    EXPECT_EQ(io.events.back(), openEvent(s));
}

TEST(ApplyUpdateSteps, PayloadInvalidationRemovesOnlyThisBuildsState) {
    UpdateSandbox s(2);
    std::string id = std::string(32, 'a');
    // Names built from the plan's new hash "b2", with a 32-digit id where one belongs: the
    // leftovers an interrupted preparation of this build could have.
    std::vector<std::string> ours = {"b2.tar.previous", "b2.tar." + id + ".partial", ".b2." + id + ".tar.zst",
                                     ".b2." + id + ".tar.zst.partial"};
    // Near misses: another hash, an id that is not 32 lower-case hex digits, and the old build's
    // tar. The last is kept here because the update failed; after a successful one the sweep
    // removes it.
    std::vector<std::string> others = {"b3.tar.previous", "b2.tar.AAAA.partial", ".b3." + id + ".tar.zst", "b1.tar",
                                       ".ferrowick-prepared-update.json.x.partial"};
    for (const std::string& name : ours)
        testing_support::writeFile(s.selfExtraction + "/" + name, "x");
    for (const std::string& name : others)
        testing_support::writeFile(s.selfExtraction + "/" + name, "{}");
    // A matching record copy is ours; a record of another build (the .x.partial above) is not.
    testing_support::writeFile(s.selfExtraction + "/.ferrowick-prepared-update.json.previous",
                               readFile(s.selfExtraction + "/.ferrowick-prepared-update.json"));
    testing_support::writeFile(s.payload, readFile(s.payload) + " ");  // fails while extracting
    FaultyIo io;
    InProcessRun run = applyInProcess(s, io);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error(), Error::UpdateRecipeHashMismatch);
    for (const std::string& name : ours)
        EXPECT_FALSE(exists(s.selfExtraction + "/" + name)) << name;
    for (const std::string& name : others)
        EXPECT_TRUE(exists(s.selfExtraction + "/" + name)) << name;
    // Both the record and its copy name the build whose payload proved bad, so neither may go on
    // offering it.
    EXPECT_FALSE(exists(s.selfExtraction + "/.ferrowick-prepared-update.json.previous"));
    EXPECT_FALSE(exists(s.selfExtraction + "/.ferrowick-prepared-update.json"));
}

TEST(ApplyUpdateSteps, TheSuccessSweepLeavesFoldersAndReportsThem) {
    UpdateSandbox s(2);
    // A folder whose name looks like the retained tar of an old build. The sweep removes files
    // only, so it has to stay and be reported.
    testing_support::makeDirs(s.selfExtraction + "/b0.tar");
    // For schema 2 the payload to keep is the recipe file, so even a tar with the new build's own
    // hash is swept.
    testing_support::writeFile(s.selfExtraction + "/b2.tar", "retained");
    FaultyIo io;
    InProcessRun run = applyInProcess(s, io);
    ASSERT_TRUE(run.result) << run.err;
    EXPECT_NE(run.err.find("Warning: Refusing to remove non-file update state: b0.tar\n"), std::string::npos);
    EXPECT_TRUE(exists(s.selfExtraction + "/b0.tar"));
    EXPECT_FALSE(exists(s.selfExtraction + "/b2.tar"));
    EXPECT_TRUE(exists(s.payload));
}

}  // namespace

namespace {

// What a run killed after its exchange leaves, one step further each.
enum class Left : std::uint8_t {
    OldInStage,         // killed before setting the old bundle aside
    OldSetAside,        // ... before integrating
    Launched,           // ... after launching and removing the stage, before the result
    ResultWritten,      // ... while sweeping: the record is gone, the old bundle partly removed
    OldBundleRemoved,   // ... before deleting the helper copy
};

// The content stays reachable under the old path and just the kind of entry there changes, so a
// refusal comes from the link and not from missing data.
void replaceWithLinkTo(const std::string& path, const std::string& movedTo) {
    ASSERT_EQ(::rename(path.c_str(), movedTo.c_str()), 0);
    ASSERT_EQ(::symlink(movedTo.c_str(), path.c_str()), 0);
}

// Replays by hand what the transaction does and returns at the chosen point, so a later value of
// Left includes the steps of the earlier ones. The role itself is not run here.
void leaveCommittedSwap(UpdateSandbox& s, Left left) {
    // Uses the real process context, so these steps neither appear in the events of the later run
    // nor use up its faults.
    auto& io = platform::IoContext::process();
    // A schema 1 stage exists only once the tar is extracted, whereas the sandbox already comes
    // with a prepared stage for schema 2.
    if (s.schema == 1) {
        testing_support::makeDirs(s.stage);
        ASSERT_EQ(testing_support::runShell("tar -C '" + s.stage + "' -xf '" + s.payload + "'"), 0);
    }
    ASSERT_TRUE(io.exchange(AT_FDCWD, s.stage + "/Example.app", AT_FDCWD, s.bundle));
    if (left == Left::OldInStage)
        return;
    ASSERT_EQ(::rename((s.stage + "/Example.app").c_str(), (s.bundle + ".previous").c_str()), 0);
    if (left == Left::OldSetAside)
        return;
    extractor::MacosInstallIdentity identity{s.identifier, s.displayName, s.channel, s.newHash, s.channel};
    ASSERT_TRUE(extractor::installMacosUninstallManagerAtRoot(io, s.root, s.bundle, s.bundle, identity));
    // rmdir succeeds on an empty folder alone, so this also asserts that nothing but the bundle
    // was in the stage.
    ASSERT_EQ(::rmdir(s.stage.c_str()), 0);
    if (left == Left::Launched)
        return;
    testing_support::writeFile(s.resultPath, s.expectedResult(true, "complete", "Update applied successfully."));
    ::unlink((s.selfExtraction + "/.ferrowick-prepared-update.json").c_str());
    std::string previous = s.bundle + ".previous";
    // ResultWritten deletes just the Contents folder and leaves a bundle folder that is neither
    // complete nor absent; OldBundleRemoved deletes the whole of it.
    ASSERT_EQ(testing_support::runShell("rm -r '" + previous + (left == Left::ResultWritten ? "/Contents'" : "'")), 0);
}

// A rerun of the same plan finishes the committed update: the old bundle is set aside and removed,
// the integration names the new build, the result says success, and the new build is launched
// only when the killed run had not launched it. Nothing before the swap is done again.
TEST(ApplyUpdateSteps, ARerunFinishesAnUpdateKilledAfterItsExchange) {
    struct Row {
        const char* name;
        int schema;
        Left left;
        // True for the states that end before the launch step; a second launch after it would open
        // the application twice.
        bool launches;
    };
    const Row rows[] = {
        {"old bundle in the update stage", 1, Left::OldInStage, true},
        {"old bundle in the prepared stage", 2, Left::OldInStage, true},
        {"old bundle set aside, prepared stage empty", 2, Left::OldSetAside, true},
        {"launched, stage removed", 1, Left::Launched, false},
        {"launched, prepared stage removed", 2, Left::Launched, false},
        {"result written, old bundle partly removed", 2, Left::ResultWritten, false},
        {"result written, old bundle removed", 1, Left::OldBundleRemoved, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema);
        // The old build's tar, put there to prove that a rerun does the success sweep too.
        testing_support::writeFile(s.selfExtraction + "/b1.tar", "stale");
        leaveCommittedSwap(s, row.left);
        FaultyIo io;
        InProcessRun run = applyInProcess(s, io);
        ASSERT_TRUE(run.result) << base::name(run.result.error()) << "\n" << run.err;
        EXPECT_EQ(s.bundleAt(s.bundle), "new");
        EXPECT_FALSE(exists(s.bundle + ".previous"));
        EXPECT_FALSE(exists(s.stage));
        EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
        EXPECT_EQ(s.manifestField("version"), s.newVersion);
        EXPECT_EQ(readFile(s.root + "/uninstall"), "manager 2.0.0\n");
        EXPECT_FALSE(exists(s.helper));
        EXPECT_FALSE(exists(s.planPath));
        // The success sweep ran: only the new build's payload is left.
        EXPECT_EQ(testing_support::runShell("test \"$(ls -A '" + s.selfExtraction + "')\" = '" +
                                            s.payload.substr(s.selfExtraction.size() + 1) + "'"),
                  0);
        // The whole event list is compared, so for a state that was already launched it must be
        // empty.
        std::vector<std::string> expected;
        if (row.launches)
            expected = {openEvent(s)};
        EXPECT_EQ(io.events, expected);  // no xattr, no wait for the application
    }
}

// A stage holding a bundle of the plan's own build beside an installed bundle of that build (a
// reinstall) is no committed swap: the whole transaction runs.
TEST(ApplyUpdateSteps, ABundleOfThePlansBuildInTheStageIsNotMistakenForTheOldOne) {
    UpdateSandbox s(2);
    // Replaces the installed old bundle with one of the new build, so bundle path and stage hold
    // the same identity and the identity alone cannot show whether a swap took place.
    ASSERT_EQ(testing_support::runShell("rm -r '" + s.bundle + "'"), 0);
    testing_support::makeUpdateBundle(s.bundle, s, s.newVersion, s.newHash);
    FaultyIo io;
    InProcessRun run = applyInProcess(s, io);
    ASSERT_TRUE(run.result) << base::name(run.result.error()) << "\n" << run.err;
    // The complete order of a normal transaction: quarantine removal, the wait for the
    // application, the swap, the launch. Finishing a committed swap would show no exchange.
    std::vector<std::string> expected = {"xattr -r -d com.apple.quarantine " + s.stage + "/Example.app", "probe",
                                         "exchange", openEvent(s)};
    EXPECT_EQ(io.events, expected);
    EXPECT_EQ(s.bundleAt(s.bundle), "new");
    EXPECT_FALSE(exists(s.stage));
}

// The committed state relaxes only what the swap consumed: every other check still refuses the
// plan, and then the old build set aside goes back to the bundle path before the failure is
// reported; a failure while finishing rolls back as the transaction does.
TEST(ApplyUpdateSteps, FinishingACommittedSwapKeepsEveryOtherCheck) {
    using S = UpdateSandbox;
    struct Row {
        const char* name;
        int schema;
        Left left;
        std::function<void(S&, FaultyIo&)> change;
        std::string error;
        std::string phase;
        std::string bundle;
        std::string previous;
    };
    const Row rows[] = {
        {"payload reached through a link", 1, Left::OldSetAside,
         [](S& s, FaultyIo&) { replaceWithLinkTo(s.payload, s.dir / "elsewhere.tar"); }, "InvalidUpdatePath",
         "validating", "old", "absent"},
        {"new bundle without its uninstall manager", 2, Left::OldSetAside,
         [](S& s, FaultyIo&) { ::unlink((s.bundle + "/Contents/Resources/uninstall").c_str()); }, "InvalidUpdatePath",
         "validating", "old", "absent"},
        // Not followed: the old bundle behind the link is not taken for a copy in the stage.
        {"prepared stage reached through a link", 2, Left::OldInStage,
         [](S& s, FaultyIo&) { replaceWithLinkTo(s.stage, s.dir / "stage"); }, "InvalidUpdatePath", "validating",
         "new", "absent"},
        {"plan of another version", 2, Left::OldSetAside,
         [](S& s, FaultyIo&) {
             // The bundle that was swapped in says 2.0.0 and the plan now says 2.0.1, so it is not
             // the build the plan describes and the committed swap is not accepted.
             s.newVersion = "2.0.1";
             s.set("version", testing_support::jsonQuote(s.newVersion));
             s.writePlan();
         },
         "InvalidUpdateIdentity", "validating", "old", "absent"},
        // A retained tar's committed swap is proved by extracting the tar again; without that
        // proof the old bundle goes back.
        {"retained tar unreadable while finishing", 1, Left::OldSetAside,
         [](S&, FaultyIo& io) { io.faults.push_back({"openRead", "b2.tar", Error::InputOutput}); }, "InputOutput",
         "extracting", "old", "absent"},
        {"integration fails while finishing", 1, Left::OldInStage,
         // The integration's atomic writes, not the files of the retained tar extracted before it.
         [](S&, FaultyIo& io) { io.faults.push_back({"createFile", ".ferrowick-write-", Error::NoSpaceLeft}); },
         "NoSpaceLeft", "integrating", "old", "absent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema);
        leaveCommittedSwap(s, row.left);
        // Taken after the killed run's state is made, so it is the manifest as the rerun finds it.
        std::string manifestBefore = readFile(s.root + "/.ferrowick-uninstall.json");
        FaultyIo io;
        // Applied last, because several changes need what the swap has put in place, such as the
        // new bundle at the bundle path.
        row.change(s, io);
        InProcessRun run = applyInProcess(s, io);
        ASSERT_FALSE(run.result);
        EXPECT_EQ(base::name(run.result.error()), row.error) << run.err;
        EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, row.phase, row.error));
        EXPECT_EQ(s.bundleAt(s.bundle), row.bundle);
        EXPECT_EQ(s.bundleAt(s.bundle + ".previous"), row.previous);
        if (row.phase == "validating") {
            EXPECT_EQ(readFile(s.root + "/.ferrowick-uninstall.json"), manifestBefore);
            // Only behind a link the old bundle stays where the killed run left it.
            if (row.left == Left::OldInStage) {
                EXPECT_EQ(s.bundleAt(s.stage + "/Example.app"), "old");
            }
        } else {
            // In these later phases the old build is back, so the manifest must name its version
            // again, and launching it is the last thing the run does.
            EXPECT_EQ(s.manifestField("version"), s.oldVersion);
            EXPECT_EQ(io.events.back(), openEvent(s));
        }
    }
}

}  // namespace
