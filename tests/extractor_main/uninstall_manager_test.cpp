// The uninstall manager end to end: the real extractor copied as "uninstall", an installation
// registered by its own bootstrap command in a sandbox home, every command of its grammar, what
// the uninstall removes and keeps, the refusals that must leave everything in place, and a run
// killed in the middle of its deletions.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "support/update_server.h"
#include "uninstall_fixture.h"

namespace {

using testing_support::exists;
using testing_support::makeDirs;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::runShell;
using testing_support::writeFile;
using uninstall_test::expectUninstalled;
using uninstall_test::Installation;
using uninstall_test::replaced;

// Starts the stand-in application from inside the bundle and waits until it is ready.
pid_t startInsideBundle(const std::string& executable, bool ignoreTerm) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string path = executable;
    std::string flag = "--ignore-term";
    char* argv[] = {path.data(), ignoreTerm ? flag.data() : nullptr, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    char buffer[8];
    if (error == 0)
        (void)!::read(fds[0], buffer, sizeof buffer);
    ::close(fds[0]);
    return error == 0 ? pid : -1;
}

enum class Outcome { Unchanged, AppRemoved, AllRemoved };

TEST(UninstallManager, CommandGrammar) {
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string err;
        Outcome outcome;
    };
    const std::string invalid = "error: InvalidArguments\n";
    const std::vector<Row> rows = {
        // Without a display the question answers as a cancel.
        {{}, 0, "", Outcome::Unchanged},
        {{"--uninstall"}, 0, "", Outcome::Unchanged},
        {{"--uninstall", "--quiet"}, 0, "", Outcome::AppRemoved},
        {{"--uninstall", "--quiet", "--delete-data"}, 0, "", Outcome::AllRemoved},
        {{"--quiet"}, 0, "", Outcome::AppRemoved},
        {{"--quiet", "--delete-data"}, 0, "", Outcome::AllRemoved},
        {{"--refresh-metadata", "--quiet"}, 0, "", Outcome::Unchanged},
        // The channel root's copy is not inside a bundle.
        {{"--bootstrap-install", "/tmp", "--quiet"},
         1,
         "Bootstrap install failed during macos: validate bundled manager: InvalidUninstallLocation\n"
         "error: InvalidUninstallLocation\n",
         Outcome::Unchanged},
        {{"--bootstrap-install", "", "--quiet"}, 1, invalid, Outcome::Unchanged},
        {{"--quiet", "--delete-data", "--uninstall"}, 1, invalid, Outcome::Unchanged},
        {{"--delete-data"}, 1, invalid, Outcome::Unchanged},
        {{"--uninstall", "--delete-data"}, 1, invalid, Outcome::Unchanged},
        {{"--delete-data", "--quiet"}, 1, invalid, Outcome::Unchanged},
        {{"--quiet", "--uninstall"}, 1, invalid, Outcome::Unchanged},
        {{"--quiet", "--quiet"}, 1, invalid, Outcome::Unchanged},
        {{"--QUIET"}, 1, invalid, Outcome::Unchanged},
        {{"--uninstall", "--quiet", "--delete-data", "--quiet"}, 1, invalid, Outcome::Unchanged},
        {{"--refresh-metadata"}, 1, invalid, Outcome::Unchanged},
        {{"--quiet", "--refresh-metadata"}, 1, invalid, Outcome::Unchanged},
        {{"--refresh-metadata", "--quiet", "--delete-data"}, 1, invalid, Outcome::Unchanged},
        {{"--bootstrap-install", "/tmp"}, 1, invalid, Outcome::Unchanged},
        {{"--bootstrap-install", "/tmp", "--quiet", "--delete-data"}, 1, invalid, Outcome::Unchanged},
        {{"--bootstrap-install", "/tmp", "--uninstall"}, 1, invalid, Outcome::Unchanged},
        {{""}, 1, invalid, Outcome::Unchanged},
        {{"--quiet", "--delete-data", "x", "y", "z"}, 1, invalid, Outcome::Unchanged},
    };
    for (const Row& row : rows) {
        std::string trace;
        for (const auto& a : row.arguments)
            trace += "[" + a + "] ";
        SCOPED_TRACE(trace);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        auto before = at.tree();
        std::string manifest = readFile(at.manifest);
        ProgramRun run = at.runManager(row.arguments);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(run.out, "");
        switch (row.outcome) {
        case Outcome::Unchanged:
            EXPECT_EQ(at.tree(), before);
            EXPECT_EQ(readFile(at.manifest), manifest);
            break;
        case Outcome::AppRemoved:
            expectUninstalled(at, false);
            // Nothing else was in the channel root, so it went too.
            EXPECT_FALSE(exists(at.root));
            EXPECT_TRUE(exists(at.supportId));
            break;
        case Outcome::AllRemoved:
            expectUninstalled(at, true);
            EXPECT_FALSE(exists(at.root));
            EXPECT_FALSE(exists(at.caches + "/stable"));
            EXPECT_FALSE(exists(at.logs + "/stable"));
            break;
        }
    }
}

TEST(UninstallManager, KeepingDataKeepsEveryOtherFileOfTheChannelRoot) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    writeFile(at.root + "/settings.json", "{}");
    makeDirs(at.root + "/Lyrics");
    writeFile(at.root + "/Lyrics/song.lrc", "[00:01] la");
    ProgramRun run = at.runManager({"--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    expectUninstalled(at, false);
    EXPECT_EQ(uninstall_test::treeOf(at.root), (std::set<std::string>{"settings.json", "Lyrics", "Lyrics/song.lrc"}));

    // With data the whole channel root goes, whatever it holds.
    Installation again;
    ASSERT_NO_FATAL_FAILURE(again.install());
    writeFile(again.root + "/settings.json", "{}");
    run = again.runManager({"--quiet", "--delete-data"});
    EXPECT_EQ(run.status, 0) << run.err;
    expectUninstalled(again, true);
    EXPECT_FALSE(exists(again.root));
}

// A folder 200 levels deep in the bundle, the state folder and the data folders is deleted under
// a limit of 256 open files (the macOS default), with and without the data.
TEST(UninstallManager, DeepFoldersGoUnderTheDefaultLimitOfOpenFiles) {
    std::string deep = "deep";
    for (int level = 1; level < 200; ++level)
        deep += "/d";
    for (bool deleteData : {false, true}) {
        SCOPED_TRACE(deleteData ? "with data" : "keeping data");
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        for (const std::string& folder :
             {at.bundle + "/Contents/Resources", at.root + "/self-extraction", at.caches + "/stable"}) {
            makeDirs(folder + "/" + deep);
            writeFile(folder + "/" + deep + "/bottom", "x");
        }
        std::string command = "ulimit -n 256 && exec \"$0\" --quiet";
        if (deleteData)
            command += " --delete-data";
        ProgramRun run = testing_support::runProgram("/bin/sh", {"/bin/sh", "-c", command, at.manager}, at.environment());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        expectUninstalled(at, deleteData);
        EXPECT_FALSE(exists(at.bundle));
        EXPECT_FALSE(exists(at.root + "/self-extraction"));
        EXPECT_EQ(exists(at.caches + "/stable"), !deleteData);
    }
}

TEST(UninstallManager, GoesOnWithoutTheBundleOrTheDataFolders) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    runShell("rm -rf '" + at.home + "/Applications' '" + at.caches + "' '" + at.logs + "'");
    ProgramRun run = at.runManager({"--quiet", "--delete-data"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(exists(at.root));
    EXPECT_TRUE(exists(at.supportId + "/canary/keep"));
    // The identifier folders are never created or removed.
    EXPECT_FALSE(exists(at.caches));
    EXPECT_TRUE(exists(at.supportId));
}

TEST(UninstallManager, RefusalsDeleteNothing) {
    struct Row {
        const char* name;
        std::function<void(Installation&)> change;
        std::vector<std::string> arguments;
        std::string err;
    };
    auto editManifest = [](const std::string& from, const std::string& to) {
        return [from, to](Installation& at) { writeFile(at.manifest, replaced(readFile(at.manifest), from, to)); };
    };
    const std::vector<Row> rows = {
        {"token changed",
         [](Installation& at) {
             std::string text = readFile(at.manifest);
             auto at_ = text.find("\"app_path_token\": \"") + 19;
             text[at_] = text[at_] == '0' ? '1' : '0';
             writeFile(at.manifest, text);
         },
         {"--quiet", "--delete-data"},
         "error: InvalidUninstallManifest\n"},
        {"another bundle recorded", editManifest("/Applications/Lyra.app\"", "/Applications/Other.app\""),
         {"--quiet"}, "error: InvalidUninstallManifest\n"},
        {"channel changed", editManifest("\"channel\": \"stable\"", "\"channel\": \"canary\""), {"--quiet"},
         "error: InvalidUninstallManifest\n"},
        {"manifest missing", [](Installation& at) { ::unlink(at.manifest.c_str()); }, {"--quiet"},
         "error: FileNotFound\n"},
        {"manifest too long",
         [](Installation& at) {
             writeFile(at.manifest, replaced(readFile(at.manifest), "{", "{\"pad\": \"" + std::string(70000, 'x') + "\","));
         },
         {"--quiet"}, "error: StreamTooLong\n"},
        {"bundle names another identifier",
         [](Installation& at) {
             writeFile(at.bundle + "/Contents/Resources/version.json",
                       replaced(uninstall_test::kVersionJson, "com.example.lyra", "com.example.other"));
         },
         {"--quiet"}, "error: InvalidUninstallManifest\n"},
        {"bundle folder reached through a link",
         [](Installation& at) {
             runShell("mv '" + at.home + "/Applications' '" + at.home + "/Real' && ln -s Real '" + at.home +
                      "/Applications'");
         },
         {"--quiet"}, "error: InvalidUninstallManifest\n"},
        {"caches identifier folder is a link",
         [](Installation& at) {
             runShell("mv '" + at.caches + "' '" + at.dir.path() + "/elsewhere' && ln -s '" + at.dir.path() +
                      "/elsewhere' '" + at.caches + "'");
         },
         {"--quiet", "--delete-data"}, "error: InvalidUninstallLocation\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        row.change(at);
        auto before = at.tree();
        ProgramRun run = at.runManager(row.arguments);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(at.tree(), before);
    }
}

// The bundle must prove it is the application before anything changes: otherwise the running
// application, the manager, the manifest and everything beside the bundle stay, so the person
// learns the application stayed and can retry. Empty folders left by a killed run still go.
TEST(UninstallManager, RefusesABundleThatDoesNotProveItIsTheApplication) {
    const std::string resources = "/Contents/Resources";
    struct Row {
        const char* name;
        std::function<void(Installation&)> change;
        bool refused;
    };
    const std::vector<Row> rows = {
        {"no version.json", [&](Installation& at) { ::unlink((at.bundle + resources + "/version.json").c_str()); },
         true},
        {"malformed version.json",
         [&](Installation& at) { writeFile(at.bundle + resources + "/version.json", "{\"identifier\":"); }, true},
        {"version.json a link to the right document",
         [&](Installation& at) {
             writeFile(at.dir / "version.json", uninstall_test::kVersionJson);
             runShell("ln -sf '" + (at.dir / "version.json") + "' '" + at.bundle + resources + "/version.json'");
         },
         true},
        {"version.json a folder",
         [&](Installation& at) {
             ::unlink((at.bundle + resources + "/version.json").c_str());
             makeDirs(at.bundle + resources + "/version.json");
         },
         true},
        {"Contents a link to a real bundle's Contents",
         [&](Installation& at) {
             runShell("mv '" + at.bundle + "/Contents' '" + (at.dir / "Contents") + "' && ln -s '" +
                      (at.dir / "Contents") + "' '" + at.bundle + "/Contents'");
         },
         true},
        {"a folder of the user's",
         [&](Installation& at) {
             runShell("rm -rf '" + at.bundle + "' && mkdir -p '" + at.bundle + "/Contents/Resources' && echo mine > '" +
                      at.bundle + "/notes.txt'");
         },
         true},
        {"only the empty folders of a killed run",
         [&](Installation& at) { runShell("rm -rf '" + at.bundle + "'/* && mkdir -p '" + at.bundle + resources + "'"); },
         false},
        {"only the bundle folder of a killed run", [&](Installation& at) { runShell("rm -rf '" + at.bundle + "'/*"); },
         false},
    };
    const std::string hex = "0123456789abcdef0123456789abcdef";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        for (const std::string& beside : {at.bundle + ".previous", at.bundle + ".update-" + hex}) {
            makeDirs(beside + resources);
            writeFile(beside + resources + "/version.json", uninstall_test::kVersionJson);
        }
        row.change(at);
        // The application runs from a folder the bundle keeps in every row that refuses.
        pid_t app = -1;
        if (row.refused) {
            std::string executable = at.bundle + "/Lyra-" + std::to_string(::getpid());
            uninstall_test::copyFile(SLEEPER_PATH, executable, 0755);
            app = startInsideBundle(executable, false);
            ASSERT_GT(app, 0);
        }
        auto before = at.tree();
        ProgramRun run = at.runManager({"--quiet", "--delete-data"});
        if (!row.refused) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            expectUninstalled(at, true);
            EXPECT_FALSE(exists(at.bundle + ".previous"));
            EXPECT_FALSE(exists(at.bundle + ".update-" + hex));
            EXPECT_FALSE(exists(at.root));
            continue;
        }
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "error: InvalidUninstallManifest\n");
        EXPECT_EQ(at.tree(), before);
        EXPECT_EQ(::waitpid(app, nullptr, WNOHANG), 0) << "the application was stopped";
        ::kill(app, SIGKILL);
        ::waitpid(app, nullptr, 0);
    }
}

TEST(UninstallManager, RemovesTheInstallationsLeftoversBesideTheBundle) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    const std::string apps = at.home + "/Applications/";
    const std::string hex = "0123456789abcdef0123456789abcdef";
    for (const std::string& name : std::vector<std::string>{"Lyra.app.previous", "Lyra.app.prepared-abc123", "Lyra.app.prepare-" + hex,
                             "Lyra.app.update-" + hex}) {
        makeDirs(apps + name + "/Contents/MacOS");
        writeFile(apps + name + "/Contents/MacOS/Lyra", "#!/bin/sh\n", 0755);
    }
    // Not the installation's: other names, other bundles, and files or links under its names.
    std::set<std::string> kept = {"Lyra.app.prepare-" + hex.substr(1), "Lyra.app.update-" + hex + "0",
                                  "Lyra.app.update-0123456789ABCDEF0123456789ABCDEF", "Lyra.app.prepared-",
                                  "Lyra.app.prepared-ABC", "Other.app.previous", "Lyra.app.old", "Lyra.apps.previous"};
    for (const std::string& name : kept)
        makeDirs(apps + name);
    writeFile(apps + "Lyra.app.prepared-x1", "a file");
    makeDirs(at.dir / "target");
    ::symlink((at.dir / "target").c_str(), (apps + "Lyra.app.update-fedcba9876543210fedcba9876543210").c_str());
    kept.insert({"Lyra.app.prepared-x1", "Lyra.app.update-fedcba9876543210fedcba9876543210"});

    ProgramRun run = at.runManager({"--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> left;
    for (const std::string& path : uninstall_test::treeOf(apps))
        if (path.find('/') == std::string::npos)
            left.insert(path);
    EXPECT_EQ(left, kept);
    EXPECT_TRUE(exists(at.dir / "target"));
}

// "<bundle>.previous" may be somebody else's copy of an application: it goes with the
// installation's other folders only when it holds no identity document or one that names the
// installation, whether the bundle itself was there or already gone.
TEST(UninstallManager, TheBundleKeptBesideGoesOnlyWhenItIsTheApplications) {
    const std::string other = R"({"identifier":"com.example.other","name":"O","channel":"stable","version":"1"})";
    const std::string canary = R"({"identifier":"com.example.lyra","name":"L","channel":"canary","version":"1"})";
    struct Row {
        const char* name;
        std::function<void(const std::string& previous)> make;
        bool kept;
    };
    const std::string resources = "/Contents/Resources";
    auto document = [&](const std::string& text) {
        return [text, resources](const std::string& previous) {
            makeDirs(previous + resources);
            writeFile(previous + resources + "/version.json", text);
        };
    };
    const std::vector<Row> rows = {
        {"names the installation", document(uninstall_test::kVersionJson), false},
        {"no identity document",
         [&](const std::string& previous) {
             makeDirs(previous + "/Contents/MacOS");
             writeFile(previous + "/Contents/MacOS/Lyra", "x");
         },
         false},
        {"empty", [](const std::string& previous) { makeDirs(previous); }, false},
        {"names another identifier", document(other), true},
        {"names another channel", document(canary), true},
        {"malformed document", document("{"), true},
        {"document is a link",
         [&](const std::string& previous) {
             makeDirs(previous + resources);
             writeFile(previous + ".json", uninstall_test::kVersionJson);
             ASSERT_EQ(::symlink((previous + ".json").c_str(), (previous + resources + "/version.json").c_str()), 0);
         },
         true},
        {"Resources is a link",
         [&](const std::string& previous) {
             document(uninstall_test::kVersionJson)(previous + ".real");
             makeDirs(previous + "/Contents");
             ASSERT_EQ(::symlink((previous + ".real" + resources).c_str(), (previous + resources).c_str()), 0);
         },
         true},
    };
    const std::string hex = "0123456789abcdef0123456789abcdef";
    for (bool bundlePresent : {true, false}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (bundlePresent ? "" : ", bundle already gone"));
            Installation at;
            ASSERT_NO_FATAL_FAILURE(at.install());
            const std::string previous = at.bundle + ".previous";
            row.make(previous);
            makeDirs(at.bundle + ".prepare-" + hex);
            if (!bundlePresent)
                runShell("rm -rf '" + at.bundle + "'");
            auto keptTree = uninstall_test::treeOf(previous);
            ProgramRun run = at.runManager({"--quiet"});
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            EXPECT_FALSE(exists(at.bundle));
            EXPECT_FALSE(exists(at.bundle + ".prepare-" + hex));
            EXPECT_EQ(exists(previous), row.kept);
            if (row.kept) {
                EXPECT_EQ(uninstall_test::treeOf(previous), keptTree);
            }
            expectUninstalled(at, false);
        }
    }
}

TEST(UninstallManager, StopsTheRunningApplicationFirst) {
    for (bool ignoresTerm : {false, true}) {
        SCOPED_TRACE(ignoresTerm ? "ignores SIGTERM" : "quits when asked");
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        const std::string executable = at.bundle + "/Contents/MacOS/Lyra";
        uninstall_test::copyFile(SLEEPER_PATH, executable, 0755);
        pid_t app = startInsideBundle(executable, ignoresTerm);
        ASSERT_GT(app, 0);
        auto started = std::chrono::steady_clock::now();
        ProgramRun run = at.runManager({"--quiet"});
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.status, 0) << run.err;
        int status = 0;
        ASSERT_EQ(::waitpid(app, &status, WNOHANG), app) << "the application still runs";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), ignoresTerm ? SIGKILL : SIGTERM);
        // One that ignores the request is forced after the grace period.
        if (ignoresTerm) {
            EXPECT_GE(took, std::chrono::milliseconds(4500));
        }
        expectUninstalled(at, false);
    }
}

TEST(UninstallManager, RefreshRecordsTheVersionAndKeepsTheRest) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    std::string before = readFile(at.manifest);
    writeFile(at.bundle + "/Contents/Resources/version.json",
              replaced(uninstall_test::kVersionJson, "\"1.0.0\"", "\"2.1.0\""));
    ProgramRun run = at.runManager({"--refresh-metadata", "--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(at.manifest), replaced(before, "\"version\": \"1.0.0\"", "\"version\": \"2.1.0\""));

    // The refreshed manifest still validates: the uninstall goes through.
    run = at.runManager({"--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    expectUninstalled(at, false);
}

TEST(UninstallManager, RefreshRefusesABundleOfAnotherBuildChannel) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    std::string before = readFile(at.manifest);
    writeFile(at.bundle + "/Contents/Resources/version.json", replaced(uninstall_test::kVersionJson, "\"1.0.0\"", "\"\""));
    ProgramRun run = at.runManager({"--refresh-metadata", "--quiet"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "error: InvalidInstalledIdentity\n");
    EXPECT_EQ(readFile(at.manifest), before);
}

const std::string kPhases[] = {"macos: validate bundled manager", "macos: validate requested root",
                               "macos: read version metadata", "macos: install integration", "macos: complete"};

std::string traceUpTo(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += "Bootstrap trace: " + kPhases[i] + "\n";
    return out;
}

TEST(UninstallManager, BootstrapTracesEveryPhaseInOrder) {
    Installation at;
    at.makeBundle();
    makeDirs(at.root);
    ProgramRun run = at.bootstrap(at.root, {"FERROWICK_BOOTSTRAP_TRACE="});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, traceUpTo(4) + "Installed macOS uninstaller: " + at.manager + "\n" +
                           "Bootstrap trace: macos: complete\n");
    // The registration names the bundle's display name and the root's own name.
    std::string manifest = readFile(at.manifest);
    EXPECT_NE(manifest.find("  \"name\": \"Lyra Lyrics\",\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("  \"install_root_name\": \"stable\"\n"), std::string::npos) << manifest;
    EXPECT_EQ(readFile(at.manager), readFile(EXTRACTOR_PATH));
}

TEST(UninstallManager, BootstrapFailureNamesThePhase) {
    struct Row {
        const char* name;
        std::function<std::string(Installation&)> prepare;  // returns the root to ask for
        std::size_t phasesReached;
        std::string error;
    };
    const std::vector<Row> rows = {
        {"relative root", [](Installation&) { return std::string("Library/x"); }, 2, "InvalidUninstallLocation"},
        {"root not in normal form", [](Installation& at) { return at.root + "/"; }, 2, "InvalidUninstallLocation"},
        {"root with a dot component", [](Installation& at) { return at.supportId + "/./stable"; }, 2,
         "InvalidUninstallLocation"},
        {"malformed version.json",
         [](Installation& at) {
             writeFile(at.bundle + "/Contents/Resources/version.json",
                       replaced(uninstall_test::kVersionJson, "\"stable\"", "\"beta\""));
             return at.root;
         },
         3, "InvalidInstalledIdentity"},
        {"version.json not an object",
         [](Installation& at) {
             writeFile(at.bundle + "/Contents/Resources/version.json", "[]");
             return at.root;
         },
         3, "UnexpectedToken"},
        {"root outside Library",
         [](Installation& at) {
             makeDirs(at.dir / "elsewhere/stable");
             return at.dir / "elsewhere/stable";
         },
         4, "InvalidUninstallLocation"},
        {"root named with a control byte",
         [](Installation& at) {
             makeDirs(at.supportId + "/bad\tname");
             return at.supportId + "/bad\tname";
         },
         4, "InvalidInstallLocation"},
        {"root missing", [](Installation& at) { return at.supportId + "/stable"; }, 4, "FileNotFound"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        at.makeBundle();
        makeDirs(at.supportId);
        std::string root = row.prepare(at);
        auto before = at.tree();
        ProgramRun run = at.bootstrap(root, {"FERROWICK_BOOTSTRAP_TRACE=1"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, traceUpTo(row.phasesReached) + "Bootstrap install failed during " +
                               kPhases[row.phasesReached - 1] + ": " + row.error + "\nerror: " + row.error + "\n");
        EXPECT_EQ(at.tree(), before);
    }

    // Without tracing only the failure line comes before the exit line.
    Installation at;
    at.makeBundle();
    ProgramRun run = at.bootstrap("relative");
    EXPECT_EQ(run.err, "Bootstrap install failed during macos: validate requested root: InvalidUninstallLocation\n"
                       "error: InvalidUninstallLocation\n");
}

TEST(UninstallManager, BootstrapOnlyFromTheRealManagerInsideABundle) {
    struct Row {
        const char* name;
        std::function<std::string(Installation&)> manager;  // returns the program to run
    };
    const std::vector<Row> rows = {
        {"not below Resources",
         [](Installation& at) {
             std::string path = at.bundle + "/Contents/MacOS/uninstall";
             uninstall_test::copyFile(EXTRACTOR_PATH, path, 0755);
             return path;
         }},
        {"bundle not named .app",
         [](Installation& at) {
             makeDirs(at.dir / "Lyra/Contents/Resources");
             uninstall_test::copyFile(EXTRACTOR_PATH, at.dir / "Lyra/Contents/Resources/uninstall", 0755);
             return at.dir / "Lyra/Contents/Resources/uninstall";
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        at.makeBundle();
        makeDirs(at.root);
        std::string program = row.manager(at);
        ProgramRun run = testing_support::runProgram(program, {program, "--bootstrap-install", at.root, "--quiet"},
                                                     at.environment());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "Bootstrap install failed during macos: validate bundled manager: InvalidUninstallLocation\n"
                           "error: InvalidUninstallLocation\n");
        EXPECT_FALSE(exists(at.manifest));
    }
}

// Polls until ready() holds, for at most 20 seconds.
bool waitFor(const std::function<bool()>& ready) { return testing_support::waitFor(ready, std::chrono::seconds(20)); }

// While a real update preparation holds the channel root's lock (waiting on a server that has
// not answered yet), an uninstall ends at once with InstallationBusy: the application still runs
// and nothing is deleted. Once the preparation has ended the uninstall goes through, and the lock
// file goes with the installation even when the preparation's request keeps the channel root.
TEST(UninstallManager, BusyWhileAPreparationHoldsTheLock) {
    testing_support::UpdateServer server;
    ASSERT_TRUE(server.running());
    server.setRoutes({{"/", {{"status", 404}, {"stall_before_head", 6}}}});
    const std::string baseUrl = server.origin("https") + "/lyra";
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install(replaced(uninstall_test::kVersionJson, "\"hash\":\"abc123\"",
                                                "\"hash\":\"abc123\",\"baseUrl\":\"" + baseUrl + "\"")));
    const std::string transaction = "00112233445566778899aabbccddeeff";
    const std::string request = at.root + "/.ferrowick-prepare-" + transaction + ".json";
    writeFile(request, R"({"schema_version":1,"transaction_id":")" + transaction +
                           R"(","identifier":"com.example.lyra","channel":"stable","version":"2.0","hash":"b2",)"
                           R"("base_hash":"abc123","platform":"macos","arch":"arm64","base_url":")" + baseUrl +
                           R"(","app_bundle_path":")" + at.bundle + R"(","channel_root":")" + at.root +
                           R"(","artifact_file":"stable-macos-arm64-b2.tar.zst","tar_size":10240,"tar_sha256":")" +
                           std::string(64, 'a') + "\"}");
    ProgramRun preparation;
    std::thread preparer([&] {
        preparation = testing_support::runProgram(
            EXTRACTOR_PATH, {EXTRACTOR_PATH, "--prepare-update", request, "--quiet"},
            {"HOME=" + at.home, "PATH=/usr/bin:/bin", "MACOS_SYSTEM_ROOT=" + server.systemRoot()});
    });
    bool asked = waitFor([&] { return !server.requests().empty(); });
    std::string executable = at.bundle + "/Contents/MacOS/Lyra";
    uninstall_test::copyFile(SLEEPER_PATH, executable, 0755);
    pid_t app = startInsideBundle(executable, false);
    ProgramRun busy;
    std::set<std::string> before;
    if (asked && app > 0) {
        before = at.tree();
        busy = at.runManager({"--quiet", "--delete-data"});
    }
    preparer.join();
    ASSERT_TRUE(asked) << "the preparation never reached the server: " << preparation.err;
    ASSERT_GT(app, 0);
    EXPECT_EQ(busy.status, 1);
    EXPECT_EQ(busy.err, "error: InstallationBusy\n");
    EXPECT_EQ(::waitpid(app, nullptr, WNOHANG), 0) << "the application was stopped";
    EXPECT_EQ(before.count("Library/Application Support/com.example.lyra/stable/.ferrowick-prepare.lock"), 1u);
    EXPECT_NE(preparation.status, 0);

    // Now free: the second uninstall stops the application and removes the installation.
    ProgramRun run = at.runManager({"--quiet"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(::waitpid(app, nullptr, WNOHANG), 0) << "the application still runs";
    expectUninstalled(at, false);
    EXPECT_FALSE(exists(at.root + "/.ferrowick-prepare.lock"));
    EXPECT_EQ(uninstall_test::namesIn(at.root), std::set<std::string>{".ferrowick-prepare-" + transaction + ".json"});
}

// Two uninstalls at once: the second one ends with InstallationBusy while the first waits for the
// application to quit, and changes nothing; the first then finishes.
TEST(UninstallManager, BusyWhileAnotherUninstallRuns) {
    Installation at;
    ASSERT_NO_FATAL_FAILURE(at.install());
    const std::string executable = at.bundle + "/Contents/MacOS/Lyra";
    uninstall_test::copyFile(SLEEPER_PATH, executable, 0755);
    // It ignores the request to quit, so the first uninstall holds the lock for its grace period.
    pid_t app = startInsideBundle(executable, true);
    ASSERT_GT(app, 0);
    ProgramRun first;
    std::thread uninstaller([&] { first = at.runManager({"--quiet"}); });
    bool locked = waitFor([&] { return exists(at.root + "/.ferrowick-prepare.lock"); });
    ProgramRun second;
    std::set<std::string> before;
    if (locked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        before = at.tree();
        second = at.runManager({"--quiet", "--delete-data"});
        EXPECT_EQ(at.tree(), before);
    }
    uninstaller.join();
    ::waitpid(app, nullptr, 0);
    ASSERT_TRUE(locked);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "error: InstallationBusy\n");
    EXPECT_EQ(first.status, 0) << first.err;
    expectUninstalled(at, false);
    EXPECT_FALSE(exists(at.root));
}

// Keeping the data removes what the installation's own programs leave in the channel root (the
// preparation's lock file, temporary files of writes cut short), so neither keeps the channel
// root in place; look-alikes of those temporary files stay.
TEST(UninstallManager, KeepingDataLeavesNoLockFileOrTemporaryFiles) {
    struct Row {
        const char* name;
        bool lockFile;
        bool temporaries;
    };
    const Row rows[] = {
        {"a preparation's lock file", true, false},
        {"temporary files of writes cut short", false, true},
        {"both", true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        if (row.lockFile)
            writeFile(at.root + "/.ferrowick-prepare.lock", "", 0600);
        if (row.temporaries) {
            uninstall_test::plantWriteLeftovers(at);
            ASSERT_EQ(uninstall_test::temporaryFilesIn(at.root).size(), 2u);
        }
        ProgramRun run = at.runManager({"--quiet"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        expectUninstalled(at, false);
        EXPECT_FALSE(exists(at.root));

        // Look-alikes keep the channel root, and only they stay in it.
        if (!row.temporaries)
            continue;
        Installation again;
        ASSERT_NO_FATAL_FAILURE(again.install());
        uninstall_test::plantWriteLeftovers(again);
        std::set<std::string> kept = uninstall_test::plantLookAlikes(again);
        if (row.lockFile)
            writeFile(again.root + "/.ferrowick-prepare.lock", "", 0600);
        run = again.runManager({"--quiet"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(uninstall_test::namesIn(again.root), kept);
        EXPECT_EQ(readFile(again.dir / "link-target"), "kept");
    }
}

// Bootstrap and refresh remove temporary files of writes cut short from the channel root, and
// nothing that only looks like one.
TEST(UninstallManager, BootstrapAndRefreshRemoveTemporaryFilesOfWritesCutShort) {
    for (bool bootstrap : {true, false}) {
        SCOPED_TRACE(bootstrap ? "bootstrap" : "refresh");
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        uninstall_test::plantWriteLeftovers(at);
        std::set<std::string> expected = uninstall_test::plantLookAlikes(at);
        // The lock file comes from the command itself, which writes under the channel root's lock.
        expected.insert({"uninstall", ".ferrowick-uninstall.json", "self-extraction", ".ferrowick-prepare.lock"});
        ProgramRun run = bootstrap ? at.bootstrap(at.root) : at.runManager({"--refresh-metadata", "--quiet"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(uninstall_test::namesIn(at.root), expected);
        EXPECT_EQ(readFile(at.dir / "link-target"), "kept");
    }
}

// A bootstrap or a refresh killed in the middle of writing the manager copy or the manifest
// leaves its temporary file; the next bootstrap, refresh or uninstall removes it.
TEST(UninstallManager, TemporaryFilesOfAKilledWriteGoAtTheNextCommand) {
    if (runShell("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "strace is not installed";
    enum class Command { Bootstrap, Refresh, Uninstall };
    struct Row {
        const char* name;
        Command killed;
        int rename;  // the rename the kill comes at
        Command next;
    };
    const Row rows[] = {
        {"bootstrap's manager copy, then bootstrap", Command::Bootstrap, 1, Command::Bootstrap},
        {"bootstrap's manifest, then refresh", Command::Bootstrap, 2, Command::Refresh},
        {"refresh's manifest, then uninstall", Command::Refresh, 1, Command::Uninstall},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Installation at;
        ASSERT_NO_FATAL_FAILURE(at.install());
        auto argv = [&](Command command) -> std::vector<std::string> {
            switch (command) {
            case Command::Bootstrap:
                return {at.bundle + "/Contents/Resources/uninstall", "--bootstrap-install", at.root, "--quiet"};
            case Command::Refresh:
                return {at.manager, "--refresh-metadata", "--quiet"};
            case Command::Uninstall:
                return {at.manager, "--quiet"};
            }
            return {};
        };
        std::vector<std::string> traced{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                        "inject=renameat:signal=SIGKILL:when=" + std::to_string(row.rename)};
        for (const std::string& word : argv(row.killed))
            traced.push_back(word);
        ProgramRun killed = testing_support::runProgram("/usr/bin/strace", traced, at.environment());
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
        ASSERT_EQ(uninstall_test::temporaryFilesIn(at.root).size(), 1u);

        std::vector<std::string> next = argv(row.next);
        ProgramRun run = testing_support::runProgram(next[0], next, at.environment());
        EXPECT_EQ(run.status, 0) << run.err;
        if (row.next == Command::Uninstall) {
            expectUninstalled(at, false);
            EXPECT_FALSE(exists(at.root));
            continue;
        }
        EXPECT_EQ(uninstall_test::namesIn(at.root), (std::set<std::string>{"uninstall", ".ferrowick-uninstall.json",
                                                                          "self-extraction", ".ferrowick-prepare.lock"}));
    }
}

// Kills the uninstall at its n-th deletion (unlink or rmdir), then runs it again: the rerun must
// finish the job whenever the manager is still there to be run.
TEST(UninstallManager, KilledDuringItsDeletionsAndRunAgain) {
    if (runShell("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "strace is not installed";
    for (bool deleteData : {false, true}) {
        int reruns = 0;
        for (int n = 1;; ++n) {
            SCOPED_TRACE((deleteData ? "with data, deletion " : "deletion ") + std::to_string(n));
            Installation at;
            ASSERT_NO_FATAL_FAILURE(at.install());
            std::vector<std::string> arguments{"--quiet"};
            if (deleteData)
                arguments.push_back("--delete-data");
            std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null",
                                          "-e", "inject=unlinkat:signal=SIGKILL:when=" + std::to_string(n),
                                          at.manager};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            ProgramRun killed = testing_support::runProgram("/usr/bin/strace", argv, at.environment());
            if (killed.status == 0) {
                // Fewer deletions than n: the run went through untouched.
                expectUninstalled(at, deleteData);
                break;
            }
            if (!exists(at.manager)) {
                // Past the manager itself nothing of the application is left to remove.
                EXPECT_FALSE(exists(at.bundle));
                continue;
            }
            ++reruns;
            ProgramRun rerun = at.runManager(arguments);
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_EQ(rerun.err, "");
            expectUninstalled(at, deleteData);
            // Neither the lock file the killed run made nor anything else keeps the channel root.
            EXPECT_FALSE(exists(at.root));
            ASSERT_LT(n, 200);
        }
        // The bundle alone takes a dozen deletions, each one a point where a rerun had to finish.
        EXPECT_GE(reruns, 10);
    }
}

}  // namespace
