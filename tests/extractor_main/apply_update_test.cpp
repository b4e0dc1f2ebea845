// Update application end to end: the real extractor runs as the helper copy in a sandbox HOME,
// with the stand-in open (below MACOS_SYSTEM_ROOT) and xattr (along PATH) recording their calls.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "extractor_main/apply_update_fixture.h"
#include "extractor_main/run_program.h"

extern char** environ;

namespace {

using testing_support::exists;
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
