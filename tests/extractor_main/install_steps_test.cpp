// The install in this process, against a recording window and an I/O context that injects
// failures where permissions cannot force them (tests run as root): each row of the failure
// table with its standard-error lines, its window text, its result and what it leaves on disk,
// and the pieces the install is built from.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "extractor/main/process_state.h"
#include "extractor/main/self_extraction_install.h"
#include "extractor/prepare_update/run.h"
#include "install_fixture.h"
#include "recording_window.h"

namespace {

using namespace testing_support;
using base::Error;
using extractor::runSelfExtractionInstall;

// Real file operations with chosen failures. Each override looks for an injected error first and
// returns it before touching the disk, so a failed step leaves the tree as it was; otherwise the
// base class does the real work. That lets the tests compare the resulting folders. Entries in the
// failure maps stay in force until they are cleared, while statHook and beforeNoReplace each run
// once.
class FaultyIo final : public platform::IoContext {
public:
    // Returned as the running program's path. The install finds its own bundle from it, so it has
    // to point into Contents/MacOS of the bundle under test.
    std::string executable;
    // Consulted by both rename and renameNoReplace, and matched on the source path only. The text
    // must equal the path the install passes, character for character.
    std::map<std::string, Error> failRenameFrom;  // absolute source path -> error
    // Only the first path of an exchange is matched, so the two directions can fail separately:
    // the scratch copy comes first when the new bundle is swapped in, the bundle path comes first
    // when it is swapped back.
    std::map<std::string, Error> failExchangeOf;  // absolute first path -> error
    std::map<std::string, Error> failRemoveDir;   // absolute folder path -> error
    std::optional<Error> failLaunch;
    std::vector<platform::ChildCommand> launched;
    // Runs at every launch, before the command is recorded, and is not cleared by running. A test
    // uses it to look at the state of the disk or the lock at that moment.
    std::function<void()> onLaunch;
    // Runs once, before the first status query of this path that follows links.
    std::string statHookPath;
    // Emptied before it is called, so a status query made from inside the hook cannot start it
    // again.
    std::function<void()> statHook;
    // Runs once, before the next rename that must not replace its target.
    std::function<void()> beforeNoReplace;

    base::Result<std::string> executablePath() override { return executable; }
    base::Result<void> rename(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) override {
        if (auto error = renameFailure(oldDirFd, oldPath))
            return base::fail(*error);
        return IoContext::rename(oldDirFd, oldPath, newDirFd, newPath);
    }
    base::Result<void> renameNoReplace(int oldDirFd, std::string_view oldPath, int newDirFd,
                                       std::string_view newPath) override {
        // The hook runs ahead of the failure lookup and the real rename, so whatever it puts at
        // the target is already there when the kernel decides whether the target exists.
        if (beforeNoReplace)
            std::exchange(beforeNoReplace, nullptr)();
        if (auto error = renameFailure(oldDirFd, oldPath))
            return base::fail(*error);
        return IoContext::renameNoReplace(oldDirFd, oldPath, newDirFd, newPath);
    }
    base::Result<void> exchange(int firstDirFd, std::string_view firstPath, int secondDirFd,
                                std::string_view secondPath) override {
        // Only calls with AT_FDCWD are compared with the map. A path relative to an open folder
        // goes straight to the real operation, since its text alone does not say which file it
        // means.
        if (firstDirFd == AT_FDCWD) {
            auto it = failExchangeOf.find(std::string(firstPath));
            if (it != failExchangeOf.end())
                return base::fail(it->second);
        }
        return IoContext::exchange(firstDirFd, firstPath, secondDirFd, secondPath);
    }
    // A failure here hits the folder itself, not its contents: files inside may already be gone
    // when the removal of the emptied folder is refused.
    base::Result<void> removeDir(int dirFd, std::string_view path) override {
        if (dirFd == AT_FDCWD) {
            auto it = failRemoveDir.find(std::string(path));
            if (it != failRemoveDir.end())
                return base::fail(it->second);
        }
        return IoContext::removeDir(dirFd, path);
    }
    base::Result<platform::FileStat> stat(int dirFd, std::string_view path, platform::Follow follow) override {
        // Queries that do not follow links pass without starting the hook. Setting statHookPath
        // alone has no effect while statHook is empty.
        if (statHook && follow == platform::Follow::Yes && path == statHookPath)
            std::exchange(statHook, nullptr)();
        return IoContext::stat(dirFd, path, follow);
    }
    // No process is started. The command is recorded before the injected error is returned, so a
    // failed launch also shows up in launched.
    base::Result<void> startDetachedChild(const platform::ChildCommand& command) override {
        if (onLaunch)
            onLaunch();
        launched.push_back(command);
        if (failLaunch)
            return base::fail(*failLaunch);
        return base::ok();
    }

private:
    // Shared lookup for the two rename overrides. An empty result means the real rename should go
    // ahead, either because the call is relative to an open folder or because nothing is
    // registered for the path.
    std::optional<Error> renameFailure(int dirFd, std::string_view path) const {
        if (dirFd != AT_FDCWD)
            return std::nullopt;
        auto it = failRenameFrom.find(std::string(path));
        if (it == failRenameFrom.end())
            return std::nullopt;
        return it->second;
    }
};

// Builds a sample application, packs it and wraps the archive in an installer bundle under
// Downloads. The unpacked tree in src stays as the reference: after a successful install the
// bundle path must describe the same tree. The home folder is a temporary one, so the channel root
// is formed inside the test folder.
class InstallSteps : public testing::Test {
public:  // the table rows below reach the fixture through a reference
    void SetUp() override {
        // Held outside the fixture, so a new fixture object does not renew it. Tests that run the
        // install several times reset it before each further run for the same reason.
        extractor::setFailurePresented(false);
        makeDirs(m_dir / "home");
        makeDirs(m_dir / "src");
        makeDirs(m_dir / "Downloads");
        std::string root = makeSampleApp(m_dir / "src", m_app);
        makeTar(m_dir / "src", "Example.app", m_dir / "app.tar", TarWriter::GnuPax);
        compressTar(m_dir / "app.tar", m_dir / "app.tar.zst", Compression::Checksum);
        // The archive was packed from this folder, so comparing an installed bundle with it checks
        // the whole round trip of packing, extraction and replacement.
        m_source = root;
        m_bundle = makeSelfExtractingBundle(m_dir / "Downloads", "Example.app", "/bin/true", metadataJson(m_app),
                                            m_app.hash, m_dir / "app.tar.zst");
        m_io.executable = m_bundle + "/Contents/MacOS/Installer";
        m_environment.set("HOME", home());
        m_environment.set("PATH", "/standin/bin:/usr/bin");
        // Comes last, when the executable path and the environment are filled in, because the
        // install takes both from the process context and not from arguments.
        extractor::setProcessContext(m_io, m_environment);
    }
    // Puts the real I/O context back together with an empty environment, so later code in the same
    // test process does not meet the failures injected here.
    void TearDown() override { extractor::setProcessContext(platform::IoContext::process(), m_empty); }

    struct Outcome {
        base::Result<void> result;
        std::string err;
    };
    // The capture encloses exactly one install. GoogleTest allows one standard-error capture at a
    // time, so it has to be collected here before the next call, and text printed by the test
    // itself never mixes in.
    Outcome run() {
        testing::internal::CaptureStderr();
        auto result = runSelfExtractionInstall(m_window);
        return {result, testing::internal::GetCapturedStderr()};
    }

    std::string home() const { return m_dir / "home"; }
    // The identifier and channel are written out and must agree with the sample application's
    // metadata; otherwise the checks on the state and scratch folders would look at paths the
    // install never uses.
    std::string channelRoot() const { return home() + "/Library/Application Support/com.example.app/stable"; }
    std::string state() const { return channelRoot() + "/self-extraction"; }
    // Sibling of the state folder, so publishing the state can be a rename within one parent
    // folder.
    std::string scratch() const { return state() + ".partial"; }
    // Holds different things over time: the new application after extraction, and the old
    // installer bundle once the two have been exchanged. An injected rename failure for this path
    // therefore hits the step that moves the old bundle out.
    std::string extracted() const { return scratch() + "/Example.app"; }
    std::string previous() const { return m_bundle + ".previous"; }
    // Tells the old bundle from the new one. metadata.json is what the install reads from its own
    // bundle, and the rollback checks use its presence to see which of the two lies at a path.
    bool isInstaller(const std::string& path) const { return exists(path + "/Contents/Resources/metadata.json"); }
    // The last recorded call is "close", so the final text is the one before it. With the calls
    // "start Example", "complete failure ..." and "close", index 1 is returned. Fewer than two
    // calls give an empty string, which also covers a run that never opened a window.
    std::string lastWindowCall() const { return m_window.calls.size() < 2 ? "" : m_window.calls[m_window.calls.size() - 2]; }

    TempDir m_dir;
    SampleApp m_app;
    std::string m_source;
    std::string m_bundle;
    FaultyIo m_io;
    platform::EnvironmentMap m_environment;
    platform::EnvironmentMap m_empty;
    RecordingWindow m_window;
};

// The general failure text. Problems with reading or parsing metadata.json have texts of their
// own, listed in the test of early failures.
const std::string kFailed = "complete failure The application could not be installed.";

TEST_F(InstallSteps, SucceedsWithWindowAndLaunch) {
    // metadata.json is read through a symbolic link.
    std::string metadata = m_bundle + "/Contents/Resources/metadata.json";
    ASSERT_EQ(::rename(metadata.c_str(), (m_dir / "metadata.json").c_str()), 0);
    ASSERT_EQ(::symlink((m_dir / "metadata.json").c_str(), metadata.c_str()), 0);
    auto outcome = run();
    ASSERT_TRUE(outcome.result) << base::name(outcome.result.error()) << outcome.err;
    // Compares everything the description covers, so a file left over from the installer bundle
    // would show as well as a missing one.
    EXPECT_EQ(describeTree(m_bundle), describeTree(m_source));
    EXPECT_EQ(m_window.calls.front(), "start Example");
    EXPECT_EQ(lastWindowCall(), "complete success The application was installed successfully.");
    EXPECT_EQ(m_window.calls.back(), "close");
    ASSERT_EQ(m_io.launched.size(), 1u);
    EXPECT_EQ(m_io.launched[0].program, "open");
    // The -n option makes macOS start a new instance even when one is already running. The bundle
    // path is passed as an argument of its own, so no shell quoting is involved.
    EXPECT_EQ(m_io.launched[0].arguments, (std::vector<std::string>{"-n", m_bundle}));
    // The program is the bare name "open", so the search path decides which file runs. PATH is
    // handed on unchanged, and the fallback list travels beside it for the case without PATH.
    EXPECT_EQ(m_io.launched[0].searchPath, std::optional<std::string>("/standin/bin:/usr/bin"));
    EXPECT_EQ(m_io.launched[0].fallbackSearchPath, "/usr/local/bin:/bin:/usr/bin");
}

TEST_F(InstallSteps, WithoutPathOpenIsLookedUpInTheDefaultList) {
    platform::EnvironmentMap noPath;
    noPath.set("HOME", home());
    extractor::setProcessContext(m_io, noPath);
    ASSERT_TRUE(run().result);
    ASSERT_EQ(m_io.launched.size(), 1u);
    // A missing PATH must stay distinguishable from an empty one: no value tells the launcher to
    // use the fallback list.
    EXPECT_EQ(m_io.launched[0].searchPath, std::nullopt);
}

// The failure table's rows that need an injected platform error, with the exact lines between the
// installing phase and the final phase, the window's final text and what stays on disk.
TEST_F(InstallSteps, CommitFailuresRollBack) {
    // inject runs after the folders have been rebuilt and before the install; check runs after the
    // common checks on result, log and window. Both get the fixture by reference, so they can work
    // out paths from the current m_bundle.
    struct Row {
        const char* name;
        std::function<void(InstallSteps&)> inject;
        std::optional<Error> error;  // none: success
        std::string lines;          // after "Installing application files...\n"
        std::string window;
        std::function<void(InstallSteps&)> check;
    };
    // What a complete rollback looks like: the installer is back at the bundle path, both helper
    // locations are gone, and the state folder still holds only the file written before the run,
    // so the new state was not published.
    auto installerRestored = [](InstallSteps& t) {
        EXPECT_TRUE(t.isInstaller(t.m_bundle));
        EXPECT_FALSE(exists(t.previous()));
        EXPECT_FALSE(exists(t.scratch()));
        EXPECT_EQ(listFolder(t.state()), std::vector<std::string>{"old.recipe.json"});
    };
    // Without an old bundle at the bundle path (moved away by someone while the archive was
    // extracted), the new one is renamed in and never replaces anything.
    auto bundleMovedAway = [](InstallSteps& t) {
        // The first link-following query of the bundle path comes after extraction and before the
        // commit, which is the moment at which the bundle is taken away.
        t.m_io.statHookPath = t.m_bundle;
        // An ASSERT inside a lambda returns from the lambda only. The install would carry on, and
        // the row's later checks would fail as well.
        t.m_io.statHook = [&t] { ASSERT_EQ(::rename(t.m_bundle.c_str(), (t.m_dir / "moved.app").c_str()), 0); };
    };
    // The rows follow the order of the commit: exchange the extracted bundle with the old one,
    // move the old one from the scratch folder to the .previous path, rename the scratch folder to
    // the state folder, delete the .previous bundle, then launch. A failure up to the publishing
    // step is rolled back; a later one leaves the install successful.
    const Row rows[] = {
        {"swapping the new bundle in fails",
         [](InstallSteps& t) { t.m_io.failExchangeOf[t.extracted()] = Error::AccessDenied; }, Error::AccessDenied,
         "Installation failed.\n", kFailed, installerRestored},
        {"moving the old bundle out of the scratch folder fails",
         [](InstallSteps& t) { t.m_io.failRenameFrom[t.extracted()] = Error::AccessDenied; }, Error::AccessDenied,
         "Installation failed.\n", kFailed, installerRestored},
        {"moving the old bundle out fails and the swap back fails",
         [](InstallSteps& t) {
             // The first exchange succeeds, so the old bundle now lies in the scratch folder.
             // Moving it out fails, and the exchange back, which names the bundle path first,
             // fails too. The result keeps the first error, AccessDenied; the second appears only
             // in the log.
             t.m_io.failRenameFrom[t.extracted()] = Error::AccessDenied;
             t.m_io.failExchangeOf[t.m_bundle] = Error::InputOutput;
         },
         Error::AccessDenied, "ERROR: Failed to restore previous macOS app during rollback: error.InputOutput\n"
                              "Installation failed.\n",
         kFailed,
         [](InstallSteps& t) {
             // Both bundles stay whole: the new one at the bundle path, the old one in the scratch
             // folder, which is kept for it.
             EXPECT_EQ(describeTree(t.m_bundle), describeTree(t.m_source));
             EXPECT_TRUE(t.isInstaller(t.extracted()));
             EXPECT_EQ(listFolder(t.state()), std::vector<std::string>{"old.recipe.json"});
         }},
        {"publishing the state fails",
         [](InstallSteps& t) { t.m_io.failRenameFrom[t.scratch()] = Error::NoSpaceLeft; }, Error::NoSpaceLeft,
         "Installation failed.\n", kFailed, installerRestored},
        {"publishing fails and the swap back fails",
         [](InstallSteps& t) {
             // By the time publishing fails, the old bundle has already reached the .previous
             // path. The scratch folder no longer holds it and can be deleted, unlike in the row
             // where moving it out failed.
             t.m_io.failRenameFrom[t.scratch()] = Error::NoSpaceLeft;
             t.m_io.failExchangeOf[t.m_bundle] = Error::InputOutput;
         },
         Error::NoSpaceLeft,
         "ERROR: Failed to restore previous macOS app during rollback: error.InputOutput\n"
         "Installation failed.\n",
         kFailed,
         [](InstallSteps& t) {
             // Nothing is deleted that would leave the bundle path empty.
             EXPECT_EQ(describeTree(t.m_bundle), describeTree(t.m_source));
             EXPECT_TRUE(t.isInstaller(t.previous()));
             EXPECT_FALSE(exists(t.scratch()));
             EXPECT_EQ(listFolder(t.state()), std::vector<std::string>{"old.recipe.json"});
         }},
        {"publishing fails and the new bundle cannot be deleted",
         [](InstallSteps& t) {
             // Publishing fails and the exchange back works, so the new bundle ends up at the
             // .previous path. Deleting it there is refused, which adds a warning but does not
             // replace NoSpaceLeft as the result.
             t.m_io.failRenameFrom[t.scratch()] = Error::NoSpaceLeft;
             t.m_io.failRemoveDir[t.previous()] = Error::AccessDenied;
         },
         Error::NoSpaceLeft,
         "WARNING: Failed to remove incomplete macOS app during rollback: error.AccessDenied\n"
         "Installation failed.\n",
         kFailed,
         [](InstallSteps& t) {
             EXPECT_TRUE(t.isInstaller(t.m_bundle));
             EXPECT_FALSE(exists(t.scratch()));
         }},
        {"no old bundle, and another program puts a folder at the bundle path meanwhile",
         [bundleMovedAway](InstallSteps& t) {
             // Two hooks in sequence: the status hook takes the old bundle away, so the install
             // picks the rename that must not replace, and the second hook then fills the bundle
             // path just before that rename. The error comes from the real rename, not from an
             // injection.
             bundleMovedAway(t);
             t.m_io.beforeNoReplace = [&t] {
                 makeDirs(t.m_bundle);
                 writeFile(t.m_bundle + "/theirs", "keep");
             };
         },
         Error::PathAlreadyExists, "Installation failed.\n", kFailed,
         [](InstallSteps& t) {
             // The other program's folder must keep its file: the rollback may remove only what
             // this install put in place.
             EXPECT_EQ(listFolder(t.m_bundle), std::vector<std::string>{"theirs"});
             EXPECT_TRUE(t.isInstaller(t.m_dir / "moved.app"));
             EXPECT_FALSE(exists(t.scratch()));
         }},
        {"no old bundle, and publishing fails",
         [bundleMovedAway](InstallSteps& t) {
             bundleMovedAway(t);
             t.m_io.failRenameFrom[t.scratch()] = Error::NoSpaceLeft;
         },
         Error::NoSpaceLeft, "Installation failed.\n", kFailed,
         [](InstallSteps& t) {
             // There was no bundle to swap back, so undoing the install means removing the new one
             // and leaving the path empty, as it was found.
             EXPECT_FALSE(exists(t.m_bundle));
             EXPECT_TRUE(t.isInstaller(t.m_dir / "moved.app"));
             EXPECT_FALSE(exists(t.scratch()));
             EXPECT_EQ(listFolder(t.state()), std::vector<std::string>{"old.recipe.json"});
         }},
        {"the previous bundle cannot be deleted after the commit",
         [](InstallSteps& t) { t.m_io.failRemoveDir[t.previous()] = Error::AccessDenied; }, std::nullopt,
         "WARNING: Failed to remove previous macOS app after commit: error.AccessDenied\n"
         "Creating shortcuts and integration...\n",
         "complete success The application was installed successfully.",
         [](InstallSteps& t) {
             // The state has been published by now, so a refused deletion is only a warning: the
             // result is success, and the state folder holds the new recipe in place of the old
             // one.
             EXPECT_EQ(describeTree(t.m_bundle), describeTree(t.m_source));
             EXPECT_EQ(listFolder(t.state()), std::vector<std::string>{"b1.recipe.json"});
         }},
        {"open cannot be started", [](InstallSteps& t) { t.m_io.failLaunch = Error::FileNotFound; }, std::nullopt,
         "Creating shortcuts and integration...\n", "complete failure The application was installed, but it could not be launched.",
         [](InstallSteps& t) { EXPECT_EQ(describeTree(t.m_bundle), describeTree(t.m_source)); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Called by hand to take m_io out of the process context while its maps and hooks are
        // reset. SetUp is not repeated, so the loop restores by itself whatever a row may have
        // changed.
        TearDown();
        m_window.calls.clear();
        // An entry stays active after it has been hit, so anything left from the previous row
        // would fail this one at the wrong step.
        m_io.failRenameFrom.clear();
        m_io.failExchangeOf.clear();
        m_io.failRemoveDir.clear();
        m_io.statHook = nullptr;
        m_io.failLaunch.reset();
        m_io.beforeNoReplace = nullptr;
        m_io.launched.clear();
        // Rows deliberately leave things behind, such as an old bundle at the .previous path or
        // moved.app beside the home folder. Each would change how the next install starts.
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + m_bundle + "' '" + previous() + "' '" + (m_dir / "moved.app") + "'"), 0);
        m_bundle = makeSelfExtractingBundle(m_dir / "Downloads", "Example.app", "/bin/true", metadataJson(m_app),
                                            m_app.hash, m_dir / "app.tar.zst");
        // An earlier state gives the checks something to tell apart: old.recipe.json remains after
        // a rollback, b1.recipe.json after a commit.
        makeDirs(state());
        writeFile(state() + "/old.recipe.json", "{}");
        extractor::setFailurePresented(false);
        extractor::setProcessContext(m_io, m_environment);
        // Has to follow the clearing above, which would wipe the injected failures, and the
        // rebuilding of the bundle that some hooks rename.
        row.inject(*this);

        auto outcome = run();
        if (row.error) {
            ASSERT_FALSE(outcome.result);
            EXPECT_EQ(outcome.result.error(), *row.error);
        } else {
            EXPECT_TRUE(outcome.result);
        }
        // Searching for the phase line joined with the row's lines also proves that nothing else
        // was printed between them.
        EXPECT_NE(outcome.err.find("Installing application files...\n" + row.lines), std::string::npos) << outcome.err;
        EXPECT_EQ(lastWindowCall(), row.window);
        row.check(*this);
    }
}

TEST_F(InstallSteps, ManagerFailureKeepsTheNewApplication) {
    // A build whose bundle lacks the manager copy.
    ASSERT_EQ(runShell("rm '" + m_source + "/Contents/Resources/uninstall' && rm -f '" + (m_dir / "app.tar") +
                       "' && tar --format=pax -C '" + (m_dir / "src") + "' -cf '" + (m_dir / "app.tar") +
                       "' Example.app && zstd -q -f '" + (m_dir / "app.tar") + "' -o '" + m_bundle +
                       "/Contents/Resources/b1.tar.zst'"),
              0);
    auto outcome = run();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), Error::FileNotFound);
    EXPECT_EQ(lastWindowCall(), kFailed);
    // The missing file is noticed only after the commit. The new application therefore stays and
    // the old bundle is gone, although the result is an error and nothing is launched.
    EXPECT_EQ(describeTree(m_bundle), describeTree(m_source));
    EXPECT_FALSE(exists(previous()));
    EXPECT_TRUE(m_io.launched.empty());
}

// The bundle path is replaced and what it held deleted: a folder that is not an application
// bundle, or one that holds the channel root, is refused before anything on disk changes.
TEST_F(InstallSteps, BundlePathMustBeAnApplicationBundle) {
    struct Row {
        const char* name;
        std::string parent;
        std::string bundleName;
        std::string home;
    };
    // In the first row the bundle path is the Downloads folder itself, so replacing it would take
    // the user's files along. In the last row the channel root would lie inside the bundle and be
    // deleted with it.
    const Row rows[] = {
        {"Contents copied straight into Downloads", m_dir.path(), "Downloads", home()},
        {"a name of only .app", m_dir / "Downloads", ".app", home()},
        {"a name without .app", m_dir / "Downloads", "Example", home()},
        {"a name with .app inside", m_dir / "Downloads", "Example.app.d", home()},
        {"the home folder inside it", m_dir / "Downloads", "Example.app", m_dir / "Downloads/Example.app/home"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_window.calls.clear();
        extractor::setFailurePresented(false);
        // The home folder is removed and not created again, so even an empty channel root made
        // before the refusal would show up in the comparison of the trees.
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "' && mkdir -p '" +
                           (m_dir / "Downloads") + "'"),
                  0);
        std::string bundle = makeSelfExtractingBundle(row.parent, row.bundleName, "/bin/true", metadataJson(m_app),
                                                      m_app.hash, m_dir / "app.tar.zst");
        // Written after the bundle has been built and before the snapshot, so its loss would be
        // noticed. In the first row it lies inside the bundle path.
        writeFile(m_dir / "Downloads/notes.txt", "the user's own file");
        auto before = describeTree(m_dir.path());
        m_io.executable = bundle + "/Contents/MacOS/Installer";
        platform::EnvironmentMap environment;
        environment.set("HOME", row.home);
        extractor::setProcessContext(m_io, environment);

        auto outcome = run();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), Error::InvalidInstallLocation) << base::name(outcome.result.error());
        // The window already shows the application's name, so the metadata has been read by the
        // time the location is refused.
        EXPECT_EQ(m_window.calls.front(), "start Example");
        EXPECT_EQ(lastWindowCall(), kFailed);
        EXPECT_EQ(describeTree(m_dir.path()), before);
        EXPECT_TRUE(m_io.launched.empty());
    }
}

// One lock per channel root, shared with the update preparation and the uninstall.
TEST_F(InstallSteps, ChannelRootLockExcludesPreparationsAndOtherInstalls) {
    auto& io = platform::IoContext::process();
    makeDirs(state());
    writeFile(state() + "/old.recipe.json", "{}");
    platform::UniqueFd root(::open(channelRoot().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root.valid());

    {
        // Held elsewhere past the short wait: the install ends and changes nothing.
        auto held = prepare_update::takePreparationLock(io, root.get());
        ASSERT_TRUE(held) << base::name(held.error());
        // Taken while the lock is held, so a lock file created by taking it is part of both
        // descriptions and does not count as a change.
        auto before = describeTree(m_dir.path());
        auto outcome = run();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), Error::InstallationBusy) << base::name(outcome.result.error());
        EXPECT_EQ(lastWindowCall(), kFailed);
        EXPECT_EQ(describeTree(m_dir.path()), before);
    }

    // Held for a moment (as a metadata refresh holds it): the install waits and goes through.
    m_window.calls.clear();
    extractor::setFailurePresented(false);
    {
        auto held = prepare_update::takePreparationLock(io, root.get());
        ASSERT_TRUE(held);
        // The 300 ms must stay below the time the install is willing to wait, or the run would end
        // with InstallationBusy as in the block above.
        std::thread releaser([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            held->reset();
        });
        auto outcome = run();
        // Joined before the assertion: a failing ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the process.
        releaser.join();
        ASSERT_TRUE(outcome.result) << base::name(outcome.result.error()) << outcome.err;
        EXPECT_EQ(describeTree(m_bundle), describeTree(m_source));
    }
    // The successful run left the plain application at the bundle path, which has no metadata to
    // install from. The same arguments rebuild the installer at the same path, so m_bundle stays
    // valid.
    ASSERT_EQ(runShell("rm -rf '" + m_bundle + "'"), 0);
    makeSelfExtractingBundle(m_dir / "Downloads", "Example.app", "/bin/true", metadataJson(m_app), m_app.hash,
                             m_dir / "app.tar.zst");

    // Held by the install from before the extraction until its last change, and free again
    // before the launch, so that the application's own bootstrap or refresh need not wait.
    m_window.calls.clear();
    extractor::setFailurePresented(false);
    // Three outcomes can be told apart: no value means the hook never ran, Unexpected means the
    // lock could be taken during the install, and UpdatePreparationBusy means it was held as
    // required.
    std::optional<Error> whileInstalling;
    bool freeAtLaunch = false;
    m_io.statHookPath = m_bundle;
    m_io.statHook = [&] {
        auto taken = prepare_update::takePreparationLock(io, root.get());
        whileInstalling = taken ? Error::Unexpected : taken.error();
    };
    // The lock taken here belongs to a temporary and is released when the statement ends, so the
    // test itself does not keep it.
    m_io.onLaunch = [&] { freeAtLaunch = prepare_update::takePreparationLock(io, root.get()).has_value(); };
    auto outcome = run();
    ASSERT_TRUE(outcome.result) << base::name(outcome.result.error()) << outcome.err;
    EXPECT_EQ(whileInstalling, Error::UpdatePreparationBusy);
    EXPECT_TRUE(freeAtLaunch);
    EXPECT_EQ(describeTree(m_bundle), describeTree(m_source));
}

// Temporary files that a killed write of the manager or the manifest left in the channel root go
// at the next install; nothing else there is touched.
TEST_F(InstallSteps, RemovesTemporaryFilesOfKilledWrites) {
    makeDirs(channelRoot());
    // The two names differ only in the case of the hexadecimal letters, and only the lower-case
    // form counts as a temporary file of ours. The test needs a file system that distinguishes
    // case.
    writeFile(channelRoot() + "/.ferrowick-write-0123456789abcdef.tmp", "half a manager");
    writeFile(channelRoot() + "/.ferrowick-write-0123456789ABCDEF.tmp", "someone else's");
    auto outcome = run();
    ASSERT_TRUE(outcome.result) << base::name(outcome.result.error()) << outcome.err;
    // The complete listing proves both halves: the lower-case file is gone and the upper-case one
    // remains. The lock file also stays after the lock has been released.
    EXPECT_EQ(listFolder(channelRoot()),
              (std::vector<std::string>{".ferrowick-prepare.lock", ".ferrowick-uninstall.json",
                                        ".ferrowick-write-0123456789ABCDEF.tmp", "self-extraction", "uninstall"}));
}

// A bundle that vanished to "<bundle>.previous" while the archive was extracted (an interrupted
// earlier run) is moved back and replaced as usual.
TEST_F(InstallSteps, PreviousBundleWithoutBundleIsMovedBack) {
    // The rename happens at the first link-following query of the bundle path, so the install
    // finds only the .previous folder when it begins the commit.
    m_io.statHookPath = m_bundle;
    m_io.statHook = [this] { ASSERT_EQ(::rename(m_bundle.c_str(), previous().c_str()), 0); };
    auto outcome = run();
    ASSERT_TRUE(outcome.result) << base::name(outcome.result.error());
    EXPECT_EQ(describeTree(m_bundle), describeTree(m_source));
    EXPECT_FALSE(exists(previous()));
}

TEST_F(InstallSteps, FailuresBeforeAndDuringExtraction) {
    const std::string incomplete = "complete failure The installer package is incomplete. Download it again and retry.";
    const std::string invalid = "complete failure The installer metadata is invalid. Download the package again and retry.";
    // Computed once for all rows. It stays correct because the loop rebuilds the bundle under the
    // same parent and name each time.
    const std::string metadata = m_bundle + "/Contents/Resources/metadata.json";
    const std::string resources = m_bundle + "/Contents/Resources/";
    struct Row {
        const char* name;
        std::string setup;  // shell command run in the test folder
        Error error;
        std::string window;
        // Rows that fail while metadata.json is read or parsed override this with "start
        // Application", since no application name is known yet. The later ones keep the default.
        std::string firstWindowCall = "start Example";
    };
    const Row rows[] = {
        {"metadata missing", "rm '" + metadata + "'", Error::FileNotFound, incomplete, "start Application"},
        {"metadata is a named pipe", "rm '" + metadata + "' && mkfifo '" + metadata + "'", Error::InvalidInstaller,
         incomplete, "start Application"},
        {"metadata over 1 MiB", "head -c 1048577 /dev/zero | tr '\\0' ' ' > '" + metadata + "'", Error::StreamTooLong,
         incomplete, "start Application"},
        {"metadata two names", "printf '{\"identifier\":\"a\",\"name\":\"A\",\"name\":\"A\",\"channel\":\"stable\",\"hash\":\"h\"}' > '" + metadata + "'",
         Error::DuplicateField, invalid, "start Application"},
        {"metadata name with a control byte", "printf '{\"identifier\":\"a\",\"name\":\"A\\\\u0007\",\"channel\":\"stable\",\"hash\":\"h\"}' > '" + metadata + "'",
         Error::InvalidInstallIdentity, invalid, "start Application"},
        {"metadata identifier ..", "printf '{\"identifier\":\"..\",\"name\":\"A\",\"channel\":\"stable\",\"hash\":\"h\"}' > '" + metadata + "'",
         Error::InvalidInstallIdentity, invalid, "start Application"},
        {"archive missing", "rm '" + resources + "b1.tar.zst'", Error::FileNotFound, kFailed},
        {"archive is a folder", "rm '" + resources + "b1.tar.zst' && mkdir '" + resources + "b1.tar.zst'",
         Error::InvalidInstaller, kFailed},
        {"archive is a link", "mv '" + resources + "b1.tar.zst' '" + resources + "real' && ln -s real '" + resources + "b1.tar.zst'",
         Error::SymLinkLoop, kFailed},
        {"archive is not Zstandard", "cp '" + (m_dir / "app.tar") + "' '" + resources + "b1.tar.zst'", Error::ReadFailed,
         kFailed},
        {"archive root misnamed", "cd src && mv Example.app Other.app && tar -cf ../x.tar Other.app && mv Other.app Example.app && zstd -q -f ../x.tar -o '" + resources + "b1.tar.zst'",
         Error::FileNotFound, kFailed},
        {"archive of another channel", "sed -i 's/\"stable\"/\"dev\"/' src/Example.app/Contents/Resources/version.json && tar -C src -cf x.tar Example.app && zstd -q -f x.tar -o '" + resources + "b1.tar.zst'",
         Error::InvalidInstalledIdentity, kFailed},
        {"scratch folder is a file", "mkdir -p '" + channelRoot() + "' && touch '" + scratch() + "'",
         Error::InvalidUninstallLocation, kFailed},
        {"state folder is a link", "mkdir -p '" + channelRoot() + "/x' && ln -s x '" + state() + "'",
         Error::InvalidUninstallLocation, kFailed},
        {"previous state is a file", "mkdir -p '" + channelRoot() + "' && touch '" + state() + ".previous'",
         Error::InvalidUninstallLocation, kFailed},
        {"Application Support is a link", "mkdir -p home/Library/elsewhere && ln -s elsewhere 'home/Library/Application Support'",
         Error::InvalidUninstallLocation, kFailed},
        {"stale previous bundle is a link", "ln -s /tmp '" + previous() + "'", Error::InvalidUninstallLocation, kFailed},
        // HOME itself is opened without following a link, and that error is passed on as it is.
        {"HOME is a link", "mv home realhome && ln -s realhome home", Error::SymLinkLoop, kFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_window.calls.clear();
        extractor::setFailurePresented(false);
        // The src folder is rebuilt too, because one row edits version.json in it. Where a row
        // left a symbolic link, rm removes the link and not the folder behind it. The archive from
        // SetUp is kept and copied into each new bundle.
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + m_bundle + "' '" + previous() + "' '" + (m_dir / "src") + "'; mkdir -p '" + home() + "' '" + (m_dir / "src") + "'"), 0);
        makeSampleApp(m_dir / "src", m_app);
        m_bundle = makeSelfExtractingBundle(m_dir / "Downloads", "Example.app", "/bin/true", metadataJson(m_app),
                                            m_app.hash, m_dir / "app.tar.zst");
        // Runs from the test folder, since several setups use relative paths such as
        // src/Example.app or home/Library.
        ASSERT_EQ(runShell("cd '" + m_dir.path() + "' && " + row.setup), 0);

        auto outcome = run();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), row.error) << base::name(outcome.result.error());
        ASSERT_FALSE(m_window.calls.empty());
        EXPECT_EQ(m_window.calls.front(), row.firstWindowCall);
        EXPECT_EQ(lastWindowCall(), row.window);
        // The download stays and no scratch folder is left.
        EXPECT_TRUE(exists(m_bundle + "/Contents/MacOS/Installer"));
        // The path inside the scratch folder is checked, not the folder itself: one row puts a
        // plain file at the scratch path, and that file is allowed to stay.
        EXPECT_FALSE(exists(extracted()));
        // Selects the row with missing metadata. Other rows also end in FileNotFound, but they
        // fail at the archive, after the window has started with the application's name.
        if (row.error == Error::FileNotFound && row.firstWindowCall == "start Application") {
            EXPECT_NE(outcome.err.find("Failed to read metadata.json at " + metadata + ": error.FileNotFound\n"),
                      std::string::npos);
        }
    }
}

TEST_F(InstallSteps, HashIsCheckedBeforeAnyPathIsFormed) {
    // A file that the escaping name would reach exists, so only the check can stop it.
    writeFile(m_dir / "x.tar.zst", readFile(m_dir / "app.tar.zst"));
    SampleApp app = m_app;
    // Appended to Contents/Resources, the four steps up pass Contents, Example.app and Downloads
    // and reach the test folder, where x.tar.zst was just written. Without the check the install
    // would find a valid archive there.
    app.hash = "../../../../x";
    writeFile(m_bundle + "/Contents/Resources/metadata.json", metadataJson(app));
    auto outcome = run();
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), Error::InvalidArchiveHash);
    // The log must not contain this label either, which shows that the hash was refused before an
    // archive name was put together from it.
    EXPECT_EQ(outcome.err.find("compressedBundleFileName"), std::string::npos);
    EXPECT_FALSE(exists(scratch()));
}

// The executable's path is taken up to 1,024 bytes; a longer one ends the install before any window.
TEST_F(InstallSteps, ExecutablePathLimit) {
    struct Row {
        std::size_t length;
        Error error;
        std::string lastWindowCall;  // empty: no window at all
    };
    const Row rows[] = {
        {1024, Error::FileNotFound, "complete failure The installer package is incomplete. Download it again and retry."},
        {1025, Error::NameTooLong, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        m_window.calls.clear();
        extractor::setFailurePresented(false);
        std::string folder = "/nowhere/Contents/MacOS/";
        // The folder part is 24 characters long, so the rows get file names of 1,000 and 1,001
        // characters. Nothing exists at that path: the string is returned as it is, the first row
        // passes the length check and fails only at reading the metadata.
        m_io.executable = folder + std::string(row.length - folder.size(), 'x');
        auto outcome = run();
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), row.error) << base::name(outcome.result.error());
        EXPECT_EQ(m_window.calls.empty(), row.lastWindowCall.empty());
        EXPECT_EQ(lastWindowCall(), row.lastWindowCall);
        if (row.error == Error::NameTooLong) {
            // An exact comparison: after the greeting nothing more is logged, as the length is
            // refused before anything else happens.
            EXPECT_EQ(outcome.err, "Self-extractor v1.3 starting...\n");
        }
    }
}

// Called on its own, the archive is opened before the hash is looked at.
TEST(ExtractInstallArchive, OpensTheArchiveBeforeCheckingTheHash) {
    TempDir dir;
    auto& io = platform::IoContext::process();
    makeDirs(dir / "scratch");
    writeFile(dir / "a.b.tar.zst", "not read");
    // Both conditions are violated here, a missing file and a hash with a dot. FileNotFound as the
    // result shows which one is looked at first.
    auto missing = extractor::extractInstallArchive(io, std::pmr::new_delete_resource(), dir / "x.y.tar.zst",
                                                    dir / "scratch", "x.y");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), Error::FileNotFound);
    // The file exists now, so the hash decides. Its content is no Zstandard data, yet the error is
    // InvalidArchiveHash, so decompression was not reached and the scratch folder stays empty.
    auto dotted = extractor::extractInstallArchive(io, std::pmr::new_delete_resource(), dir / "a.b.tar.zst",
                                                   dir / "scratch", "a.b");
    ASSERT_FALSE(dotted);
    EXPECT_EQ(dotted.error(), Error::InvalidArchiveHash);
    EXPECT_TRUE(listFolder(dir / "scratch").empty());
}

TEST(PublishExtractionState, ReplacesKeepsAndRecovers) {
    TempDir dir;
    auto& io = platform::IoContext::process();
    const std::string state = dir / "self-extraction";
    makeDirs(dir / "self-extraction.partial");
    writeFile(dir / "self-extraction.partial/new", "n");
    // An interrupted earlier publication: only the previous state is there.
    makeDirs(state + ".previous");
    writeFile(state + ".previous/old", "o");
    // Publishing has to cope with a missing state folder beside a leftover .previous one.
    // Afterwards the scratch folder has become the state, and neither the old content nor a helper
    // folder remains.
    ASSERT_TRUE(extractor::publishExtractionState(io, dir / "self-extraction.partial", state));
    EXPECT_EQ(listFolder(state), std::vector<std::string>{"new"});
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"self-extraction"});

    // A missing scratch folder fails and keeps the state as it was.
    auto failed = extractor::publishExtractionState(io, dir / "self-extraction.partial", state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), Error::FileNotFound);
    EXPECT_EQ(listFolder(state), std::vector<std::string>{"new"});
    EXPECT_EQ(listFolder(dir.path()), std::vector<std::string>{"self-extraction"});
}

TEST(InstallerMetadata, ParseRules) {
    // Unknown fields are skipped whatever their type, here a nested object and a null, so metadata
    // may carry more than the install needs.
    auto parsed = extractor::parseInstallerMetadata(
        R"({"version":{"x":[1]},"identifier":"i","name":"N","channel":"dev","hash":"h","extra":null})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->identifier, "i");
    EXPECT_EQ(parsed->hash, "h");
    struct Row {
        const char* text;
        Error error;
    };
    // A repeated field is refused even when both values are equal, so the result never depends on
    // which one wins. A field of the wrong type and a top level that is not an object give the
    // same error.
    const Row rows[] = {
        {R"({"identifier":"i","name":"N","channel":"dev"})", Error::MissingField},
        {R"({"identifier":"i","name":"N","channel":"dev","hash":"h","hash":"h"})", Error::DuplicateField},
        {R"(["identifier"])", Error::UnexpectedToken},
        {R"({"identifier":1,"name":"N","channel":"dev","hash":"h"})", Error::UnexpectedToken},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        auto failed = extractor::parseInstallerMetadata(row.text);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), row.error) << base::name(failed.error());
    }
    // Letters, digits, underscore and hyphen are accepted. The hash becomes part of a file name,
    // so a slash or a dot could lead to another folder or a different name, and an empty one would
    // leave only the extension.
    EXPECT_TRUE(extractor::isArchiveHash("aZ09_-"));
    EXPECT_FALSE(extractor::isArchiveHash(""));
    EXPECT_FALSE(extractor::isArchiveHash("a.b"));
    EXPECT_FALSE(extractor::isArchiveHash("a/b"));
}

}  // namespace
