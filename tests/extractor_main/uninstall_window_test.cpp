// The uninstall question on a display: the real manager asks, a person answers with the keyboard
// through xdotool, and the answer decides what is removed. Runs its own Xvfb.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/xvfb_server.h"
#include "uninstall_fixture.h"

namespace {

using testing_support::capture;
using testing_support::exists;
using testing_support::ProgramRun;
using uninstall_test::Installation;

// The pid of the process running the given program file, once it runs.
pid_t waitForProgram(const std::string& program, std::future<ProgramRun>& done) {
    while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        DIR* proc = ::opendir("/proc");
        for (dirent* entry = ::readdir(proc); entry != nullptr; entry = ::readdir(proc)) {
            char target[4096];
            std::string link = std::string("/proc/") + entry->d_name + "/exe";
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == program) {
                pid_t pid = std::atoi(entry->d_name);
                ::closedir(proc);
                return pid;
            }
        }
        ::closedir(proc);
    }
    return -1;
}

TEST(UninstallWindow, TheAnswerDecidesWhatIsRemoved) {
    testing_support::XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    enum class Outcome { Unchanged, AppRemoved, AllRemoved };
    struct Row {
        const char* answer;
        std::string keys;
        std::vector<std::string> arguments;
        Outcome outcome;
    };
    // "App" has the focus and is the default.
    const std::vector<Row> rows = {
        {"App", "Return", {}, Outcome::AppRemoved},
        {"App and Data", "Tab Return", {"--uninstall"}, Outcome::AllRemoved},
        {"Cancel", "Tab Tab Return", {}, Outcome::Unchanged},
        {"closed with Escape", "Escape", {"--uninstall"}, Outcome::Unchanged},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        auto before = at.tree();
        std::future<ProgramRun> done = std::async(std::launch::async, [&] {
            return at.runManager(row.arguments, {"DISPLAY=" + server.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                                 "GSETTINGS_BACKEND=memory"});
        });
        pid_t pid = waitForProgram(at.manager, done);
        ASSERT_GT(pid, 0) << "the manager ended before it asked";
        // A failed check below must not leave the question waiting for ever.
        struct KillOnFailure {
            pid_t pid;
            ~KillOnFailure() {
                if (pid > 0)
                    ::kill(pid, SIGKILL);
            }
        } guard{pid};
        std::string window = capture("DISPLAY=" + server.display() + " timeout 30 xdotool search --sync --onlyvisible --pid " + std::to_string(pid));
        window = window.substr(0, window.find('\n'));
        ASSERT_FALSE(window.empty());
        // Nothing is removed while the question is open.
        EXPECT_EQ(at.tree(), before);
        EXPECT_EQ(std::system(("DISPLAY=" + server.display() + " xdotool windowfocus --sync " + window + " key " + row.keys).c_str()), 0);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        guard.pid = -1;
        ProgramRun run = done.get();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        switch (row.outcome) {
        case Outcome::Unchanged:
            EXPECT_EQ(at.tree(), before);
            break;
        case Outcome::AppRemoved:
            uninstall_test::expectUninstalled(at, false);
            break;
        case Outcome::AllRemoved:
            uninstall_test::expectUninstalled(at, true);
            break;
        }
    }
}

}  // namespace
