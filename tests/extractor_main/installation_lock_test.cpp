// The channel root's lock end to end, with the real programs as child processes in a sandbox
// HOME: an install beside refreshes and bootstraps of the same installation, each side's writes
// held in flight with strace; refresh and bootstrap waiting out a lock another process holds (and
// giving up after their bound, under a preloaded clock that runs a hundred times faster); the
// lock released before the launched application registers itself, while the installer's window
// is still open (under Xvfb); the leftover of a killed refresh removed by the next install;
// refreshes, bootstraps and installs started during an uninstall (its deletions slowed with strace,
// or in an unslowed loop), none of which keeps its channel root in place or makes a lock file in
// it; and refreshes started from the manager while bootstraps keep rewriting it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "install_fixture.h"
#include "platform/unique_fd.h"
#include "run_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"
#include "uninstall_fixture.h"

namespace {

using namespace testing_support;
using uninstall_test::replaced;
using uninstall_test::temporaryFilesIn;

const std::string kExtractor = EXTRACTOR_PATH;
const std::string kBusy = "error: InstallationBusy\n";
const std::string kInstallBusy = "Preparing installation...\nInstallation failed.\nerror: InstallationBusy\n";
// A clock a hundred times faster turns the 60 s bound of a refresh or bootstrap into 0.6 s.
const std::string kFastClock[] = {"LD_PRELOAD=" FAST_CLOCK_PATH, "FAST_CLOCK_FACTOR=100"};
const std::string kFastClockAsan = "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";

bool haveStrace() { return runShell("strace -V > /dev/null 2>&1") == 0; }

// Every wait for another program here ends within a minute.
bool waitFor(const std::function<bool()>& ready) { return testing_support::waitFor(ready, std::chrono::seconds(60)); }

// argv run under strace with the given options.
ProgramRun traced(const std::vector<std::string>& options, const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment) {
    std::vector<std::string> arguments{"strace", "-qq", "-o", "/dev/null"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), argv.begin(), argv.end());
    return runProgram("/usr/bin/strace", arguments, environment);
}

// The channel root's lock taken as another program (an update preparation) takes it.
platform::UniqueFd holdLock(const std::string& root) {
    platform::UniqueFd lock(::open((root + "/.ferrowick-prepare.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(lock.get() >= 0 && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0);
    return lock;
}

// The lines of describeTree without the one of the file at relative.
std::vector<std::string> withoutEntry(std::vector<std::string> lines, const std::string& relative) {
    std::erase_if(lines, [&](const std::string& line) { return line.starts_with(relative + " "); });
    return lines;
}

// argv started through env, so that a program file that cannot be executed (gone, or open for
// writing: "Text file busy") ends as a run of env with status 126 or 127 instead of a failed spawn.
std::vector<std::string> throughEnv(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "/usr/bin/env");
    return argv;
}
bool failedToStart(const ProgramRun& run) {
    return (run.status == 126 || run.status == 127) && run.err.starts_with("/usr/bin/env: ");
}

// The paths of every channel root lock file below folder.
std::vector<std::string> lockFilesBelow(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& path : uninstall_test::treeOf(folder))
        if (path == ".ferrowick-prepare.lock" || path.ends_with("/.ferrowick-prepare.lock"))
            out.push_back(path);
    return out;
}

// An application installed from Downloads/first by its self-extracting bundle; the same build
// downloaded again to Downloads/second is the next install, which moves the installation there.
class InstallationLock : public testing::Test {
protected:
    void SetUp() override {
        makeDirs(home());
        makeDirs(m_dir / "system");
        m_app.managerSource = readFile(kExtractor);
    }

    std::string home() const { return m_dir / "home"; }
    std::string root() const { return home() + "/Library/Application Support/" + m_app.identifier + "/stable"; }
    std::string manifest() const { return readFile(root() + "/.ferrowick-uninstall.json"); }
    std::string first() const { return m_dir / "Downloads/first/Example.app"; }
    std::string second() const { return m_dir / "Downloads/second/Example.app"; }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> out{"HOME=" + home(), "PATH=" + std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin",
                                     "STANDIN_OPEN_LOG=" + (m_dir / "open-record"),
                                     "MACOS_SYSTEM_ROOT=" + (m_dir / "system")};
        out.insert(out.end(), extra.begin(), extra.end());
        // LeakSanitizer cannot run under a tracer.
        if (std::none_of(extra.begin(), extra.end(), [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); }))
            out.push_back("ASAN_OPTIONS=detect_leaks=0");
        return out;
    }

    // The sample application archived once; launcherScript, when given, replaces its launcher.
    std::string archive(const std::string& launcherScript = {}) {
        if (!m_zst.empty())
            return m_zst;
        std::string parent = m_dir / "src";
        makeDirs(parent);
        std::string tree = makeSampleApp(parent, m_app);
        if (!launcherScript.empty())
            writeFile(tree + "/Contents/MacOS/" + m_app.name, launcherScript, 0755);
        makeTar(parent, bundleFolderName(m_app), m_dir / "src.tar", TarWriter::GnuPax);
        compressTar(m_dir / "src.tar", m_dir / "src.tar.zst", Compression::Checksum);
        m_zst = m_dir / "src.tar.zst";
        return m_zst;
    }

    // The self-extracting bundle at path (a folder Downloads/<name>/Example.app).
    std::string installer(const std::string& path) {
        std::string folder(path.substr(0, path.rfind('/')));
        makeDirs(folder);
        return makeSelfExtractingBundle(folder, "Example.app", kExtractor, metadataJson(m_app), m_app.hash, archive());
    }

    std::vector<std::string> installArgv(const std::string& bundlePath) const {
        return {bundlePath + "/Contents/MacOS/Installer"};
    }
    ProgramRun install(const std::string& bundlePath, const std::vector<std::string>& extra = {}) {
        auto argv = installArgv(bundlePath);
        return runProgram(argv[0], argv, environment(extra));
    }

    // The application installed from Downloads/first; the installer of Downloads/second ready.
    void installFirstAndDownloadSecond() {
        installer(first());
        ProgramRun run = install(first());
        ASSERT_EQ(run.status, 0) << run.err;
        installer(second());
    }

    std::vector<std::string> refreshArgv() const { return {root() + "/uninstall", "--refresh-metadata", "--quiet"}; }
    // Run by the application from inside its bundle.
    std::vector<std::string> bootstrapArgv(const std::string& bundlePath) const {
        return {bundlePath + "/Contents/Resources/uninstall", "--bootstrap-install", root(), "--quiet"};
    }
    ProgramRun run(const std::vector<std::string>& argv, const std::vector<std::string>& extra = {}) const {
        return runProgram(argv[0], argv, environment(extra));
    }

    std::vector<std::string> uninstallArgv(bool deleteData) const {
        std::vector<std::string> argv{root() + "/uninstall", "--quiet"};
        if (deleteData)
            argv.push_back("--delete-data");
        return argv;
    }

    // The home and the downloads as they are now, kept aside; restoring puts them back at the same
    // paths, so that the manifest's absolute paths hold again without running the installer.
    void saveTrees() {
        makeDirs(m_dir / "saved");
        ASSERT_EQ(runShell("cp -a '" + home() + "' '" + (m_dir / "Downloads") + "' '" + (m_dir / "saved") + "'"), 0);
    }
    void restoreTrees() {
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "' && cp -a '" +
                           (m_dir / "saved/home") + "' '" + (m_dir / "saved/Downloads") + "' '" + m_dir.path() + "'"),
                  0);
    }

    bool recordsBundle(const std::string& bundlePath) const {
        return manifest().find("\"app_bundle_path\": \"" + bundlePath + "\",") != std::string::npos;
    }

    // The channel root holds nothing but the manager, the manifest, the state and the lock file
    // (no temporary file); the manifest names bundlePath and passes the manager's own checks.
    void expectRegistered(const std::string& bundlePath) {
        EXPECT_EQ(listFolder(root()), (std::vector<std::string>{".ferrowick-prepare.lock", ".ferrowick-uninstall.json",
                                                                "self-extraction", "uninstall"}));
        EXPECT_TRUE(readFile(root() + "/uninstall") == m_app.managerSource) << "the manager is not the bundle's copy";
        EXPECT_TRUE(recordsBundle(bundlePath)) << manifest();
        ProgramRun refresh = run(refreshArgv());
        EXPECT_EQ(refresh.status, 0) << refresh.err;
        EXPECT_EQ(refresh.err, "");
    }

    // home and Downloads as describeTree sees them, without the manifest.
    std::vector<std::string> snapshot() const {
        std::vector<std::string> lines =
            withoutEntry(describeTree(home()), "Library/Application Support/com.example.app/stable/.ferrowick-uninstall.json");
        for (const std::string& line : describeTree(m_dir / "Downloads"))
            lines.push_back("Downloads/" + line);
        return lines;
    }

    TempDir m_dir;
    SampleApp m_app;
    std::string m_zst;
};

// Refreshes run one after another while a second installer, its writes slowed, moves the
// installation: every refresh succeeds or is busy, and the install's manager copy and manifest
// are what stays. A sweep that took the install's temporary manager copy for a leftover, or a
// refresh whose manifest write came after the install's, would show here.
TEST_F(InstallationLock, RefreshesDuringAnInstallLeaveTheInstallsManagerAndManifest) {
    if (!haveStrace())
        GTEST_SKIP() << "strace is not available";
    ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
    struct stat before {};
    ASSERT_EQ(::stat((root() + "/uninstall").c_str(), &before), 0);

    std::atomic<bool> installing{false};
    std::atomic<bool> done{false};
    std::atomic<int> finished{0};
    int duringInstall = 0;
    std::vector<ProgramRun> refreshes;
    std::thread refresher([&] {
        while (!done) {
            bool during = installing;
            refreshes.push_back(run(refreshArgv()));
            duringInstall += during ? 1 : 0;
            ++finished;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    ASSERT_TRUE(waitFor([&] { return finished > 0; }));
    installing = true;
    // Each flush waits, so that each write of the install stays in flight for a while.
    ProgramRun installed = traced({"-f", "-e", "inject=fsync:delay_enter=300000"}, installArgv(second()), environment());
    installing = false;
    done = true;
    refresher.join();

    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_GT(duringInstall, 0) << "no refresh ran during the install";
    for (const ProgramRun& refresh : refreshes) {
        bool succeeded = refresh.status == 0 && refresh.err.empty();
        bool busy = refresh.status == 1 && refresh.err == kBusy;
        EXPECT_TRUE(succeeded || busy) << "a refresh ended with status " << refresh.status << ": " << refresh.err;
    }
    struct stat after {};
    ASSERT_EQ(::stat((root() + "/uninstall").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino) << "the install did not replace the manager";
    expectRegistered(second());
}

// An install started while a refresh or a bootstrap holds its first write in flight (strace holds
// its first flush). Held for a moment, the install waits and its own registration stands
// afterwards; held past the install's wait, the install is busy and changes nothing. Either way
// the other command completes.
TEST_F(InstallationLock, AnInstallBesideAWriteInFlightWaitsOrChangesNothing) {
    if (!haveStrace())
        GTEST_SKIP() << "strace is not available";
    enum class Command { Refresh, Bootstrap };
    struct Row {
        const char* name;
        Command command;
        int holdMs;
        bool installs;
    };
    const Row rows[] = {
        {"refresh held 0.5 s", Command::Refresh, 500, true},
        {"refresh held 5 s", Command::Refresh, 5000, false},
        {"bootstrap held 0.5 s", Command::Bootstrap, 500, true},
        {"bootstrap held 5 s", Command::Bootstrap, 5000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "'"), 0);
        makeDirs(home());
        ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
        // A new version for the other command to record.
        writeFile(first() + "/Contents/Resources/version.json",
                  replaced(readFile(first() + "/Contents/Resources/version.json"), "\"1.0.0\"", "\"1.0.1\""));
        const std::string manifestBefore = manifest();
        const auto before = snapshot();

        std::vector<std::string> argv = row.command == Command::Refresh ? refreshArgv() : bootstrapArgv(first());
        // Only the flushes stop the command, which otherwise runs at its own pace.
        auto other = std::async(std::launch::async, [&] {
            return traced({"-f", "--seccomp-bpf", "-e", "trace=fsync", "-e",
                           "inject=fsync:delay_enter=" + std::to_string(row.holdMs * 1000) + ":when=1"},
                          argv, environment());
        });
        bool inFlight = waitFor([&] { return !temporaryFilesIn(root()).empty(); });
        ProgramRun installed;
        if (inFlight)
            installed = install(second());
        ProgramRun command = other.get();
        ASSERT_TRUE(inFlight) << "no write of the command was seen: " << command.err;

        EXPECT_EQ(command.status, 0) << command.err;
        EXPECT_TRUE(temporaryFilesIn(root()).empty());
        if (row.installs) {
            EXPECT_EQ(installed.status, 0) << installed.err;
            expectRegistered(second());
            continue;
        }
        EXPECT_EQ(installed.status, 1);
        EXPECT_TRUE(installed.err.ends_with(kInstallBusy)) << installed.err;
        EXPECT_EQ(snapshot(), before);
        // What stays is the other command's registration of the first bundle, with its new version.
        if (row.command == Command::Refresh) {
            EXPECT_EQ(manifest(), replaced(manifestBefore, "\"version\": \"1.0.0\"", "\"version\": \"1.0.1\""));
        }
        EXPECT_NE(manifest().find("\"version\": \"1.0.1\""), std::string::npos) << manifest();
        expectRegistered(first());
    }
}

// A refresh or a bootstrap waits while another program holds the channel root's lock, changing
// nothing, and completes once it is released; with the lock never released it ends with
// InstallationBusy after its bound and has changed nothing.
TEST_F(InstallationLock, RefreshAndBootstrapWaitForTheLockUpToTheirBound) {
    struct Row {
        const char* name;
        bool bootstrap;
        std::string busyErr;
    };
    const Row rows[] = {
        {"refresh", false, kBusy},
        {"bootstrap", true, "Bootstrap install failed during macos: install integration: InstallationBusy\n" + kBusy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto command = [&](const uninstall_test::Installation& at, const std::vector<std::string>& extra) {
            std::vector<std::string> env = at.environment();
            std::erase_if(env, [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
            env.insert(env.end(), extra.begin(), extra.end());
            if (row.bootstrap) {
                std::string program = at.bundle + "/Contents/Resources/uninstall";
                return runProgram(program, {program, "--bootstrap-install", at.root, "--quiet"}, env);
            }
            return runProgram(at.manager, {at.manager, "--refresh-metadata", "--quiet"}, env);
        };
        // An installation whose bundle has moved on to 2.1.0 (something for the command to record),
        // with its channel root's lock held here.
        auto lockedInstallation = [](uninstall_test::Installation& at) {
            at.install();
            writeFile(at.bundle + "/Contents/Resources/version.json",
                      replaced(uninstall_test::kVersionJson, "\"1.0.0\"", "\"2.1.0\""));
            return holdLock(at.root);
        };
        {
            SCOPED_TRACE("released after a second");
            uninstall_test::Installation at;
            platform::UniqueFd lock = lockedInstallation(at);
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            const auto before = describeTree(at.home);
            auto pending = std::async(std::launch::async, command, std::cref(at),
                                      std::vector<std::string>{"ASAN_OPTIONS=detect_leaks=0"});
            // Still waiting a second later, with nothing written.
            EXPECT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
            EXPECT_EQ(describeTree(at.home), before);
            lock.reset();
            ProgramRun released = pending.get();
            EXPECT_EQ(released.status, 0) << released.err;
            std::string recorded = readFile(at.manifest);
            EXPECT_NE(recorded.find("\"version\": \"2.1.0\""), std::string::npos) << recorded;
            EXPECT_TRUE(temporaryFilesIn(at.root).empty());
        }
        {
            SCOPED_TRACE("never released");
            uninstall_test::Installation at;
            platform::UniqueFd lock = lockedInstallation(at);
            ASSERT_FALSE(testing::Test::HasFatalFailure());
            const auto before = describeTree(at.home);
            ProgramRun busy = command(at, {kFastClock[0], kFastClock[1], kFastClockAsan});
            EXPECT_EQ(busy.status, 1);
            EXPECT_EQ(busy.err, row.busyErr);
            EXPECT_EQ(describeTree(at.home), before);
        }
    }
}

// The application the install launches registers itself with its bootstrap while the installer's
// window still shows the outcome: the install has released the lock before the launch. The
// bootstrap's clock runs a hundred times faster, so a lock still held would make it busy within a
// second, long before the test closes the window.
TEST_F(InstallationLock, TheLaunchedApplicationDoesNotWaitForTheInstallersWindow) {
    XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const std::string status = m_dir / "app-status";
    archive("#!/bin/sh\n" + kFastClock[0] + " " + kFastClock[1] + " " + kFastClockAsan +
            " \"${0%/MacOS/*}/Resources/uninstall\" --bootstrap-install '" + root() + "' --quiet 2> '" + status +
            ".err'\necho $? > '" + status + ".partial'\nmv '" + status + ".partial' '" + status + "'\n");
    installer(first());
    const std::string display = "DISPLAY=" + server.display();
    auto installing = std::async(std::launch::async, [&] {
        return install(first(), {display, "GDK_BACKEND=x11", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                 "STANDIN_OPEN_LAUNCH=1"});
    });
    auto ended = [&] { return installing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    bool ran = waitFor([&] { return exists(status) || ended(); });
    bool windowOpen = !ended();

    // Return presses the window's Close button once the outcome shows; until then it does nothing.
    std::string window = capture(display + " timeout 30 xdotool search --sync --onlyvisible --name .");
    window = window.substr(0, window.find('\n'));
    struct KillOnFailure {
        pid_t pid;
        ~KillOnFailure() {
            if (pid > 0)
                ::kill(pid, SIGKILL);
        }
    } guard{window.empty() ? -1 : std::atoi(capture(display + " xdotool getwindowpid " + window).c_str())};
    for (int i = 0; i < 150 && !ended(); ++i) {
        (void)runShell(display + " xdotool windowfocus --sync " + window + " key Return > /dev/null 2>&1");
        installing.wait_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(ended()) << "the installer's window did not close";
    guard.pid = -1;
    ProgramRun installed = installing.get();

    EXPECT_EQ(installed.status, 0) << installed.err;
    ASSERT_TRUE(ran && windowOpen) << "the application did not run while the window was open: " << installed.err;
    EXPECT_EQ(readFile(status), "0\n") << readFile(status + ".err");
    EXPECT_EQ(readFile(status + ".err"), "Installed macOS uninstaller: " + root() + "/uninstall\n");
    EXPECT_TRUE(recordsBundle(first())) << manifest();
}

// A refresh killed in the middle of its manifest write leaves its temporary file; the next
// install removes it.
TEST_F(InstallationLock, TheNextInstallRemovesAKilledRefreshsTemporaryFile) {
    if (!haveStrace())
        GTEST_SKIP() << "strace is not available";
    ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
    ProgramRun killed = traced({"-f", "-e", "inject=renameat:signal=SIGKILL:when=1"}, refreshArgv(), environment());
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_EQ(temporaryFilesIn(root()).size(), 1u);

    ProgramRun installed = install(second());
    EXPECT_EQ(installed.status, 0) << installed.err;
    expectRegistered(second());
}

// An uninstall with each deletion slowed by strace, and other programs started while it runs: three
// refreshes from the channel root's manager and a bootstrap from the bundle being deleted, started
// 0.3 s in (once its first deletion has come, under the lock), or an install from a second
// download, started 0.3 s in, once the lock file is gone, or once the channel root is gone. The
// uninstall completes either way, and nothing keeps or makes its channel root: a program whose
// file was deleted before it started fails to start; a refresh or bootstrap finds no installation
// left and ends with FileNotFound. An install that finds the old channel root waits for the lock
// and changes nothing: InstallationBusy past its wait of 2 s, FileNotFound once the channel root is
// removed; one that comes after the removal makes a new channel root and a whole installation.
TEST_F(InstallationLock, ProgramsStartedDuringAnUninstallNeverKeepItsChannelRoot) {
    if (!haveStrace())
        GTEST_SKIP() << "strace is not available";
    enum class Others { RefreshesAndBootstrap, Install };
    enum class Start { DeletionsBegun, LockFileGone, ChannelRootGone };
    struct Row {
        const char* name;
        bool deleteData;
        Others others;
        Start start;
        // How the install may end: the errors of a failure that changed nothing, and whether it may
        // make a new installation instead.
        std::vector<std::string> installErrors;
        bool mayInstall;
    };
    const std::vector<std::string> busyOrGone{"InstallationBusy", "FileNotFound"};
    const Row rows[] = {
        {"--delete-data beside refreshes and a bootstrap", true, Others::RefreshesAndBootstrap, Start::DeletionsBegun,
         {}, false},
        {"--quiet beside refreshes and a bootstrap", false, Others::RefreshesAndBootstrap, Start::DeletionsBegun, {},
         false},
        {"--delete-data beside an install started 0.3 s in", true, Others::Install, Start::DeletionsBegun, busyOrGone,
         false},
        {"--quiet beside an install started 0.3 s in", false, Others::Install, Start::DeletionsBegun, busyOrGone,
         false},
        {"--delete-data beside an install started once the lock file is gone", true, Others::Install,
         Start::LockFileGone, {"FileNotFound"}, true},
        {"--quiet beside an install started once the lock file is gone", false, Others::Install, Start::LockFileGone,
         {"FileNotFound"}, true},
        {"--delete-data beside an install started once the channel root is gone", true, Others::Install,
         Start::ChannelRootGone, {}, true},
        {"--quiet beside an install started once the channel root is gone", false, Others::Install,
         Start::ChannelRootGone, {}, true},
    };
    ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
    const auto installedBundle = describeTree(first());
    const auto downloadedInstaller = describeTree(second());
    ASSERT_NO_FATAL_FAILURE(saveTrees());
    const std::string notFound = "error: FileNotFound\n";

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_NO_FATAL_FAILURE(restoreTrees());
        const std::size_t bundleEntries = uninstall_test::treeOf(first()).size();
        const auto started = std::chrono::steady_clock::now();
        auto uninstalling = std::async(std::launch::async, [&] {
            return traced({"-f", "-e", "inject=unlinkat:delay_exit=100000"}, uninstallArgv(row.deleteData),
                          environment());
        });
        auto ended = [&] { return uninstalling.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
        // Its first deletion comes after it has taken the lock.
        EXPECT_TRUE(waitFor([&] { return uninstall_test::treeOf(first()).size() < bundleEntries || ended(); }));
        std::this_thread::sleep_until(started + std::chrono::milliseconds(300));
        if (row.start == Start::LockFileGone) {
            EXPECT_TRUE(waitFor([&] { return !exists(root() + "/.ferrowick-prepare.lock") || ended(); }));
        }
        if (row.start == Start::ChannelRootGone) {
            EXPECT_TRUE(waitFor([&] { return !exists(root()) || ended(); }));
        }
        // The removal of the channel root is the uninstall's last step: the install may come after it.
        const bool duringUninstall = !ended() || row.start == Start::ChannelRootGone;

        std::vector<std::future<ProgramRun>> waiters;
        std::future<ProgramRun> installing;
        if (row.others == Others::RefreshesAndBootstrap) {
            for (int i = 0; i < 3; ++i)
                waiters.push_back(std::async(std::launch::async, [&] { return run(throughEnv(refreshArgv())); }));
            waiters.push_back(std::async(std::launch::async, [&] { return run(throughEnv(bootstrapArgv(first()))); }));
        } else {
            installing = std::async(std::launch::async, [&] { return install(second()); });
        }
        ProgramRun uninstalled = uninstalling.get();

        EXPECT_TRUE(duringUninstall) << "the other programs started after the uninstall ended";
        EXPECT_EQ(uninstalled.status, 0) << uninstalled.err;
        EXPECT_EQ(uninstalled.err, "");
        EXPECT_FALSE(exists(first()));
        int ran = 0;
        for (std::size_t i = 0; i < waiters.size(); ++i) {
            ProgramRun waiter = waiters[i].get();
            if (failedToStart(waiter))
                continue;
            ++ran;
            // The last one is the bootstrap, which names the step it failed in.
            bool gone = waiter.status == 1 && waiter.err.ends_with(notFound) &&
                        (i + 1 < waiters.size() ? waiter.err == notFound
                                                : waiter.err.starts_with("Bootstrap install failed during macos: ") &&
                                                      waiter.err.ends_with(": FileNotFound\n" + notFound));
            EXPECT_TRUE(gone) << "a " << (i + 1 < waiters.size() ? "refresh" : "bootstrap") << " ended with status "
                              << waiter.status << ": " << waiter.err;
        }
        if (row.others == Others::RefreshesAndBootstrap) {
            EXPECT_GT(ran, 0) << "no program started before the uninstall deleted its file";
        }
        if (row.others == Others::Install) {
            ProgramRun installed = installing.get();
            if (installed.status == 0) {
                EXPECT_TRUE(row.mayInstall) << "the install went on in the channel root being removed";
                // A new channel root, made after the old one was gone, with the install's registration.
                expectRegistered(second());
                EXPECT_EQ(describeTree(second()), installedBundle);
                EXPECT_EQ(lockFilesBelow(home()), std::vector<std::string>{"Library/Application Support/" +
                                                                           m_app.identifier +
                                                                           "/stable/.ferrowick-prepare.lock"});
                continue;
            }
            EXPECT_EQ(installed.status, 1);
            EXPECT_TRUE(std::any_of(row.installErrors.begin(), row.installErrors.end(), [&](const std::string& error) {
                return installed.err.ends_with("Installation failed.\nerror: " + error + "\n");
            })) << installed.err;
            EXPECT_EQ(describeTree(second()), downloadedInstaller);
        }
        // No program made a lock file, or anything else, in the channel root being removed.
        EXPECT_FALSE(exists(root()));
        EXPECT_EQ(lockFilesBelow(home()), std::vector<std::string>{});
    }
}

// Forty uninstalls without strace, each with three refreshes started right after it (0 to 35 ms
// later, changing from round to round). An uninstall that takes the lock first exits 0 and leaves
// neither the channel root nor a lock file, whatever the refreshes do; one that finds a refresh
// holding the lock is busy and changes nothing. None ends with DirNotEmpty. A refresh succeeds
// (before the uninstall), ends with FileNotFound (after it), or finds its manager deleted.
TEST_F(InstallationLock, RefreshesStartedRightAfterAnUninstallNeverKeepItsChannelRoot) {
    ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
    const auto installedBundle = describeTree(first());
    ASSERT_NO_FATAL_FAILURE(saveTrees());
    int removed = 0;
    for (int round = 0; round < 40; ++round) {
        const bool deleteData = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (deleteData ? " --delete-data" : " --quiet"));
        ASSERT_NO_FATAL_FAILURE(restoreTrees());
        auto uninstalling = std::async(std::launch::async, [&] { return run(uninstallArgv(deleteData)); });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 8 * 5));
        std::vector<std::future<ProgramRun>> refreshes;
        for (int i = 0; i < 3; ++i)
            refreshes.push_back(std::async(std::launch::async, [&] { return run(throughEnv(refreshArgv())); }));
        ProgramRun uninstalled = uninstalling.get();
        for (auto& pending : refreshes) {
            ProgramRun refresh = pending.get();
            bool succeeded = refresh.status == 0 && refresh.err.empty();
            bool gone = refresh.status == 1 && refresh.err == "error: FileNotFound\n";
            EXPECT_TRUE(succeeded || gone || failedToStart(refresh))
                << "a refresh ended with status " << refresh.status << ": " << refresh.err;
        }
        if (uninstalled.status == 0 && uninstalled.err.empty()) {
            ++removed;
            EXPECT_FALSE(exists(first()));
            EXPECT_FALSE(exists(root()));
            EXPECT_EQ(lockFilesBelow(home()), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(uninstalled.status, 1);
        EXPECT_EQ(uninstalled.err, kBusy);
        EXPECT_EQ(describeTree(first()), installedBundle);
        expectRegistered(first());
    }
    EXPECT_GT(removed, 0) << "every uninstall was busy";
}

// Refreshes started one after another from the channel root's manager while bootstraps rewrite
// that manager one after another, each side pausing a random while between its runs. Held: each
// bootstrap's rename of the manager returns 50 ms late, so that starts come right after the new
// manager took its name, before the bootstrap goes on. A manager just renamed into place can be
// started at once (it is no longer open for writing), and a refresh whose manager was replaced
// after its start still runs as the refresh of that channel root: every refresh succeeds or is
// busy.
TEST_F(InstallationLock, RefreshesStartWhileBootstrapsRewriteTheManager) {
    if (!haveStrace())
        GTEST_SKIP() << "strace is not available";
    struct Row {
        const char* name;
        bool renameHeld;
        int starts;
    };
    const Row rows[] = {
        {"rename held", true, 100},
        {"unhindered", false, 100},
    };
    ASSERT_NO_FATAL_FAILURE(installFirstAndDownloadSecond());
    const std::string manager = root() + "/uninstall";
    auto inode = [&] {
        struct stat status {};
        return ::stat(manager.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<int> bootstraps{0};
        std::atomic<bool> done{false};
        std::vector<ProgramRun> failedBootstraps;
        std::thread bootstrapper([&] {
            std::minstd_rand pause(1);
            while (!done) {
                ProgramRun bootstrap =
                    row.renameHeld ? traced({"-f", "--seccomp-bpf", "-e", "trace=renameat", "-e",
                                             "inject=renameat:delay_exit=50000:when=1"},
                                            bootstrapArgv(first()), environment())
                                   : run(bootstrapArgv(first()));
                if (bootstrap.status != 0 || bootstrap.err != "Installed macOS uninstaller: " + manager + "\n")
                    failedBootstraps.push_back(bootstrap);
                ++bootstraps;
                std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 50));
            }
        });
        const bool bootstrapping = waitFor([&] { return bootstraps > 0; });
        std::minstd_rand pause(2);
        int replaced = 0;
        std::vector<ProgramRun> refreshes;
        for (int i = 0; i < row.starts && bootstrapping; ++i) {
            const auto before = inode();
            refreshes.push_back(run(throughEnv(refreshArgv())));
            replaced += inode() != before ? 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(pause() % 50));
        }
        done = true;
        bootstrapper.join();

        ASSERT_TRUE(bootstrapping) << "no bootstrap ended";
        for (const ProgramRun& bootstrap : failedBootstraps)
            ADD_FAILURE() << "a bootstrap ended with status " << bootstrap.status << ": " << bootstrap.err;
        int started = 0;
        for (const ProgramRun& refresh : refreshes) {
            if (failedToStart(refresh)) {
                ADD_FAILURE() << "a refresh did not start: " << refresh.err;
                continue;
            }
            ++started;
            bool succeeded = refresh.status == 0 && refresh.err.empty();
            bool busy = refresh.status == 1 && refresh.err == kBusy;
            EXPECT_TRUE(succeeded || busy) << "a refresh ended with status " << refresh.status << ": " << refresh.err;
        }
        EXPECT_EQ(started, row.starts);
        // Enough refreshes had their manager replaced while they ran.
        EXPECT_GE(replaced, row.starts / 5);
        expectRegistered(first());
    }
}

}  // namespace
