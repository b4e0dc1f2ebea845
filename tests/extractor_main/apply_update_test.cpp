// Update application end to end: the real extractor runs as the helper copy in a sandbox HOME,
// with the stand-in open (below MACOS_SYSTEM_ROOT) and xattr (along PATH) recording their calls.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "extractor_main/apply_update_fixture.h"
#include "extractor_main/run_program.h"

extern char** environ;

namespace {

using testing_support::exists;
using testing_support::goneProcess;
using testing_support::readFile;
using testing_support::runProgram;
using testing_support::UpdateSandbox;

// A process standing in for the running application: it lives for a while, then exits and is
// reaped at once (a zombie would still answer the existence check).
class ParentProcess {
public:
    explicit ParentProcess(const char* seconds) {
        const char* argv[] = {"sleep", seconds, nullptr};
        EXPECT_EQ(::posix_spawnp(&m_pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        m_reaper = std::thread([this] {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_exited = std::chrono::steady_clock::now();
            m_done = true;
        });
    }
    ~ParentProcess() {
        if (!m_done)
            ::kill(m_pid, SIGKILL);
        m_reaper.join();
    }
    pid_t pid() const { return m_pid; }
    bool done() const { return m_done; }
    std::chrono::steady_clock::time_point exited() const { return m_exited; }

private:
    pid_t m_pid = -1;
    std::thread m_reaper;
    std::atomic<bool> m_done{false};
    std::chrono::steady_clock::time_point m_exited;
};

testing_support::ProgramRun apply(const UpdateSandbox& s, const std::string& program = "") {
    std::string path = program.empty() ? s.helper : program;
    return runProgram(path, {path, "--apply-update", s.planPath, "--quiet"}, s.environment());
}

std::string openCall(const std::string& bundle) {
    return R"({"args":[)" + testing_support::jsonQuote(bundle) + R"(],"launched":null})";
}

std::string xattrCall(const std::string& stagedBundle) {
    return R"({"args":["-r","-d","com.apple.quarantine",)" + testing_support::jsonQuote(stagedBundle) + "]}";
}

TEST(ApplyUpdate, BothSchemasReplaceTheBundleOnceTheApplicationHasExited) {
    for (int schema : {1, 2}) {
        SCOPED_TRACE(schema);
        ParentProcess parent("0.6");
        UpdateSandbox s(schema, static_cast<std::uint32_t>(parent.pid()));
        // Stale state of other builds and an old record: swept after success.
        testing_support::writeFile(s.selfExtraction + "/b1.tar", "old archive");
        testing_support::writeFile(s.selfExtraction + "/b1.recipe.json", "{}");
        testing_support::writeFile(s.selfExtraction + "/.b2." + s.txid + ".tar.zst.partial", "x");
        testing_support::writeFile(s.selfExtraction + "/notes.txt", "kept");
        std::string nonceBefore = s.manifestField("install_nonce");

        auto run = apply(s);
        auto finished = std::chrono::steady_clock::now();
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_TRUE(parent.done());
        EXPECT_LE(parent.exited(), finished);

        std::string staged = s.stage + "/Example.app";
        std::string expectedErr = "DEBUG: fixExecutablePermissions called with dir: " + staged + "\n" +
                                  "DEBUG: Processing executables list...\n" +
                                  "DEBUG: Skipping chmod on macOS app bundle to preserve code signature: " + staged +
                                  "/bin/launcher\n" + "DEBUG: Done with executables list\n" +
                                  "DEBUG: fixExecutablePermissions completed successfully\n" +
                                  "Removing quarantine attributes from: " + staged + "\n" +
                                  "Successfully removed quarantine attributes\n" + "Installed macOS uninstaller: " +
                                  s.root + "/uninstall\n";
        EXPECT_EQ(run.err, expectedErr);
        EXPECT_EQ(run.out, "");

        EXPECT_EQ(s.verifyNewBundle(s.bundle), "ok");
        EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
        // Written under the file-creation mask (022 here), like the manifest beside it.
        struct stat resultStatus{};
        ASSERT_EQ(::stat(s.resultPath.c_str(), &resultStatus), 0);
        EXPECT_EQ(resultStatus.st_mode & 0777, 0644u);
        EXPECT_EQ(s.manifestField("version"), s.newVersion);
        EXPECT_NE(s.manifestField("install_nonce"), nonceBefore);
        EXPECT_EQ(s.manifestField("name"), s.displayName);
        EXPECT_EQ(readFile(s.root + "/uninstall"), "manager 2.0.0\n");

        EXPECT_FALSE(exists(s.bundle + ".previous"));
        EXPECT_FALSE(exists(s.stage));
        EXPECT_FALSE(exists(s.helper));
        EXPECT_FALSE(exists(s.planPath));
        EXPECT_EQ(testing_support::runShell("ls -A '" + s.selfExtraction + "' | sort > '" + s.dir.path() + "/left'"), 0);
        std::string kept = schema == 1 ? "b2.tar\nnotes.txt\n" : "b2.recipe.json\nnotes.txt\n";
        EXPECT_EQ(readFile(s.dir / "left"), kept);

        std::vector<std::string> calls = {xattrCall(staged), openCall(s.bundle)};
        EXPECT_EQ(s.toolCalls(), calls);
    }
}

}  // namespace

namespace {

enum class Result { None, Written };
enum class Kept { No, Yes };

struct PlanRow {
    const char* name;
    int schema;
    std::function<void(UpdateSandbox&)> change;
    std::string error;
    Result result;
    Kept plan;
    Kept helper;
    bool opened;
    std::string errLine = {};          // a line standard error must hold
    std::string program = {};          // relative to the sandbox; empty: the helper copy
    std::vector<std::string> dropEnv = {};
};

void replaceWithLink(const std::string& path, const std::string& movedTo) {
    ASSERT_EQ(::rename(path.c_str(), movedTo.c_str()), 0);
    ASSERT_EQ(::symlink(movedTo.c_str(), path.c_str()), 0);
}

TEST(ApplyUpdate, PlanRulesDecideWhatIsWrittenDeletedAndRelaunched) {
    using S = UpdateSandbox;
    const std::string gate = "Warning: Refusing to relaunch an unvalidated update target: error.";
    const PlanRow rows[] = {
        {"schema 3", 1, [](S& s) { s.set("schema_version", "3"); }, "InvalidUpdatePlan", Result::None, Kept::Yes,
         Kept::No, false, gate + "InvalidUpdatePlan"},
        {"parent pid 0", 1, [](S& s) { s.set("parent_pid", "0"); }, "InvalidUpdatePlan", Result::None, Kept::Yes,
         Kept::No, false, gate + "InvalidUpdatePlan"},
        {"uppercase transaction id: not this helper", 1,
         [](S& s) { s.set("transaction_id", testing_support::jsonQuote("0123456789ABCDEF0123456789abcdef")); },
         "InvalidUpdatePlan", Result::None, Kept::Yes, Kept::Yes, false},
        {"unknown channel", 1, [](S& s) { s.set("channel", "\"beta\""); }, "InvalidUpdatePlan", Result::None,
         Kept::Yes, Kept::No, false, gate + "InvalidUpdateIdentity"},
        {"hash of 14 characters: relaunch after the wait", 1, [](S& s) { s.set("hash", "\"abcdefghijklmn\""); },
         "InvalidUpdatePlan", Result::None, Kept::Yes, Kept::No, true},
        {"version with a control byte", 1, [](S& s) { s.set("version", "\"2.0\\u0001\""); }, "InvalidUpdatePlan",
         Result::None, Kept::Yes, Kept::No, true},
        {"unsafe identifier", 1, [](S& s) { s.set("identifier", "\"..\""); }, "InvalidUpdateIdentity", Result::None,
         Kept::Yes, Kept::No, false, gate + "InvalidUpdateIdentity"},
        {"HOME missing", 1, [](S&) {}, "EnvironmentVariableNotFound", Result::None, Kept::Yes, Kept::No, false,
         gate + "EnvironmentVariableNotFound", {}, {"HOME="}},
        {"channel root with a trailing slash", 1,
         [](S& s) { s.set("channel_root", testing_support::jsonQuote(s.root + "/")); }, "InvalidUpdatePath",
         Result::None, Kept::Yes, Kept::No, false, gate + "InvalidUpdatePath"},
        {"result path elsewhere", 1,
         [](S& s) { s.set("result_path", testing_support::jsonQuote(s.root + "/result.json")); }, "InvalidUpdatePath",
         Result::None, Kept::No, Kept::No, true},
        {"result path is a link", 1,
         [](S& s) {
             testing_support::writeFile(s.dir / "target", "");
             ASSERT_EQ(::symlink((s.dir / "target").c_str(), s.resultPath.c_str()), 0);
         },
         "InvalidUpdatePath", Result::None, Kept::No, Kept::No, true},
        {"schema 1 with a staging path", 1, [](S& s) { s.set("staging_path", testing_support::jsonQuote(s.bundle)); },
         "InvalidUpdatePlan", Result::Written, Kept::No, Kept::No, true},
        {"payload named for another build", 1,
         [](S& s) { s.set("retained_tar_path", testing_support::jsonQuote(s.selfExtraction + "/b3.tar")); },
         "InvalidUpdatePath", Result::Written, Kept::No, Kept::No, true},
        {"payload reached through a link", 1, [](S& s) { replaceWithLink(s.payload, s.dir / "elsewhere.tar"); },
         "InvalidUpdatePath", Result::Written, Kept::No, Kept::No, true},
        {"schema 2 without a record", 2,
         [](S& s) { ::unlink((s.selfExtraction + "/.ferrowick-prepared-update.json").c_str()); },
         "InvalidPreparedUpdate", Result::Written, Kept::No, Kept::No, true},
        {"schema 2 record of another version", 2,
         [](S& s) {
             std::string path = s.selfExtraction + "/.ferrowick-prepared-update.json";
             std::string text = testing_support::readFile(path);
             text.replace(text.find("\"2.0.0\""), 7, "\"2.0.1\"");
             testing_support::writeFile(path, text);
         },
         "InvalidPreparedUpdate", Result::Written, Kept::No, Kept::No, true},
        {"prepared stage reached through a link", 2, [](S& s) { replaceWithLink(s.stage, s.dir / "stage"); },
         "InvalidUpdatePath", Result::Written, Kept::No, Kept::No, true},
        {"bundle is a link", 1,
         [](S& s) {
             ::unlink((s.root + "/.ferrowick-uninstall.json").c_str());
             replaceWithLink(s.bundle, s.dir / "Real.app");
         },
         "InvalidUpdatePath", Result::Written, Kept::No, Kept::No, false, gate + "InvalidUpdatePath"},
        {"installed bundle of another channel, no manifest", 1,
         [](S& s) {
             ::unlink((s.root + "/.ferrowick-uninstall.json").c_str());
             std::string path = s.bundle + "/Contents/Resources/version.json";
             std::string text = readFile(path);
             text.replace(text.find("\"stable\""), 8, "\"canary\"");
             testing_support::writeFile(path, text);
         },
         "InvalidUpdateIdentity", Result::Written, Kept::No, Kept::No, false, gate + "InvalidUpdateIdentity"},
        {"installed version.json missing, no manifest", 1,
         [](S& s) {
             ::unlink((s.root + "/.ferrowick-uninstall.json").c_str());
             ::unlink((s.bundle + "/Contents/Resources/version.json").c_str());
         },
         "FileNotFound", Result::Written, Kept::No, Kept::No, false, gate + "FileNotFound"},
        {"retained_tar_path null", 1, [](S& s) { s.set("retained_tar_path", "null"); }, "UnexpectedToken",
         Result::None, Kept::Yes, Kept::Yes, false},
        {"unknown key", 1, [](S& s) { s.set("artifact_file", "\"x.tar.zst\""); }, "UnknownField", Result::None,
         Kept::Yes, Kept::Yes, false},
        {"missing key", 1, [](S& s) { s.erase("parent_pid"); }, "MissingField", Result::None, Kept::Yes, Kept::Yes,
         false},
        {"repeated key", 1, [](S& s) { s.plan.emplace_back("hash", "\"b2\""); }, "DuplicateField", Result::None,
         Kept::Yes, Kept::Yes, false},
        {"65537 bytes", 1,
         [](S& s) {
             std::string text = s.planText();
             s.writePlan(text + std::string(65537 - text.size(), ' '));
         },
         "InvalidUpdatePlan", Result::None, Kept::Yes, Kept::Yes, false},
        {"65536 bytes", 1,
         [](S& s) {
             std::string text = s.planText();
             s.writePlan(text + std::string(65536 - text.size(), ' '));
         },
         "", Result::Written, Kept::No, Kept::No, true},
        {"helper reached through a link", 1,
         [](S& s) { replaceWithLink(s.helper, s.dir / ("ferrowick-update-" + s.txid)); }, "InvalidUpdatePath",
         Result::Written, Kept::No, Kept::Yes, true},
        {"helper in a linked folder", 1,
         [](S& s) { ASSERT_EQ(::symlink(s.root.c_str(), (s.dir / "linked").c_str()), 0); }, "InvalidUpdateHelper",
         Result::Written, Kept::No, Kept::Yes, true, {}, "linked/ferrowick-update-0123456789abcdef0123456789abcdef"},
        {"not the helper copy", 1, [](S&) {}, "InvalidUpdateHelper", Result::Written, Kept::No, Kept::Yes, true, {},
         "extractor"},
    };
    for (const PlanRow& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema, goneProcess());
        bool rewritesPlan = std::string_view(row.name).find("bytes") == std::string_view::npos;
        row.change(s);
        if (rewritesPlan)
            s.writePlan();
        std::string program = row.program.empty() ? s.helper : s.dir / row.program;
        if (row.program == "extractor")
            program = EXTRACTOR_PATH;
        std::vector<std::string> env = s.environment();
        for (const std::string& drop : row.dropEnv)
            std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(drop); });
        auto run = runProgram(program, {program, "--apply-update", s.planPath, "--quiet"}, env);

        if (row.error.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.err.ends_with("error: " + row.error + "\n")) << run.err;
            if (row.result == Result::Written) {
                EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, "validating", row.error));
            } else {
                EXPECT_FALSE(exists(s.resultPath) && readFile(s.resultPath).find("schema_version") != std::string::npos);
            }
            bool linked = exists(s.dir / "Real.app");
            bool altered = std::string_view(row.name).starts_with("installed");
            if (!altered) {
                EXPECT_EQ(s.bundleAt(linked ? s.dir / "Real.app" : s.bundle), "old");
            }
        }
        if (!row.errLine.empty()) {
            EXPECT_NE(run.err.find(row.errLine + "\n"), std::string::npos) << run.err;
        }
        EXPECT_EQ(exists(s.planPath), row.plan == Kept::Yes);
        struct ::stat st {};
        EXPECT_EQ(::lstat(s.helper.c_str(), &st) == 0, row.helper == Kept::Yes);
        std::vector<std::string> expectedCalls;
        if (!row.error.empty() && row.opened)
            expectedCalls = {openCall(s.bundle)};
        if (row.error.empty())
            expectedCalls = {xattrCall(s.stage + "/Example.app"), openCall(s.bundle)};
        EXPECT_EQ(s.toolCalls(), expectedCalls);
    }
}

}  // namespace

namespace {

// Crash safety: strace kills the helper at the n-th call of each system call that changes the
// disk (every rename and the exchange of the swap among them), for every n until a run gets
// through. After each kill the bundle path holds a complete bundle, old or new, and running the
// same plan again, without preparing anything again, completes the update: a kill before the
// exchange leaves the old bundle for the rerun to replace; after it the rerun finishes the
// committed update with a consumed stage.
TEST(ApplyUpdate, KilledAtEveryDiskStepTheBundleStaysWholeAndARerunCompletes) {
    if (testing_support::runShell("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not available";
    const char* syscalls[] = {"renameat2", "renameat", "unlinkat", "mkdirat", "fsync"};
    for (int schema : {1, 2}) {
        for (const char* syscall : syscalls) {
            int cuts = 0;
            int cutsAfterTheSwap = 0;
            for (int when = 1;; ++when, ++cuts) {
                SCOPED_TRACE(std::to_string(schema) + " " + syscall + " " + std::to_string(when));
                UpdateSandbox s(schema, goneProcess());
                std::vector<std::string> env = s.environment();
                env.push_back("ASAN_OPTIONS=detect_leaks=0");
                std::vector<std::string> arguments = {"strace", "-qq", "-o", "/dev/null", "-e",
                                                      std::string("trace=") + syscall, "-e",
                                                      std::string("inject=") + syscall +
                                                          ":signal=KILL:when=" + std::to_string(when),
                                                      s.helper, "--apply-update", s.planPath, "--quiet"};
                auto killed = runProgram("/usr/bin/strace", arguments, env);
                if (killed.status == 0)
                    break;  // no such call left: every step has been cut once
                // strace ends the way its tracee did.
                ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.err;
                std::string at = s.bundleAt(s.bundle);
                ASSERT_TRUE(at == "old" || at == "new") << at;
                ASSERT_LT(when, 200);
                if (at == "new")
                    ++cutsAfterTheSwap;

                if (!exists(s.planPath) || !exists(s.helper)) {
                    // Killed while cleaning up after the swap: the update is in place.
                    EXPECT_EQ(at, "new");
                    continue;
                }
                auto rerun = runProgram(s.helper, {s.helper, "--apply-update", s.planPath, "--quiet"}, env);
                ASSERT_EQ(rerun.status, 0) << rerun.err;
                EXPECT_EQ(s.bundleAt(s.bundle), "new");
                EXPECT_FALSE(exists(s.bundle + ".previous"));
                EXPECT_FALSE(exists(s.stage));
                EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
                EXPECT_EQ(s.manifestField("version"), s.newVersion);
                EXPECT_EQ(readFile(s.root + "/uninstall"), "manager 2.0.0\n");
                // The new build's payload stays for the next preparation.
                EXPECT_TRUE(exists(s.payload));
                EXPECT_FALSE(exists(s.planPath));
                EXPECT_FALSE(exists(s.helper));
            }
            // The swap's exchange and the move of the old bundle aside were both cut.
            if (std::string_view(syscall) == "renameat2") {
                EXPECT_GE(cuts, 2);
            }
            // Every call but mkdirat also cut runs after their exchange (renameat: the manager,
            // the manifest and the result).
            std::string_view name = syscall;
            EXPECT_GE(cutsAfterTheSwap, name == "renameat" ? 3 : name == "mkdirat" ? 0 : 1);
        }
    }
}

}  // namespace

namespace {

// Where the state of the stage stands beside a damaged copy of the new build at the bundle path.
enum class Stage {
    Prepared,   // the prepared stage as preparation left it
    Extracted,  // an update stage holding the retained tar's bundle
    Gone,       // no stage
    Emptied,    // the stage folder, empty
    HoldsOld,   // the stage holding the old build as its one bundle, nothing set aside
};

enum class Outcome { NewBuildApplied, OldBuildRestored };

// A copy of the new build with its launcher changed and a resource deleted stands at the bundle
// path, with the old build set aside or in the stage as an exchange of this plan would leave it
// (or beside a stage that no exchange touched). Such a state is no proof of an exchange: the run
// either applies the new build it can prove or puts the old build back and fails, and never
// reports success for the damaged copy.
TEST(ApplyUpdate, ADamagedNewBuildAtTheBundlePathIsNeverTakenForAFinishedSwap) {
    struct Row {
        const char* name;
        int schema;
        Stage stage;
        bool uninstallManagerDeleted;
        Outcome outcome;
    };
    const Row rows[] = {
        {"prepared stage intact, old build set aside", 2, Stage::Prepared, false, Outcome::NewBuildApplied},
        {"update stage holding the new build, old build set aside", 1, Stage::Extracted, false,
         Outcome::NewBuildApplied},
        {"no update stage, old build set aside", 1, Stage::Gone, false, Outcome::NewBuildApplied},
        {"no update stage, old build set aside, copy without its uninstall manager", 1, Stage::Gone, true,
         Outcome::NewBuildApplied},
        {"update stage holding the old build", 1, Stage::HoldsOld, false, Outcome::NewBuildApplied},
        {"prepared stage gone, old build set aside", 2, Stage::Gone, false, Outcome::OldBuildRestored},
        {"prepared stage emptied, old build set aside", 2, Stage::Emptied, false, Outcome::OldBuildRestored},
        {"prepared stage holding the old build", 2, Stage::HoldsOld, false, Outcome::OldBuildRestored},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema, goneProcess());
        std::string previous = s.bundle + ".previous";
        auto sh = [](const std::string& command) { ASSERT_EQ(testing_support::runShell(command), 0) << command; };
        switch (row.stage) {
        case Stage::Prepared:
            break;
        case Stage::Extracted:
            sh("mkdir '" + s.stage + "' && tar -C '" + s.stage + "' -xf '" + s.payload + "'");
            break;
        case Stage::Gone:
            sh("rm -rf '" + s.stage + "'");
            break;
        case Stage::Emptied:
        case Stage::HoldsOld:
            sh("rm -rf '" + s.stage + "' && mkdir '" + s.stage + "'");
            break;
        }
        std::string oldBundleTo = row.stage == Stage::HoldsOld ? s.stage + "/Example.app" : previous;
        sh("mv '" + s.bundle + "' '" + oldBundleTo + "' && cp -a '" + s.newTree + "' '" + s.bundle + "'");
        testing_support::writeFile(s.bundle + "/Contents/MacOS/launcher", "#!/bin/sh\nexit 1\n", 0755);
        sh("rm '" + s.bundle + "/Contents/Resources/data.bin'");
        if (row.uninstallManagerDeleted)
            sh("rm '" + s.bundle + "/Contents/Resources/uninstall'");
        std::string damage = s.verifyNewBundle(s.bundle);
        ASSERT_NE(damage, "ok");

        auto run = apply(s);
        if (row.outcome == Outcome::NewBuildApplied) {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(s.bundleAt(s.bundle), "new");
            EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
            EXPECT_EQ(s.manifestField("version"), s.newVersion);
            // A first run: the staged build is prepared and launched.
            std::vector<std::string> calls = {xattrCall(s.stage + "/Example.app"), openCall(s.bundle)};
            EXPECT_EQ(s.toolCalls(), calls);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.err.ends_with("error: " + damage + "\n")) << run.err;
            EXPECT_EQ(s.bundleAt(s.bundle), "old");
            EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, "validating_payload", damage));
            EXPECT_EQ(s.manifestField("version"), s.oldVersion);
            // The old build is relaunched at once.
            std::vector<std::string> calls = {openCall(s.bundle)};
            EXPECT_EQ(s.toolCalls(), calls);
        }
        EXPECT_FALSE(exists(previous));
        EXPECT_FALSE(exists(s.stage));
        EXPECT_FALSE(exists(s.helper));
        EXPECT_FALSE(exists(s.planPath));
    }
}

}  // namespace

namespace {

// Where a kill of the helper past the swap's exchange leaves the old build.
enum class OldBuild {
    SetAside,  // at "<bundle>.previous": killed at the first rename of the integration's manager write
    InStage,   // in the stage: killed at the rename that would set it aside, right after the exchange
};

// A run of the plan with the helper copy, killed by strace at the step that leaves the old build
// where asked; the new build then holds the bundle path.
void killPastTheExchange(const UpdateSandbox& s, OldBuild oldBuild) {
    const char* syscall = oldBuild == OldBuild::SetAside ? "renameat" : "renameat2";
    const char* when = oldBuild == OldBuild::SetAside ? "1" : "2";
    std::vector<std::string> env = s.environment();
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto killed = runProgram("/usr/bin/strace",
                             {"strace", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + syscall, "-e",
                              std::string("inject=") + syscall + ":signal=KILL:when=" + when, s.helper,
                              "--apply-update", s.planPath, "--quiet"},
                             env);
    ASSERT_TRUE(killed.signal == SIGKILL || killed.status == 128 + SIGKILL) << killed.err;
    ASSERT_EQ(s.bundleAt(s.bundle), "new");
    if (oldBuild == OldBuild::SetAside) {
        ASSERT_EQ(s.bundleAt(s.bundle + ".previous"), "old");
    } else {
        ASSERT_EQ(s.bundleAt(s.stage + "/Example.app"), "old");
        ASSERT_FALSE(exists(s.bundle + ".previous"));
    }
    ASSERT_EQ(s.manifestField("version"), s.oldVersion);
}

// Runs a shell command that must succeed.
void sh(const std::string& command) { ASSERT_EQ(testing_support::runShell(command), 0) << command; }

// A run killed past its exchange leaves the new build at the bundle path and the old build aside;
// a rerun of the plan finishes the update only when it can prove the new build. When something the
// proof needs was spoiled after the kill (the bundle, the payload, the stage), the rerun fails and
// puts the old build back at the bundle path whole before it reports the failure and relaunches
// the application: what the result says is what is installed, and no copy of the old build is
// left behind for a later run to lose.
TEST(ApplyUpdate, ARerunThatCannotProveAKilledRunsNewBuildPutsTheOldBuildBack) {
    if (testing_support::runShell("strace -V > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not available";
    using S = UpdateSandbox;
    struct Row {
        const char* name;
        int schema;
        OldBuild oldBuild;
        std::function<void(S&)> spoil;
        std::string phase;    // the result's phase; empty: the update is applied
        std::string message;  // the result's message, the error the rerun ends with
        bool prepares = false;  // the rerun starts over and runs xattr on the staged bundle
    };
    auto rm = [](std::string relative) { return [relative](S& s) { sh("rm -rf '" + s.bundle + relative + "'"); }; };
    const Row rows[] = {
        {"schema 2, old build set aside, new launcher deleted", 2, OldBuild::SetAside, rm("/Contents/MacOS/launcher"),
         "validating", "InvalidUpdatePath"},
        {"schema 2, old build set aside, new uninstall manager deleted", 2, OldBuild::SetAside,
         rm("/Contents/Resources/uninstall"), "validating", "InvalidUpdatePath"},
        {"schema 2, old build in the stage, new launcher deleted", 2, OldBuild::InStage,
         rm("/Contents/MacOS/launcher"), "validating", "InvalidUpdatePath"},
        {"schema 1, old build set aside, retained tar deleted", 1, OldBuild::SetAside,
         [](S& s) { sh("rm '" + s.payload + "'"); }, "validating", "InvalidUpdatePath"},
        {"schema 1, old build in the stage, retained tar deleted", 1, OldBuild::InStage,
         [](S& s) { sh("rm '" + s.payload + "'"); }, "validating", "InvalidUpdatePath"},
        {"schema 2, old build set aside, recipe deleted", 2, OldBuild::SetAside,
         [](S& s) { sh("rm '" + s.payload + "'"); }, "validating", "InvalidUpdatePath"},
        {"schema 1, old build set aside, retained tar of another build", 1, OldBuild::SetAside,
         [](S& s) {
             std::string other = s.dir / "other";
             testing_support::makeUpdateBundle(other + "/Example.app", s, "3.0.0", "b3");
             sh("tar -C '" + other + "' --format=ustar -cf '" + s.payload + "' Example.app");
         },
         "validating_payload", "InvalidUpdateIdentity", true},
        {"schema 2, old build in the stage, a stray file in the stage", 2, OldBuild::InStage,
         [](S& s) { testing_support::writeFile(s.stage + "/.DS_Store", ""); }, "extracting", "InvalidUpdateArchive"},
        // A file beside the bundle takes nothing from the proof: the update is finished.
        {"schema 2, old build set aside, an unrelated file beside the bundle", 2, OldBuild::SetAside,
         [](S& s) { testing_support::writeFile(s.apps + "/notes.txt", ""); }, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateSandbox s(row.schema, goneProcess());
        ASSERT_NO_FATAL_FAILURE(killPastTheExchange(s, row.oldBuild));
        row.spoil(s);
        std::size_t callsBefore = s.toolCalls().size();

        auto rerun = apply(s);
        std::vector<std::string> calls = s.toolCalls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(callsBefore));
        if (row.phase.empty()) {
            ASSERT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_EQ(s.bundleAt(s.bundle), "new");
            EXPECT_EQ(readFile(s.resultPath), s.expectedResult(true, "complete", "Update applied successfully."));
            EXPECT_EQ(s.manifestField("version"), s.newVersion);
        } else {
            EXPECT_EQ(rerun.status, 1);
            EXPECT_TRUE(rerun.err.ends_with("error: " + row.message + "\n")) << rerun.err;
            EXPECT_EQ(s.bundleAt(s.bundle), "old");
            EXPECT_EQ(readFile(s.resultPath), s.expectedResult(false, row.phase, row.message));
            EXPECT_EQ(s.manifestField("version"), s.oldVersion);
        }
        EXPECT_FALSE(exists(s.bundle + ".previous"));
        EXPECT_FALSE(exists(s.stage));
        EXPECT_FALSE(exists(s.planPath));
        EXPECT_FALSE(exists(s.helper));
        // The application is started once more, from the bundle path, as the last step.
        std::vector<std::string> expectedCalls = {openCall(s.bundle)};
        if (row.prepares)
            expectedCalls.insert(expectedCalls.begin(), xattrCall(s.stage + "/Example.app"));
        EXPECT_EQ(calls, expectedCalls);
    }
}

}  // namespace
