// The self-extraction install end to end: self-extracting bundles are made at test time from a
// sample application archived by GNU tar and Python's tarfile and compressed by zstd; the real
// extractor runs from inside each bundle as a child process with a sandbox HOME, a recording
// `open` first on PATH and MACOS_SYSTEM_ROOT set. Crash safety: strace kills the program at the
// system call of each step that changes the disk, and a rerun must succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include "install_fixture.h"
#include "platform/unique_fd.h"
#include "run_program.h"
#include "support/temp_dir.h"
#include "support/xvfb_server.h"

namespace {

using namespace testing_support;

const std::string kExtractor = EXTRACTOR_PATH;

// The elapsed time in "...extract: <n> ns" becomes N.
std::string withoutTiming(std::string text) {
    const std::string marker = "decompress and extract: ";
    std::size_t start = text.find(marker);
    if (start == std::string::npos)
        return text;
    start += marker.size();
    std::size_t end = text.find(" ns\n", start);
    if (end == std::string::npos || text.find_first_not_of("-0123456789", start) != end)
        return text;
    return text.replace(start, end - start, "N");
}

class SelfExtraction : public testing::Test {
protected:
    void SetUp() override {
        makeDirs(m_dir / "home");
        makeDirs(m_dir / "system");
        makeDirs(m_dir / "Downloads");
        makeDirs(m_dir / "src");
        m_app.managerSource = readFile(kExtractor);
    }

    std::string home() const { return m_dir / "home"; }
    std::string channelRoot(const SampleApp& app) const {
        return home() + "/Library/Application Support/" + app.identifier + "/" + app.channel;
    }
    std::string stateFolder(const SampleApp& app) const { return channelRoot(app) + "/self-extraction"; }

    // Archives a fresh sample tree of app and returns the .tar.zst; the tar stays at <zst minus .zst>.
    std::string archive(const SampleApp& app, TarWriter writer, Compression compression, const std::string& tag) {
        std::string parent = m_dir / ("src/" + tag);
        makeDirs(parent);
        std::string root = makeSampleApp(parent, app);
        makeTar(parent, root.substr(parent.size() + 1), m_dir / ("src/" + tag + ".tar"), writer);
        compressTar(m_dir / ("src/" + tag + ".tar"), m_dir / ("src/" + tag + ".tar.zst"), compression);
        return m_dir / ("src/" + tag + ".tar.zst");
    }
    std::string sourceRoot(const SampleApp& app, const std::string& tag) const {
        return m_dir / ("src/" + tag + "/" + (app.rootName.empty() ? bundleFolderName(app) : app.rootName));
    }

    std::string bundle(const SampleApp& app, const std::string& zst, const std::string& folder = "Downloads",
                       const std::string& bundleName = "Example.app") {
        makeDirs(m_dir / folder);
        return makeSelfExtractingBundle(m_dir / folder, bundleName, kExtractor, metadataJson(app), app.hash, zst);
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> out = {"HOME=" + home(), "PATH=" + std::string(STANDIN_TOOLS_DIR) + ":/usr/bin:/bin",
                                        "STANDIN_OPEN_LOG=" + (m_dir / "open-record"),
                                        "MACOS_SYSTEM_ROOT=" + (m_dir / "system")};
        out.insert(out.end(), extra.begin(), extra.end());
        return out;
    }

    ProgramRun install(const std::string& bundlePath, const std::vector<std::string>& extra = {}) {
        std::string launcher = bundlePath + "/Contents/MacOS/Installer";
        return runProgram(launcher, {launcher}, environment(extra));
    }

    ProgramRun installWithHome(const std::string& bundlePath, const std::string& homePath) {
        std::vector<std::string> env = environment();
        env.front() = "HOME=" + homePath;
        std::string launcher = bundlePath + "/Contents/MacOS/Installer";
        return runProgram(launcher, {launcher}, env);
    }

    // Everything a successful install leaves, checked against the source tree and its tar.
    void expectInstalled(const SampleApp& app, const std::string& bundlePath, const std::string& tag) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(describeTree(bundlePath), describeTree(sourceRoot(app, tag)));
        EXPECT_FALSE(exists(bundlePath + ".previous"));
        EXPECT_EQ(listFolder(stateFolder(app)), std::vector<std::string>{app.hash + ".recipe.json"});
        EXPECT_EQ(modeOf(stateFolder(app)), 0700u);
        EXPECT_EQ(modeOf(stateFolder(app) + "/" + app.hash + ".recipe.json"), 0600u);
        EXPECT_FALSE(exists(stateFolder(app) + ".partial"));
        EXPECT_FALSE(exists(stateFolder(app) + ".previous"));
        // No temporary file of an interrupted write stays.
        EXPECT_EQ(listFolder(channelRoot(app)),
                  (std::vector<std::string>{".ferrowick-prepare.lock", ".ferrowick-uninstall.json", "self-extraction",
                                            "uninstall"}));
        std::string rebuilt = rebuildArchive(stateFolder(app) + "/" + app.hash + ".recipe.json", bundlePath);
        EXPECT_TRUE(rebuilt == readFile(m_dir / ("src/" + tag + ".tar"))) << "the rebuilt archive differs";
        EXPECT_TRUE(readFile(channelRoot(app) + "/uninstall") == app.managerSource) << "the manager is not the bundle's copy";
        EXPECT_EQ(modeOf(channelRoot(app) + "/uninstall"), 0755u);
        expectManifest(app, bundlePath);
    }

    // The manifest's exact bytes, with the token recomputed here from the recorded nonce.
    void expectManifest(const SampleApp& app, const std::string& bundlePath) {
        std::string text = readFile(channelRoot(app) + "/.ferrowick-uninstall.json");
        const std::string key = "\"install_nonce\": \"";
        std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << text;
        std::string nonce = text.substr(at + key.size(), 32);
        ASSERT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos) << nonce;
        std::string tokenInput = nonce + '\0' + app.identifier + '\0' + app.channel + '\0' + bundlePath + '\0';
        writeFile(m_dir / "token-input", tokenInput);
        ASSERT_EQ(runShell("sha256sum '" + (m_dir / "token-input") + "' | cut -c1-64 > '" + (m_dir / "token") + "'"), 0);
        std::string token = readFile(m_dir / "token").substr(0, 64);
        std::string expected = "{\n  \"schema_version\": 1,\n  \"install_nonce\": \"" + nonce +
                               "\",\n  \"identifier\": \"" + app.identifier + "\",\n  \"name\": \"" + app.name +
                               "\",\n  \"channel\": \"" + app.channel + "\",\n  \"version\": \"" + app.version +
                               "\",\n  \"app_bundle_path\": \"" + bundlePath + "\",\n  \"app_path_token\": \"" + token +
                               "\",\n  \"data_path_versions\": [\n    1\n  ],\n  \"install_root_name\": \"" +
                               app.channel + "\"\n}";
        EXPECT_EQ(text, expected);
    }

    std::string expectedErr(const SampleApp& app, const std::string& bundlePath) const {
        return "Self-extractor v1.3 starting...\n\nInstalling " + app.name +
               "...\nPreparing installation...\ncompressedBundleFileName: " + app.hash +
               ".tar.zst\nExtracting application files...\nTime taken to decompress and extract: N ns\n"
               "bundleFileName: " +
               bundleFolderName(app) +
               "\nInstalling application files...\nCreating shortcuts and integration...\n"
               "Installed macOS uninstaller: " +
               channelRoot(app) + "/uninstall\nInstallation completed successfully.\n";
        (void)bundlePath;
    }

    // Runs the self-extracting bundle under strace, killed at the when-th call of syscall (among
    // those on path when one is given).
    ProgramRun installKilled(const std::string& bundlePath, const std::string& syscall, int when,
                             const std::string& path = {}) {
        std::string launcher = bundlePath + "/Contents/MacOS/Installer";
        std::vector<std::string> arguments = {"strace", "-qq", "-o", "/dev/null"};
        if (!path.empty())
            arguments.insert(arguments.end(), {"-P", path});
        arguments.insert(arguments.end(), {"-e", "trace=" + syscall, "-e",
                                           "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when), launcher});
        // LeakSanitizer cannot run under a tracer.
        return runProgram("/usr/bin/strace", arguments, environment({"ASAN_OPTIONS=detect_leaks=0"}));
    }

    // The self-extracting bundle as it was downloaded.
    bool isInstaller(const std::string& path, const std::string& zst) const {
        return readFile(path + "/Contents/MacOS/Installer") == readFile(kExtractor) &&
               readFile(path + "/Contents/Resources/b1.tar.zst") == readFile(zst) &&
               exists(path + "/Contents/Resources/metadata.json");
    }

    // After a kill the bundle path holds a complete bundle. The self-extracting bundle: a rerun
    // from it completes the install. The application: it is whole and nothing reruns; whatever
    // the kill cut short beside it (state, uninstall manager) a later install of the channel
    // completes, clearing the leftovers.
    void expectWholeAfterKill(const std::string& bundlePath, const std::string& zst, const std::string& tag) {
        if (isInstaller(bundlePath, zst)) {
            auto rerun = install(bundlePath);
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            expectInstalled(m_app, bundlePath, tag);
            return;
        }
        ASSERT_EQ(describeTree(bundlePath), describeTree(sourceRoot(m_app, tag)))
            << "neither the installer nor the application is whole at the bundle path";
        std::string again = bundle(m_app, zst, "Again");
        auto rerun = install(again);
        EXPECT_EQ(rerun.status, 0) << rerun.err;
        expectInstalled(m_app, again, tag);
    }

    TempDir m_dir;
    SampleApp m_app;
};

TEST_F(SelfExtraction, InstallsArchivesOfEveryWriterAndCompression) {
    struct Row {
        const char* tag;
        TarWriter writer;
        Compression compression;
    };
    const Row rows[] = {
        {"ustar-check", TarWriter::GnuUstar, Compression::Checksum},
        {"gnu-nocheck", TarWriter::GnuGnu, Compression::NoChecksum},
        {"pax-frames", TarWriter::GnuPax, Compression::TwoFrames},
        {"python-check", TarWriter::PythonTarfile, Compression::Checksum},
        {"python-frames", TarWriter::PythonTarfile, Compression::TwoFrames},
        {"ustar-nocheck", TarWriter::GnuUstar, Compression::NoChecksum},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tag);
        SampleApp app = m_app;
        app.hash = std::string("h-") + row.tag;
        std::string zst = archive(app, row.writer, row.compression, row.tag);
        std::string folder = std::string("Downloads/") + row.tag;
        std::string bundlePath = bundle(app, zst, folder);
        (void)::unlink((m_dir / "open-record").c_str());
        auto run = install(bundlePath);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(withoutTiming(run.err), expectedErr(app, bundlePath));
        EXPECT_EQ(run.out, "");
        expectInstalled(app, bundlePath, row.tag);
        EXPECT_EQ(readFile(m_dir / "open-record"), "{\"args\":[\"-n\",\"" + bundlePath + "\"],\"launched\":null}\n");
    }
}

TEST_F(SelfExtraction, CanaryBundleKeepsTheDownloadedFolderName) {
    SampleApp app = m_app;
    app.channel = "canary";
    std::string zst = archive(app, TarWriter::GnuPax, Compression::Checksum, "canary");
    // Saved under another name than the archive's root (Example-canary.app).
    std::string bundlePath = bundle(app, zst, "Downloads", "Example Installer.app");
    auto run = install(bundlePath);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("bundleFileName: Example-canary.app\n"), std::string::npos);
    expectInstalled(app, bundlePath, "canary");
}

TEST_F(SelfExtraction, ShowsTheWindowUnderXvfb) {
    XvfbServer server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "window");
    std::string bundlePath = bundle(m_app, zst);
    auto run = install(bundlePath, {"DISPLAY=" + server.display(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory", "FERROWICK_INSTALLER_UI_AUTOCLOSE=1",
                                    "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(run.status, 0) << run.err;
    // With a window there is no terminal heading; the phase lines still go to standard error.
    EXPECT_EQ(run.err.find("Installing Example..."), std::string::npos);
    EXPECT_NE(run.err.find("Installation completed successfully.\n"), std::string::npos);
    expectInstalled(m_app, bundlePath, "window");
}

TEST_F(SelfExtraction, ReinstallReplacesStateAndRepairsLeftovers) {
    std::string zst1 = archive(m_app, TarWriter::GnuGnu, Compression::Checksum, "first");
    std::string bundlePath = bundle(m_app, zst1);
    ASSERT_EQ(install(bundlePath).status, 0);
    std::string firstManifest = readFile(channelRoot(m_app) + "/.ferrowick-uninstall.json");

    // The user downloads the next build to the same place; an interrupted earlier run left a
    // scratch folder (with a read-only folder in it), an old previous state and a stale
    // previous bundle; the state folder holds an old retained archive.
    SampleApp next = m_app;
    next.hash = "b2";
    next.version = "2.0.0";
    std::string zst2 = archive(next, TarWriter::GnuPax, Compression::Checksum, "second");
    ASSERT_EQ(runShell("rm -rf '" + bundlePath + "'"), 0);
    bundle(next, zst2);
    makeDirs(stateFolder(next) + ".partial/Example.app/Contents");
    ::chmod((stateFolder(next) + ".partial/Example.app/Contents").c_str(), 0500);
    makeDirs(stateFolder(next) + ".previous/junk");
    writeFile(stateFolder(next) + "/old.tar.zst", "old");
    makeDirs(bundlePath + ".previous/Contents");
    writeFile(bundlePath + ".previous/Contents/stale", "x");

    auto run = install(bundlePath);
    EXPECT_EQ(run.status, 0) << run.err;
    expectInstalled(next, bundlePath, "second");
    EXPECT_NE(readFile(channelRoot(next) + "/.ferrowick-uninstall.json"), firstManifest);
}

TEST_F(SelfExtraction, CorruptedArchiveLeavesThePreviousInstallationWhole) {
    std::string zst1 = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "good");
    std::string installed = bundle(m_app, zst1);
    ASSERT_EQ(install(installed).status, 0);
    std::string manifest = readFile(channelRoot(m_app) + "/.ferrowick-uninstall.json");
    auto installedTree = describeTree(installed);

    // Incompressible content is stored in raw blocks, where only the frame's content checksum
    // can notice a changed byte.
    SampleApp next = m_app;
    next.hash = "b3";
    std::string parent = m_dir / "src/bad";
    makeDirs(parent);
    std::string root = makeSampleApp(parent, next);
    ASSERT_EQ(runShell("head -c 400000 /dev/urandom > '" + root + "/Contents/Resources/noise.bin'"), 0);
    makeTar(parent, "Example.app", m_dir / "src/bad.tar", TarWriter::GnuPax);
    compressTar(m_dir / "src/bad.tar", m_dir / "src/bad.tar.zst", Compression::Checksum);
    std::string bad = readFile(m_dir / "src/bad.tar.zst");
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x01);
    writeFile(m_dir / "src/bad.tar.zst", bad);
    std::string other = bundle(next, m_dir / "src/bad.tar.zst", "Other");

    auto run = install(other);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with("Installation failed.\nerror: ReadFailed\n")) << run.err;
    EXPECT_EQ(describeTree(installed), installedTree);
    EXPECT_EQ(listFolder(stateFolder(m_app)), std::vector<std::string>{m_app.hash + ".recipe.json"});
    EXPECT_EQ(readFile(channelRoot(m_app) + "/.ferrowick-uninstall.json"), manifest);
    EXPECT_FALSE(exists(stateFolder(m_app) + ".partial"));
    EXPECT_TRUE(exists(other + "/Contents/Resources/b3.tar.zst"));
}

TEST_F(SelfExtraction, FailuresEndWithTheExitLine) {
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "fail");
    struct Row {
        const char* name;
        std::string metadata;
        std::vector<std::string> environment;  // replaces HOME when given
        std::string errTail;
    };
    const Row rows[] = {
        {"metadata missing", "", {}, "Installation failed.\nerror: FileNotFound\n"},
        {"metadata not JSON", "{", {}, "Installation failed.\nerror: UnexpectedEndOfInput\n"},
        {"two names", R"({"identifier":"a","name":"A","name":"B","channel":"stable","hash":"h"})", {},
         "Installation failed.\nerror: DuplicateField\n"},
        {"bad channel", R"({"identifier":"a","name":"A","channel":"beta","hash":"h"})", {},
         "Installation failed.\nerror: InvalidInstallIdentity\n"},
        {"HOME missing", metadataJson(m_app), {"PATH=/usr/bin:/bin"},
         "Preparing installation...\nInstallation failed.\nerror: EnvironmentVariableNotFound\n"},
        {"HOME relative", metadataJson(m_app), {"HOME=home"},
         "Preparing installation...\nInstallation failed.\nerror: InvalidUninstallLocation\n"},
        {"hash escapes", R"({"identifier":"com.example.app","name":"Example","channel":"stable","hash":"../../x"})", {},
         "Preparing installation...\nInstallation failed.\nerror: InvalidArchiveHash\n"},
        // HOME is opened without following a link, however it is written.
        {"HOME a link", metadataJson(m_app), {"HOME=" + (m_dir / "linked-home"), "PATH=/usr/bin:/bin"},
         "Preparing installation...\nInstallation failed.\nerror: SymLinkLoop\n"},
        {"HOME a link with a trailing /", metadataJson(m_app), {"HOME=" + (m_dir / "linked-home/"), "PATH=/usr/bin:/bin"},
         "Preparing installation...\nInstallation failed.\nerror: SymLinkLoop\n"},
    };
    makeDirs(m_dir / "real-home");
    ASSERT_EQ(::symlink((m_dir / "real-home").c_str(), (m_dir / "linked-home").c_str()), 0);
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string folder = "Fail/" + std::to_string(index++);
        makeDirs(m_dir / folder);
        std::string bundlePath =
            makeSelfExtractingBundle(m_dir / folder, "Example.app", kExtractor, row.metadata, m_app.hash, zst);
        if (row.metadata.empty())
            ::unlink((bundlePath + "/Contents/Resources/metadata.json").c_str());
        std::string launcher = bundlePath + "/Contents/MacOS/Installer";
        auto run = runProgram(launcher, {launcher}, row.environment.empty() ? environment() : row.environment);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.ends_with(row.errTail)) << run.err;
        EXPECT_TRUE(exists(bundlePath + "/Contents/MacOS/Installer"));
    }
    EXPECT_EQ(listFolder(m_dir / "real-home"), std::vector<std::string>{});
}

// Every rule of the home folder and the channel root that needs no extracted bundle refuses the
// install before anything is created or changed: the installer and the home folder stay exactly
// as they were (no channel root, no lock file, no extracted application).
TEST_F(SelfExtraction, AHomeThatTheInstallWouldRefuseChangesNothing) {
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "home");
    const std::string root = channelRoot(m_app);
    struct Row {
        const char* name;
        std::string home;
        std::string setup;  // shell, run in the sandbox
        const char* error;
    };
    const Row rows[] = {
        // The extracted bundle is reached through paths formed from HOME, which must be resolved.
        {"HOME with //", m_dir / "/home", "", "InvalidUninstallLocation"},
        {"HOME with /./", m_dir / "./home", "", "InvalidUninstallLocation"},
        {"HOME with /../", m_dir / "Downloads/../home", "", "InvalidUninstallLocation"},
        {"HOME ending in /.", m_dir / "home/.", "", "InvalidUninstallLocation"},
        {"state folder a link", home(), "mkdir -p '" + root + "/x' && ln -s x '" + root + "/self-extraction'",
         "InvalidUninstallLocation"},
        {"scratch folder a file", home(), "mkdir -p '" + root + "' && touch '" + root + "/self-extraction.partial'",
         "InvalidUninstallLocation"},
        {"channel folder a file", home(), "mkdir -p \"$(dirname '" + root + "')\" && touch '" + root + "'",
         "InvalidUninstallLocation"},
        {"Library a link", home(), "mkdir -p elsewhere && ln -s ../elsewhere home/Library", "InvalidUninstallLocation"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "elsewhere") + "' '" + (m_dir / "Downloads") + "' && mkdir -p '" + home() + "'"), 0);
        if (!row.setup.empty()) {
            ASSERT_EQ(runShell("cd '" + m_dir.path() + "' && " + row.setup), 0);
        }
        std::string bundlePath = bundle(m_app, zst);
        auto before = describeTree(m_dir.path());
        auto run = installWithHome(bundlePath, row.home);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.err.ends_with("Installation failed.\nerror: " + std::string(row.error) + "\n")) << run.err;
        EXPECT_EQ(run.err.find("compressedBundleFileName"), std::string::npos) << run.err;
        EXPECT_EQ(describeTree(m_dir.path()), before);
    }
}

// A home of "/" passes every rule of the home folder itself but not the uninstall integration's
// location rule; it is refused before the channel root is made below "/".
TEST_F(SelfExtraction, AHomeOfTheRootFolderIsRefusedBeforeAnythingIsMade) {
    SampleApp app = m_app;
    app.identifier = "com.example.root-home-" + std::to_string(::getpid());
    std::string zst = archive(app, TarWriter::GnuPax, Compression::Checksum, "root");
    makeDirs(m_dir / "Downloads");
    std::string bundlePath = makeSelfExtractingBundle(m_dir / "Downloads", "Example.app", kExtractor, metadataJson(app),
                                                      app.hash, zst);
    const std::string made = "/Library/Application Support/" + app.identifier;
    bool libraryThere = exists("/Library");
    auto before = describeTree(m_dir / "Downloads");
    auto run = installWithHome(bundlePath, "/");
    bool created = exists(made);
    (void)runShell("rm -rf '" + made + "'");
    if (!libraryThere)
        (void)runShell("rmdir '/Library/Application Support' /Library 2>/dev/null");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with("Installation failed.\nerror: InvalidUninstallLocation\n")) << run.err;
    EXPECT_FALSE(created);
    EXPECT_EQ(libraryThere, exists("/Library"));
    EXPECT_EQ(describeTree(m_dir / "Downloads"), before);
}

TEST_F(SelfExtraction, LaunchFailureStillSucceeds) {
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "noopen");
    std::string bundlePath = bundle(m_app, zst);
    std::string launcher = bundlePath + "/Contents/MacOS/Installer";
    auto run = runProgram(launcher, {launcher}, {"HOME=" + home(), "PATH=" + (m_dir / "empty")});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("Failed to spawn child process: error.FileNotFound\nInstallation failed.\n"),
              std::string::npos)
        << run.err;
    expectInstalled(m_app, bundlePath, "noopen");
}

// Contents copied straight into a folder beside the user's own files, then its launcher run: the
// folder is no application bundle, so the install ends before anything changes.
TEST_F(SelfExtraction, ContentsOutsideABundleChangeNothing) {
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "loose");
    std::string downloads = makeSelfExtractingBundle(m_dir.path(), "Downloads", kExtractor, metadataJson(m_app),
                                                     m_app.hash, zst);
    writeFile(downloads + "/holiday.jpg", "the user's photo");
    makeDirs(downloads + "/Projects");
    writeFile(downloads + "/Projects/plan.txt", "the user's plan");
    auto before = describeTree(downloads);

    auto run = install(downloads);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.ends_with("Preparing installation...\nInstallation failed.\nerror: InvalidInstallLocation\n"))
        << run.err;
    EXPECT_EQ(describeTree(downloads), before);
    EXPECT_EQ(listFolder(home()), std::vector<std::string>{});
}

// Two installers of one channel at once, the second started at several delays after the first:
// one installs, the other ends with InstallationBusy before changing anything, and nothing is
// lost. A lock held by another program (as an update preparation holds it) stops an install too.
TEST_F(SelfExtraction, TwoInstallersAtOnceOneInstallsTheOtherIsBusy) {
    if (runShell("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not available";
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "race");
    // Every read and write of both waits a little, so that an install lasts seconds (most of them
    // copying the manager, a copy of the extractor).
    auto slowInstall = [this](const std::string& bundlePath) {
        std::string launcher = bundlePath + "/Contents/MacOS/Installer";
        return runProgram("/usr/bin/strace",
                          {"strace", "-qq", "-o", "/dev/null", "-e", "trace=read,write", "-e",
                           "inject=read,write:delay_exit=300", launcher},
                          environment({"ASAN_OPTIONS=detect_leaks=0"}));
    };
    for (int delayMs : {0, 100, 400, 1500}) {
        SCOPED_TRACE(delayMs);
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "'"), 0);
        makeDirs(home());
        const std::string bundles[2] = {bundle(m_app, zst, "Downloads/first"), bundle(m_app, zst, "Downloads/second")};
        auto first = std::async(std::launch::async, slowInstall, bundles[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        auto second = std::async(std::launch::async, slowInstall, bundles[1]);
        const ProgramRun runs[2] = {first.get(), second.get()};

        int winner = runs[0].status == 0 ? 0 : 1;
        EXPECT_EQ(runs[winner].status, 0) << runs[winner].err;
        const ProgramRun& busy = runs[1 - winner];
        EXPECT_EQ(busy.status, 1);
        EXPECT_TRUE(busy.err.ends_with("Preparing installation...\nInstallation failed.\nerror: InstallationBusy\n"))
            << busy.err;
        expectInstalled(m_app, bundles[winner], "race");
        EXPECT_TRUE(isInstaller(bundles[1 - winner], zst));
        EXPECT_FALSE(exists(bundles[1 - winner] + ".previous"));
    }

    ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "'"), 0);
    makeDirs(channelRoot(m_app));
    platform::UniqueFd lock(::open((channelRoot(m_app) + "/.ferrowick-prepare.lock").c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(lock.get(), LOCK_EX | LOCK_NB), 0);
    std::string bundlePath = bundle(m_app, zst);
    auto before = describeTree(m_dir.path());
    auto run = install(bundlePath);
    EXPECT_TRUE(run.err.ends_with("Installation failed.\nerror: InstallationBusy\n")) << run.err;
    EXPECT_EQ(describeTree(m_dir.path()), before);
}

// SIGKILL at every rename and exchange of a fresh install and of a reinstall (an installation of
// the channel exists already): the bundle path always holds a complete bundle, and a rerun from
// it completes the install.
TEST_F(SelfExtraction, KilledAtEachRenameTheBundlePathStaysWhole) {
    if (runShell("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not available";
    // A small manager keeps each of the many installs short; it is never run here.
    m_app.managerSource = "#!/bin/sh\n";
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "kill");
    const std::string bundlePath = m_dir / "Downloads/Example.app";
    for (bool reinstall : {false, true}) {
        for (std::string syscall : {"renameat", "renameat2"}) {
            int killed = 0;
            for (int when = 1; when < 20; ++when) {
                SCOPED_TRACE((reinstall ? "reinstall, " : "fresh install, ") + syscall + " " + std::to_string(when));
                ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "' '" + (m_dir / "Again") + "'"), 0);
                makeDirs(home());
                if (reinstall) {
                    ASSERT_EQ(install(bundle(m_app, zst, "Downloads", "First.app")).status, 0);
                }
                bundle(m_app, zst);
                auto run = installKilled(bundlePath, syscall, when);
                if (run.signal != SIGKILL) {
                    // Fewer calls than `when`: the install went through.
                    EXPECT_EQ(run.status, 0) << run.err;
                    expectInstalled(m_app, bundlePath, "kill");
                    break;
                }
                ++killed;
                expectWholeAfterKill(bundlePath, zst, "kill");
            }
            EXPECT_GT(killed, 0) << syscall;
        }
    }
}

// The program is killed at the system call of other steps that change the disk; the same holds.
TEST_F(SelfExtraction, KilledAtEachStepRerunSucceeds) {
    if (runShell("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not available";
    // A small manager keeps each of the many installs short; it is never run here.
    m_app.managerSource = "#!/bin/sh\n";
    std::string zst = archive(m_app, TarWriter::GnuPax, Compression::Checksum, "kill");
    struct Row {
        const char* name;
        std::string syscall;
        std::string path;  // -P: the path (or the folder of the *at call's descriptor) to match
        int when;
    };
    std::string state = stateFolder(m_app);
    std::string bundlePath = m_dir / "Downloads/Example.app";
    const Row rows[] = {
        {"creating the scratch folder", "mkdirat", channelRoot(m_app), 1},
        {"creating the extracted root", "mkdirat", state + ".partial", 1},
        {"writing an extracted file", "write", state + ".partial/Example.app/Contents/Resources/data.bin", 1},
        {"writing the recipe", "fsync", state + ".partial/b1.recipe.json", 1},
        {"deleting the old state", "unlinkat", state + ".previous", 1},
        {"deleting the previous bundle", "unlinkat", bundlePath + ".previous/Contents/MacOS", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(runShell("rm -rf '" + home() + "' '" + (m_dir / "Downloads") + "' '" + (m_dir / "Again") + "'"), 0);
        makeDirs(home());
        // A first install, so that old state exists to be replaced.
        std::string first = bundle(m_app, zst, "Downloads", "First.app");
        ASSERT_EQ(install(first).status, 0);
        bundle(m_app, zst);
        auto killed = installKilled(bundlePath, row.syscall, row.when, row.path);
        EXPECT_EQ(killed.signal, SIGKILL) << "not killed: " << killed.err;
        expectWholeAfterKill(bundlePath, zst, "kill");
    }
}

}  // namespace
