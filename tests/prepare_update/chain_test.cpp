// The delta chain and the full download end to end: build 1 installed by the real self-extraction
// install in a sandbox HOME, the real extractor preparing a later build from a real HTTPS server
// on loopback (test CA under MACOS_SYSTEM_ROOT), patches from an independent patch writer and
// archives from GNU tar and the zstd tool. A few cases that need an injected machine (memory size,
// cancellation) drive the engine in process against the same server.
#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "base/diagnostics.h"
#include "chain_fixture.h"
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update/request.h"
#include "extractor_main/install_fixture.h"
#include "platform/io_context.h"

namespace {

using namespace chain_test;
using testing_support::describeTree;
using testing_support::exists;
using testing_support::listFolder;
using testing_support::modeOf;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::writeFile;

enum class Withdrawn { Nothing, FirstPatch };

class Chain : public testing::Test {
protected:
    // The run killed at each step that changes the disk, then a rerun (see below).
    void killedAtEveryStepThenRerun(Withdrawn withdrawn);

    static void SetUpTestSuite() {
        s_server = new testing_support::UpdateServer();
        s_artifacts = new Artifacts(*s_server);
        // The in-process cases download with the trusted roots of the server's system root.
        ::setenv("MACOS_SYSTEM_ROOT", s_server->systemRoot().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete s_artifacts;
        delete s_server;
    }

    // A new sandbox with build 1 installed; requests to the server are counted from here.
    std::unique_ptr<Sandbox> freshSandbox() {
        auto sandbox = std::make_unique<Sandbox>(*s_artifacts, *s_server);
        sandbox->install();
        m_since = s_server->requests().size();
        return sandbox;
    }

    std::vector<std::string> requested() const { return requestedPaths(*s_server, m_since); }

    static std::vector<std::string> patchRequests(int from, int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i)
            out.push_back("/lyra/" + patchName(from + i));
        return out;
    }

    // Everything a successful preparation of target leaves.
    void expectPrepared(const Sandbox& sandbox, int target) {
        Artifacts& artifacts = *s_artifacts;
        EXPECT_EQ(describeTree(sandbox.stage(target) + "/Lyra.app"), describeTree(artifacts.tree(target)));
        EXPECT_TRUE(testing_support::rebuildArchive(sandbox.recipePath(target), sandbox.stage(target) + "/Lyra.app") ==
                    readFile(artifacts.tar(target)))
            << "the recipe does not rebuild the target's archive";
        EXPECT_EQ(readFile(sandbox.recordPath()), sandbox.expectedRecord(target));
        EXPECT_EQ(modeOf(sandbox.recordPath()), 0600u);
        EXPECT_EQ(modeOf(sandbox.stage(target)), 0700u);
        EXPECT_FALSE(exists(sandbox.working()));
        for (const std::string& name : listFolder(sandbox.selfExtraction()))
            EXPECT_FALSE(name.ends_with(".partial")) << name;
    }

    static testing_support::UpdateServer* s_server;
    static Artifacts* s_artifacts;
    std::size_t m_since = 0;
};

testing_support::UpdateServer* Chain::s_server = nullptr;
Artifacts* Chain::s_artifacts = nullptr;

TEST_F(Chain, TwoPatchesFromTheInstalledBuild) {
    auto sandbox = freshSandbox();
    s_server->setRoutes(routes(*s_artifacts, {{1, 2}, {2, 3}}, {3}));
    sandbox->writeRequest(3);
    const std::string baseRecipe = readFile(sandbox->recipePath(1));

    ProgramRun run = sandbox->prepare();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(requested(), patchRequests(1, 2)) << "two patches and no full download";
    for (const nlohmann::json& request : s_server->requests())
        EXPECT_EQ(request["query"], "cache=" + kTransaction);
    expectPrepared(*sandbox, 3);
    EXPECT_EQ(readFile(sandbox->recipePath(1)), baseRecipe);
    EXPECT_EQ(listFolder(sandbox->selfExtraction()),
              (std::vector<std::string>{".ferrowick-prepared-update.json", "b1.recipe.json", "b3.recipe.json"}));
    EXPECT_EQ(listFolder(sandbox->apps()), (std::vector<std::string>{"Lyra.app", "Lyra.app.prepared-b3"}));

    // A second run reuses the stage without a download.
    std::size_t before = s_server->requests().size();
    ProgramRun again = sandbox->prepare();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(s_server->requests().size(), before);
}

// Patches b<k> -> b<k+1> for k = 1 .. published; the target is reached after `applied` patches,
// or the chain stops at 64 and the full archive is streamed.
TEST_F(Chain, ChainLengths) {
    struct Row {
        int target;
        int published;
        int patchRequests;
        std::string fallback;
    };
    const Row rows[] = {
        {2, 1, 1, ""},
        {3, 2, 2, ""},
        {65, 64, 64, ""},
        {66, 65, 64, "UpdatePatchChainTooLong"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("target b" + std::to_string(row.target));
        auto sandbox = freshSandbox();
        std::vector<std::pair<int, int>> patches;
        for (int k = 1; k <= row.published; ++k)
            patches.emplace_back(k, k + 1);
        s_server->setRoutes(routes(*s_artifacts, patches, {row.target}));
        sandbox->writeRequest(row.target);

        ProgramRun run = sandbox->prepare();
        ASSERT_EQ(run.status, 0) << run.err;
        std::vector<std::string> expected = patchRequests(1, row.patchRequests);
        if (!row.fallback.empty())
            expected.push_back("/lyra/" + fullName(row.target));
        EXPECT_EQ(requested(), expected);
        EXPECT_EQ(run.err, row.fallback.empty() ? "" : fallbackLine(row.fallback));
        expectPrepared(*sandbox, row.target);
    }
}

// Each row spoils the chain to build 3 one way; the run says why and streams the full archive.
TEST_F(Chain, FallsBackToTheFullArchive) {
    Artifacts& artifacts = *s_artifacts;
    const std::string corruptPatch = artifacts.dir() / "b2-to-b3-bad-checksum.patch";
    if (!exists(corruptPatch)) {
        std::string bytes = readFile(artifacts.patch(2, 3));
        bytes.back() ^= 1;  // the extra frame's content checksum ends the file
        writeFile(corruptPatch, bytes);
    }
    struct Row {
        const char* what;
        std::function<void(Sandbox&, nlohmann::json&)> setup;
        std::string error;
        int patchRequests;
    };
    const Row rows[] = {
        {"a patch leads back to a build already passed",
         [&](Sandbox&, nlohmann::json& r) { r = routes(artifacts, {{1, 2}, {2, 1}}, {3}); }, "UpdatePatchCycle", 2},
        {"the first patch is not published",
         [&](Sandbox&, nlohmann::json& r) { r.erase("/lyra/" + patchName(1)); }, "UpdateArtifactNotFound", 1},
        {"a patch with a bad content checksum",
         [&](Sandbox&, nlohmann::json& r) { r["/lyra/" + patchName(2)] = {{"file", corruptPatch}}; },
         "PatchChecksumMismatch", 2},
        {"a patch that is no patch",
         [&](Sandbox&, nlohmann::json& r) { r["/lyra/" + patchName(1)] = {{"body", "not a patch at all, but long enough"}}; },
         "CorruptPatch", 1},
        {"the installed application was changed by hand",
         [&](Sandbox& s, nlohmann::json&) { writeFile(s.bundle() + "/Contents/Resources/notes-b1.txt", "build 7\n"); },
         "FileHashMismatch", 0},
        {"neither a base recipe nor a retained archive",
         [&](Sandbox& s, nlohmann::json&) { std::filesystem::remove(s.recipePath(1)); }, "FileNotFound", 0},
        {"the retained archive's name is taken by a folder",
         [&](Sandbox& s, nlohmann::json&) { testing_support::makeDirs(s.selfExtraction() + "/b1.tar"); },
         "InvalidUpdatePath", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto sandbox = freshSandbox();
        nlohmann::json published = routes(artifacts, {{1, 2}, {2, 3}}, {3});
        row.setup(*sandbox, published);
        s_server->setRoutes(published);
        sandbox->writeRequest(3);
        const bool hadBaseRecipe = exists(sandbox->recipePath(1));
        const std::string baseRecipe = hadBaseRecipe ? readFile(sandbox->recipePath(1)) : "";

        ProgramRun run = sandbox->prepare();
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, fallbackLine(row.error));
        std::vector<std::string> expected = patchRequests(1, row.patchRequests);
        expected.push_back("/lyra/" + fullName(3));
        EXPECT_EQ(requested(), expected);
        expectPrepared(*sandbox, 3);
        if (hadBaseRecipe) {
            EXPECT_EQ(readFile(sandbox->recipePath(1)), baseRecipe) << "the base recipe changed";
        }
    }
}

// A patch made from another build that carries the installed build's label, published under the
// installed build's patch name: applied to the installed build it yields a tree that names build 3
// and differs from it, which only the archive digest can tell. Without tar_size and tar_sha256
// the chain is not tried at all; with them the forged result is caught.
TEST_F(Chain, AForgedPatchNeverReachesTheStage) {
    Artifacts& artifacts = *s_artifacts;
    struct Row {
        const char* what;
        Sandbox::ArchiveFields fields;
        std::string fallback;
        int patchRequests;
    };
    const Row rows[] = {
        {"request without tar_size and tar_sha256", Sandbox::ArchiveFields::Absent, "UnverifiableUpdatePatch", 0},
        {"request with tar_size and tar_sha256", Sandbox::ArchiveFields::Given, "ArchiveHashMismatch", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto sandbox = freshSandbox();
        nlohmann::json published = routes(artifacts, {}, {3});
        published["/lyra/" + patchName(1)] = {{"file", artifacts.forgedPatchFromBuild1(3)}};
        s_server->setRoutes(published);
        sandbox->writeRequest(3, {}, row.fields);
        const std::string baseRecipe = readFile(sandbox->recipePath(1));

        ProgramRun run = sandbox->prepare();
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, fallbackLine(row.fallback));
        std::vector<std::string> expected = patchRequests(1, row.patchRequests);
        expected.push_back("/lyra/" + fullName(3));
        EXPECT_EQ(requested(), expected);
        expectPrepared(*sandbox, 3);
        EXPECT_EQ(readFile(sandbox->recipePath(1)), baseRecipe);
    }
}

// A run killed while a patch downloads, or in the atomic write of a recipe, leaves its temporary
// file in self-extraction. The next run removes the regular files of exactly those forms, whatever
// transaction and step they belong to, before the chain: a rerun of the same transaction takes
// the chain and leaves nothing behind. Names that only look alike, links and folders stay.
TEST_F(Chain, LeftoversOfKilledRunsAreRemoved) {
    const std::string other = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string atomicTemporary = ".ferrowick-write-0123456789abcdef.tmp";
    enum class Kind { File, Folder, Link };
    struct Entry {
        std::string name;
        Kind kind;
        bool removed;
    };
    const Entry entries[] = {
        {".patch-" + other + "-0.partial", Kind::File, true},
        {".patch-" + other + "-63.partial", Kind::File, true},
        {atomicTemporary, Kind::File, true},
        {".patch-" + kTransaction + "-64.partial", Kind::File, false},
        {".patch-" + kTransaction + "-07.partial", Kind::File, false},
        {".patch-" + kTransaction + "--1.partial", Kind::File, false},
        {".patch-" + kTransaction + "-.partial", Kind::File, false},
        {".patch-0F1E2D3C4B5A69788796A5B4C3D2E1F0-0.partial", Kind::File, false},
        {".patch-" + other.substr(1) + "-0.partial", Kind::File, false},
        {".patch-" + kTransaction + "-1.partial.old", Kind::File, false},
        {"x.patch-" + kTransaction + "-1.partial", Kind::File, false},
        {".patch-" + other + "-1.partial", Kind::Link, false},
        {".patch-" + other + "-2.partial", Kind::Folder, false},
        {".ferrowick-write-0123456789ABCDEF.tmp", Kind::File, false},
        {".ferrowick-write-0123456789abcde.tmp", Kind::File, false},
        {".ferrowick-write-0123456789abcdef.tmp.old", Kind::File, false},
        {"0123456789abcdef", Kind::File, false},
        {".ferrowick-write-fedcba9876543210.tmp", Kind::Link, false},
        {".ferrowick-write-1111111111111111.tmp", Kind::Folder, false},
    };
    const std::string patchFile = ".patch-" + kTransaction + "-0.partial";
    const std::string renames = "rename,renameat,renameat2";
    struct Row {
        const char* what;
        std::string path;  // below self-extraction: the path whose calls are counted
        std::string syscalls;
        int when;          // the call that is killed
    };
    const Row rows[] = {
        {"killed while the first patch downloads", "/" + patchFile, "write", 1},
        {"killed in the atomic write of the installed build's recipe", "", renames, 1},
        {"killed in the atomic write of the target's recipe", "", renames, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto sandbox = freshSandbox();
        s_server->setRoutes(routes(*s_artifacts, {{1, 2}, {2, 3}}, {3}));
        sandbox->writeRequest(3);
        const std::string outside = sandbox->dir() / "outside";
        writeFile(outside, "kept");
        for (const Entry& entry : entries) {
            const std::string path = sandbox->selfExtraction() + "/" + entry.name;
            if (entry.kind == Kind::File)
                writeFile(path, "x");
            else if (entry.kind == Kind::Folder)
                testing_support::makeDirs(path);
            else
                ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
        }
        const std::vector<std::string> before = listFolder(sandbox->selfExtraction());

        const std::vector<std::string> command = {
            "strace", "-f", "-qq", "-o", "/dev/null", "-P", sandbox->selfExtraction() + row.path,
            "-e", "trace=" + row.syscalls, "-e",
            "inject=" + row.syscalls + ":signal=KILL:when=" + std::to_string(row.when),
            EXTRACTOR_PATH, "--prepare-update", sandbox->requestPath(), "--quiet"};
        ProgramRun killed = testing_support::runProgram("/usr/bin/strace", command, sandbox->environment());
        ASSERT_NE(killed.status, 0) << killed.err;
        std::vector<std::string> leftovers;
        for (const std::string& name : listFolder(sandbox->selfExtraction())) {
            if (std::find(before.begin(), before.end(), name) == before.end() && !name.ends_with(".recipe.json"))
                leftovers.push_back(name);
        }
        ASSERT_EQ(leftovers.size(), 1u) << "the kill left no temporary file";
        if (row.syscalls == "write") {
            EXPECT_EQ(leftovers[0], patchFile);
        }

        m_since = s_server->requests().size();
        ProgramRun rerun = sandbox->prepare();
        ASSERT_EQ(rerun.status, 0) << rerun.err;
        EXPECT_EQ(rerun.err, "") << "the rerun fell back to the full archive";
        EXPECT_EQ(requested(), patchRequests(1, 2));
        std::vector<std::string> expected = {".ferrowick-prepared-update.json", "b1.recipe.json", "b3.recipe.json"};
        for (const Entry& entry : entries) {
            if (!entry.removed)
                expected.push_back(entry.name);
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listFolder(sandbox->selfExtraction()), expected);
        EXPECT_TRUE(std::filesystem::is_symlink(sandbox->selfExtraction() + "/.patch-" + other + "-1.partial"));
        EXPECT_TRUE(std::filesystem::is_directory(sandbox->selfExtraction() + "/.ferrowick-write-1111111111111111.tmp"));
        EXPECT_EQ(readFile(outside), "kept");
        EXPECT_EQ(describeTree(sandbox->stage(3) + "/Lyra.app"), describeTree(s_artifacts->tree(3)));
        EXPECT_EQ(readFile(sandbox->recordPath()), sandbox->expectedRecord(3));
    }
}

TEST_F(Chain, OnlyARetainedArchiveOfTheInstalledBuild) {
    auto sandbox = freshSandbox();
    const std::string baseRecipe = readFile(sandbox->recipePath(1));
    std::filesystem::remove(sandbox->recipePath(1));
    std::filesystem::copy_file(s_artifacts->tar(1), sandbox->selfExtraction() + "/b1.tar");
    s_server->setRoutes(routes(*s_artifacts, {{1, 2}, {2, 3}}, {3}));
    sandbox->writeRequest(3);

    ProgramRun run = sandbox->prepare();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(requested(), patchRequests(1, 2));
    expectPrepared(*sandbox, 3);
    // Indexed from the archive, proven by the rebuild, written, and the archive removed.
    EXPECT_EQ(readFile(sandbox->recipePath(1)), baseRecipe);
    EXPECT_EQ(modeOf(sandbox->recipePath(1)), 0600u);
    EXPECT_FALSE(exists(sandbox->selfExtraction() + "/b1.tar"));
}

// The final checks and the full download's own failures end the run; nothing is left behind.
TEST_F(Chain, FullDownloadFailuresLeaveNothing) {
    Artifacts& artifacts = *s_artifacts;
    const std::string badChecksum = artifacts.dir() / "b3-bad-checksum.tar.zst";
    const std::string wideWindow = artifacts.dir() / "b3-wide-window.tar.zst";
    if (!exists(badChecksum)) {
        std::string bytes = readFile(artifacts.zst(3));
        bytes.back() ^= 1;
        writeFile(badChecksum, bytes);
        // Read from a pipe the compressor cannot size the frame, so the window stays at 16 MiB.
        ASSERT_EQ(testing_support::runShell("zstd -q --zstd=wlog=24 --check -c < '" + artifacts.tar(3) + "' > '" +
                                            wideWindow + "'"),
                  0);
    }
    struct Row {
        const char* what;
        std::function<void(nlohmann::json&)> publish;
        std::string tarSha256;  // empty: the right one
        std::string err;
    };
    const std::string full = "/lyra/" + fullName(3);
    const Row rows[] = {
        {"wrong tar_sha256 through the chain and the full download", [](nlohmann::json&) {}, std::string(64, '0'),
         fallbackLine("ArchiveHashMismatch") + "error: ArchiveHashMismatch\n"},
        {"a full archive whose content checksum is wrong",
         [&](nlohmann::json& r) {
             r.erase("/lyra/" + patchName(1));
             r[full] = {{"file", badChecksum}};
         },
         "", fallbackLine("UpdateArtifactNotFound") + "error: ReadFailed\n"},
        {"a full archive that needs a 16 MiB window",
         [&](nlohmann::json& r) {
             r.erase("/lyra/" + patchName(1));
             r[full] = {{"file", wideWindow}};
         },
         "", fallbackLine("UpdateArtifactNotFound") + "error: ReadFailed\n"},
        {"a full archive of another build",
         [&](nlohmann::json& r) {
             r.erase("/lyra/" + patchName(1));
             r[full] = {{"file", artifacts.zst(2)}};
         },
         "", fallbackLine("UpdateArtifactNotFound") + "error: InvalidUpdateIdentity\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto sandbox = freshSandbox();
        nlohmann::json published = routes(artifacts, {{1, 2}, {2, 3}}, {3});
        row.publish(published);
        s_server->setRoutes(published);
        sandbox->writeRequest(3, row.tarSha256);

        ProgramRun run = sandbox->prepare();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, row.err);
        EXPECT_EQ(listFolder(sandbox->apps()), std::vector<std::string>{"Lyra.app"});
        EXPECT_FALSE(exists(sandbox->recordPath()));
        EXPECT_FALSE(exists(sandbox->recipePath(3)));
    }
}

// A machine injected into the engine: its memory size and a cancellation after some checks.
class InjectedMachine : public platform::IoContext {
public:
    std::uint64_t memory = 0;
    int cancelAfter = -1;  // checks that pass before the cancellation; -1: never cancelled

    std::uint64_t physicalMemoryBytes() override { return memory != 0 ? memory : IoContext::physicalMemoryBytes(); }
    base::Result<void> checkCancel() override {
        if (cancelAfter < 0)
            return base::ok();
        if (m_checks++ >= cancelAfter)
            return base::fail(base::Error::Canceled);
        return base::ok();
    }

private:
    int m_checks = 0;
};

struct EngineRun {
    base::Result<void> result;
    std::string err;
};

EngineRun buildInProcess(const Sandbox& sandbox, platform::IoContext& io) {
    platform::UniqueFd selfExtraction = *io.openDir(AT_FDCWD, sandbox.selfExtraction());
    platform::UniqueFd appParent = *io.openDir(AT_FDCWD, sandbox.apps());
    prepare_update::EngineSetup setup;
    setup.allocator = std::pmr::get_default_resource();
    setup.io = &io;
    setup.request = *prepare_update::parsePrepareRequest(readFile(sandbox.requestPath()));
    setup.appParentPath = sandbox.apps();
    setup.bundleName = "Lyra.app";
    setup.selfExtractionDir = selfExtraction.get();
    setup.appParentDir = appParent.get();
    prepare_update::Engine engine(std::move(setup));
    testing::internal::CaptureStderr();
    auto built = engine.buildWorkingStage();
    EngineRun run{base::ok(), testing::internal::GetCapturedStderr()};
    if (!built) {
        engine.clearStage();
        run.result = base::fail(built.error());
    }
    return run;
}

// The in-memory source comes from a recipe nothing has verified yet: a size over half of the
// machine's memory ends the chain, not the process.
TEST_F(Chain, SourceLargerThanHalfOfMemoryFallsBack) {
    const std::uint64_t size = s_artifacts->tarSize(1);
    struct Row {
        std::uint64_t memory;
        std::string err;
        int patchRequests;
    };
    const Row rows[] = {{2 * size, "", 2}, {2 * size - 2, fallbackLine("OutOfMemory"), 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.memory);
        auto sandbox = freshSandbox();
        s_server->setRoutes(routes(*s_artifacts, {{1, 2}, {2, 3}}, {3}));
        sandbox->writeRequest(3);
        InjectedMachine machine;
        machine.memory = row.memory;
        EngineRun run = buildInProcess(*sandbox, machine);
        ASSERT_TRUE(run.result.has_value()) << base::name(run.result.error());
        EXPECT_EQ(run.err, row.err);
        std::vector<std::string> expected = patchRequests(1, row.patchRequests);
        if (row.patchRequests == 0)
            expected.push_back("/lyra/" + fullName(3));
        EXPECT_EQ(requested(), expected);
        EXPECT_EQ(describeTree(sandbox->working() + "/Lyra.app"), describeTree(s_artifacts->tree(3)));
    }
}

// Cancellation anywhere in the chain ends the run: no fallback line, no full download, and the
// working stage is gone.
TEST_F(Chain, CancellationEndsTheRunWithoutTheFullDownload) {
    for (int passing : {0, 1, 2, 5, 40}) {
        SCOPED_TRACE(passing);
        auto sandbox = freshSandbox();
        s_server->setRoutes(routes(*s_artifacts, {{1, 2}, {2, 3}}, {3}));
        sandbox->writeRequest(3);
        InjectedMachine machine;
        machine.cancelAfter = passing;
        EngineRun run = buildInProcess(*sandbox, machine);
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), base::Error::Canceled);
        EXPECT_EQ(run.err, "");
        for (const std::string& path : requested())
            EXPECT_NE(path, "/lyra/" + fullName(3));
        EXPECT_EQ(listFolder(sandbox->apps()), std::vector<std::string>{"Lyra.app"});
    }
}

// The run killed at every step that changes the disk, along the chain, the commit and, through
// a withdrawn patch, the full download; then a rerun. strace follows every thread (the full
// download extracts on the download's thread) and counts calls per thread, so a call of the
// download thread is hit when its number there is above the main thread's count of that call.
// File creations are counted only in the folders where this system creates files, which leaves
// out the many reads. After every kill, whatever carries the prepared name is complete, and every
// rerun succeeds, by the chain where the chain is published, and leaves no temporary file.
void Chain::killedAtEveryStepThenRerun(Withdrawn withdrawn) {
#if defined(__SANITIZE_ADDRESS__)
    // strace stops the sanitizer build at each of its many system calls in every thread, which
    // makes the hundreds of killed runs take far longer than the test flavour's minute.
    GTEST_SKIP() << "killed runs are exercised by the test flavour";
#endif
    Artifacts& artifacts = *s_artifacts;
    struct Scenario {
        const char* what;
        bool withdrawFirstPatch;
    };
    const Scenario scenario =
        withdrawn == Withdrawn::Nothing ? Scenario{"chain", false} : Scenario{"full download", true};
    {
        auto sandbox = freshSandbox();
        std::filesystem::copy_file(artifacts.tar(1), sandbox->selfExtraction() + "/b1.tar");
        sandbox->writeRequest(3);
        nlohmann::json published = routes(artifacts, {{1, 2}, {2, 3}}, {3});
        if (scenario.withdrawFirstPatch)
            published.erase("/lyra/" + patchName(1));
        s_server->setRoutes(published);
        testing_support::TempDir keep;
        const std::string pristine = keep / "sandbox";
        ASSERT_EQ(testing_support::runShell("cp -a '" + sandbox->dir().path() + "' '" + pristine + "'"), 0);

        std::vector<std::string> creationFolders = {sandbox->selfExtraction(), sandbox->apps()};
        for (const char* below : {"", "/Lyra.app", "/Lyra.app/Contents", "/Lyra.app/Contents/MacOS",
                                         "/Lyra.app/Contents/Resources"})
            creationFolders.push_back(sandbox->working() + below);
        struct Kind {
            std::string syscalls;
            bool onlyInCreationFolders;
        };
        const Kind kinds[] = {{"mkdir,mkdirat", false},       {"openat", true},
                              {"unlink,unlinkat,rmdir", false}, {"rename,renameat,renameat2", false},
                              {"symlink,symlinkat", false},   {"fchmod,fchmodat", false}};
        int kills = 0;
        for (const Kind& kind : kinds) {
            const std::string& syscall = kind.syscalls;
            for (int when = 1; when < 400; ++when) {
                SCOPED_TRACE(std::string(scenario.what) + ": " + syscall + " #" + std::to_string(when));
                ASSERT_EQ(testing_support::runShell("rm -rf '" + sandbox->dir().path() + "' && cp -a '" + pristine +
                                                    "' '" + sandbox->dir().path() + "'"),
                          0);
                std::vector<std::string> command = {"strace", "-f", "-qq", "-o", "/dev/null"};
                if (kind.onlyInCreationFolders) {
                    for (const std::string& folder : creationFolders)
                        command.insert(command.end(), {"-P", folder});
                }
                command.insert(command.end(), {"-e", "trace=" + syscall, "-e",
                                               "inject=" + syscall + ":signal=KILL:when=" + std::to_string(when),
                                               EXTRACTOR_PATH, "--prepare-update", sandbox->requestPath(), "--quiet"});
                ProgramRun killed = testing_support::runProgram("/usr/bin/strace", command, sandbox->environment());
                if (exists(sandbox->stage(3))) {
                    EXPECT_EQ(describeTree(sandbox->stage(3) + "/Lyra.app"), describeTree(artifacts.tree(3)))
                        << "a half-built stage under the prepared name";
                }
                ProgramRun rerun = sandbox->prepare();
                EXPECT_EQ(rerun.status, 0) << rerun.err;
                if (!scenario.withdrawFirstPatch) {
                    EXPECT_EQ(rerun.err, "") << "the rerun did not take the chain";
                }
                EXPECT_EQ(describeTree(sandbox->stage(3) + "/Lyra.app"), describeTree(artifacts.tree(3)));
                EXPECT_EQ(readFile(sandbox->recordPath()), sandbox->expectedRecord(3));
                EXPECT_FALSE(exists(sandbox->working()));
                // Nothing of the killed run is left: no patch file, no temporary of an atomic write.
                EXPECT_EQ(listFolder(sandbox->selfExtraction()),
                          (std::vector<std::string>{".ferrowick-prepared-update.json", "b1.recipe.json",
                                                    "b3.recipe.json"}));
                if (killed.status == 0)
                    break;  // no call of this kind was left to hit
                ++kills;
            }
        }
        EXPECT_GT(kills, 20);
    }
}

TEST_F(Chain, KilledAtEveryStepOfTheChainThenRerun) { killedAtEveryStepThenRerun(Withdrawn::Nothing); }

TEST_F(Chain, KilledAtEveryStepOfTheFullDownloadThenRerun) { killedAtEveryStepThenRerun(Withdrawn::FirstPatch); }

}  // namespace
