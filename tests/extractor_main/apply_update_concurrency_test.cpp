// Update application beside other programs working on the same installation, with the real
// programs as child processes: two helper runs of one plan started at the same instant, and an
// uninstall (the real extractor as the channel root's manager) before or during a run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include "extractor_main/apply_update_fixture.h"
#include "extractor_main/install_fixture.h"
#include "extractor_main/run_program.h"

extern char** environ;

namespace {

using testing_support::exists;
using testing_support::drain;
using testing_support::goneProcess;
using testing_support::pointers;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::UpdateSandbox;

const std::string kSuccess = "Update applied successfully.";

std::string xattrCall(const UpdateSandbox& s) {
    return R"({"args":["-r","-d","com.apple.quarantine",)" + testing_support::jsonQuote(s.stage + "/Example.app") +
           "]}";
}

std::string openCall(const UpdateSandbox& s) {
    return R"({"args":[)" + testing_support::jsonQuote(s.bundle) + R"(],"launched":null})";
}

// The update is applied and cleaned up: the new build whole at the bundle path, nothing set aside
// or staged, the success result, the new build's integration, no plan and no helper copy.
void expectApplied(const UpdateSandbox& s) {
    EXPECT_EQ(s.bundleAt(s.bundle), "new");
    EXPECT_FALSE(exists(s.bundle + ".previous"));
    EXPECT_FALSE(exists(s.stage));
    EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", kSuccess));
    EXPECT_EQ(s.manifestField("version"), s.newVersion);
    EXPECT_EQ(readFile(s.root + "/uninstall"), "manager 2.0.0\n");
    EXPECT_FALSE(exists(s.planPath));
    struct ::stat st {};
    EXPECT_NE(::lstat(s.helper.c_str(), &st), 0);
}

// Runs copies of one command released at the same instant: each child is stopped by ptrace right
// after its exec, so that every program file is in place and loaded before any of them runs, and
// all are then let go one system call after another.
std::vector<ProgramRun> runTogether(int copies, std::vector<std::string> argv, std::vector<std::string> envp) {
    std::vector<ProgramRun> runs(static_cast<std::size_t>(copies));
    std::vector<pid_t> pids;
    std::vector<int> fds;
    std::vector<std::string*> sinks;
    auto argvPointers = pointers(argv);
    auto envpPointers = pointers(envp);
    for (auto& run : runs) {
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            break;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            ::dup2(in, STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(err[1], STDERR_FILENO);
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::execve(argvPointers[0], argvPointers.data(), envpPointers.data());
            static const char message[] = "test: exec failed\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(err[1]);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            ::close(out[0]);
            ::close(err[0]);
            break;
        }
        pids.push_back(pid);
        fds.push_back(out[0]);
        fds.push_back(err[0]);
        sinks.push_back(&run.out);
        sinks.push_back(&run.err);
    }
    // A copy whose exec failed has ended already; the others are ended with it (or when not all
    // could be started).
    std::vector<int> ended(pids.size(), -1);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        ::waitpid(pids[i], &status, 0);
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != SIGTRAP) {
            ADD_FAILURE() << "a copy did not stop at its exec";
            ended[i] = status;
        }
    }
    bool allStopped = std::ranges::count(ended, -1) == copies;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (ended[i] != -1)
            continue;
        if (!allStopped)
            ::kill(pids[i], SIGKILL);
        ::ptrace(PTRACE_DETACH, pids[i], nullptr, nullptr);
    }

    drain(fds, sinks);
    for (int fd : fds)
        ::close(fd);
    for (std::size_t i = 0; i < pids.size(); ++i) {
        int status = ended[i];
        if (status == -1) {
            while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
            }
        }
        runs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        runs[i].signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    return runs;
}

// Two runs of one plan at once: one applies the update, the other finds the plan taken (or, if
// it only got going once the first had finished, the plan gone) and changes nothing. Neither a
// partial bundle nor a success reported over the old build may come of it.
TEST(ApplyUpdateConcurrency, TwoRunsOfOnePlanStartedTogetherApplyTheUpdateOnce) {
    const std::string outcomes[] = {"error: InstallationBusy\n", "error: InvalidUpdatePath\n",
                                    "error: FileNotFound\n"};
    for (int schema : {1, 2}) {
        for (int round = 1; round <= 12; ++round) {
            SCOPED_TRACE("schema " + std::to_string(schema) + ", round " + std::to_string(round));
            UpdateSandbox s(schema, goneProcess());
            auto runs = runTogether(2, {s.helper, "--apply-update", s.planPath, "--quiet"}, s.environment());
            ASSERT_EQ(runs.size(), 2u);

            auto succeeded = [](const ProgramRun& run) { return run.status == 0; };
            EXPECT_EQ(std::ranges::count_if(runs, succeeded), 1) << runs[0].err << "---\n" << runs[1].err;
            for (const ProgramRun& run : runs) {
                if (succeeded(run))
                    continue;
                EXPECT_EQ(run.status, 1) << run.err;
                auto endsWith = [&](const std::string& line) { return run.err.ends_with(line); };
                EXPECT_TRUE(std::ranges::any_of(outcomes, endsWith)) << run.err;
                EXPECT_EQ(run.out, "");
            }

            expectApplied(s);
            // One preparation of the staged bundle and one launch: the other run did neither.
            std::vector<std::string> calls = {xattrCall(s), openCall(s)};
            EXPECT_EQ(s.toolCalls(), calls);
        }
    }
}

// The installation's uninstall manager: the real extractor, as the install places it.
void placeWorkingManager(const UpdateSandbox& s) {
    testing_support::writeFile(s.root + "/uninstall", readFile(EXTRACTOR_PATH), 0755);
}

// Data folders that "--delete-data" removes along with the channel root.
void addDataFolders(const UpdateSandbox& s) {
    for (const char* area : {"Caches", "Logs"}) {
        std::string folder = s.home + "/Library/" + area + "/" + s.identifier + "/" + s.channel;
        testing_support::makeDirs(folder);
        testing_support::writeFile(folder + "/kept.txt", area);
    }
}

ProgramRun uninstall(const UpdateSandbox& s, bool deleteData) {
    std::string manager = s.root + "/uninstall";
    std::vector<std::string> arguments = {manager, "--quiet"};
    if (deleteData)
        arguments.push_back("--delete-data");
    return runProgram(manager, arguments, s.environment());
}

// The home folder and the Applications folder, every entry with its mode and content.
std::vector<std::string> snapshot(const UpdateSandbox& s) {
    std::vector<std::string> lines;
    for (const std::string& top : {s.home, s.apps}) {
        for (std::string& line : testing_support::describeTree(top))
            lines.push_back(top + ": " + line);
    }
    return lines;
}

// A process standing in for the running application until the test ends it.
class ParentProcess {
public:
    ParentProcess() {
        const char* argv[] = {"sleep", "600", nullptr};
        EXPECT_EQ(::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    }
    ~ParentProcess() { end(); }
    pid_t pid() const { return m_pid; }
    // Ends it and reaps it at once: a zombie would still answer the existence check.
    void end() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
};

// Whether another process holds the plan file's lock: a shared lock cannot be taken. The probe
// is made only once the run is known to hold its lock: a probe holding the shared lock at the
// moment the run takes its own would make the run busy.
bool planLockedElsewhere(const std::string& planPath) {
    platform::UniqueFd plan(::open(planPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (plan.get() < 0)
        return false;
    return ::flock(plan.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// An uninstall while the update application waits for the application to exit: the uninstall
// finds the update in progress, ends busy and changes nothing; once the application has exited
// the update completes as usual.
TEST(ApplyUpdateConcurrency, AnUninstallDuringTheWaitForTheApplicationIsBusyAndTheUpdateCompletes) {
    struct Row {
        int schema;
        bool deleteData;
    };
    for (Row row : {Row{2, true}, Row{2, false}, Row{1, true}, Row{1, false}}) {
        SCOPED_TRACE("schema " + std::to_string(row.schema) + (row.deleteData ? ", --delete-data" : ", data kept"));
        ParentProcess parent;
        UpdateSandbox s(row.schema, static_cast<std::uint32_t>(parent.pid()));
        placeWorkingManager(s);
        addDataFolders(s);

        auto helper = std::async(std::launch::async, [&] {
            return runProgram(s.helper, {s.helper, "--apply-update", s.planPath, "--quiet"}, s.environment());
        });
        // The staged bundle is prepared for launch right before the wait for the application; a
        // run that ended instead is reported.
        testing_support::waitFor(
            [&] {
                return s.toolCalls() == std::vector<std::string>{xattrCall(s)} ||
                       helper.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            },
            std::chrono::seconds(60));
        if (helper.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
            s.toolCalls() != std::vector<std::string>{xattrCall(s)}) {
            parent.end();
            FAIL() << "not waiting for the application: " << helper.get().err;
        }
        EXPECT_TRUE(planLockedElsewhere(s.planPath));
        auto before = snapshot(s);

        auto refused = uninstall(s, row.deleteData);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "error: InstallationBusy\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(snapshot(s), before);

        parent.end();
        auto run = helper.get();
        EXPECT_EQ(run.status, 0) << run.err;
        expectApplied(s);
        std::vector<std::string> calls = {xattrCall(s), openCall(s)};
        EXPECT_EQ(s.toolCalls(), calls);
    }
}

// An uninstall that came first took the installation away: a run of the plan left behind changes
// nothing, writes no result and relaunches nothing. With the data deleted the plan went with the
// channel root; with the data kept the plan and the helper copy keep the channel root in place.
TEST(ApplyUpdateConcurrency, AfterAnUninstallTheUpdateApplicationChangesNothing) {
    struct Row {
        int schema;
        bool deleteData;
        std::string error;
    };
    const Row rows[] = {
        {2, true, "InvalidUpdatePath"},
        {2, false, "UpdateTargetMissing"},
        {1, true, "InvalidUpdatePath"},
        {1, false, "UpdateTargetMissing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("schema " + std::to_string(row.schema) + (row.deleteData ? ", --delete-data" : ", data kept"));
        UpdateSandbox s(row.schema, goneProcess());
        placeWorkingManager(s);
        addDataFolders(s);
        // The helper copy goes with a deleted channel root; a copy kept under its name elsewhere
        // stands in for a helper that was started and reads its plan only now.
        std::string helper = s.helper;
        if (row.deleteData) {
            helper = s.dir / ("ferrowick-update-" + s.txid);
            testing_support::writeFile(helper, readFile(s.helper), 0755);
        }

        auto removed = uninstall(s, row.deleteData);
        ASSERT_EQ(removed.status, 0) << removed.err;
        EXPECT_EQ(removed.err, "");
        EXPECT_EQ(s.bundleAt(s.bundle), "absent");
        EXPECT_FALSE(exists(s.stage));
        for (const char* area : {"Caches", "Logs"}) {
            EXPECT_EQ(exists(s.home + "/Library/" + area + "/" + s.identifier + "/" + s.channel), !row.deleteData);
        }
        std::vector<std::string> rootBefore;
        if (row.deleteData) {
            EXPECT_FALSE(exists(s.root));
        } else {
            rootBefore = testing_support::listFolder(s.root);
            std::vector<std::string> kept = {".ferrowick-update-" + s.txid + ".json", "ferrowick-update-" + s.txid};
            EXPECT_EQ(rootBefore, kept);
        }
        auto before = snapshot(s);

        auto run = runProgram(helper, {helper, "--apply-update", s.planPath, "--quiet"}, s.environment());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: " + row.error + "\n");
        EXPECT_EQ(s.bundleAt(s.bundle), "absent");
        EXPECT_FALSE(exists(s.resultPath));
        EXPECT_EQ(s.toolCalls(), std::vector<std::string>{});
        auto after = snapshot(s);
        if (row.deleteData) {
            EXPECT_FALSE(exists(s.root));
        } else {
            // The run may have made the channel root's lock file to wait for other programs.
            std::erase_if(after, [&](const std::string& line) {
                return line.find("/" + s.channel + "/.ferrowick-prepare.lock ") != std::string::npos;
            });
            auto rootAfter = testing_support::listFolder(s.root);
            std::erase(rootAfter, std::string(".ferrowick-prepare.lock"));
            EXPECT_EQ(rootAfter, rootBefore);
        }
        EXPECT_EQ(after, before);
    }
}

}  // namespace
