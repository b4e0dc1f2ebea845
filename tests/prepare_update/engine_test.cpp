// The preparation engine's operations in process, and its commit killed at every step that
// changes the disk (strace fault injection), each followed by a rerun of the real extractor.
#include "extractor/prepare_update/engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/lexical_path.h"
#include "base/sha256.h"
#include "extractor/prepare_update/documents.h"
#include "extractor_main/run_program.h"
#include "install_layout.h"

namespace {

using base::Error;
using prepare_test::InstallLayout;
using testing_support::exists;
using testing_support::readFile;
using testing_support::writeFile;
using namespace prepare_update;

// Both paths are macros that the build must define as string literals. The extractor path is also
// passed as the program's own first argument in the rerun below.
const std::string kExtractor = EXTRACTOR_PATH;
const std::string kCommitDriver = COMMIT_DRIVER_PATH;

// An engine over a layout, as the run sets it up for the request for b2.
class EngineFixture : public testing::Test {
protected:
    // The stage comes first because packing it yields the tar size and digest that requestFor puts
    // into the request. The installed bundle is build b1 and the request asks for b2, so b1 is the
    // base the engine must keep and b2 the target it checks, records and prunes against.
    void SetUp() override {
        info = layout.makePreparedStage("b2", "2.0");
        auto& io = platform::IoContext::process();
        selfExtraction = *io.openDir(AT_FDCWD, layout.selfExtraction());
        appParent = *io.openDir(AT_FDCWD, layout.apps());
        EngineSetup setup;
        setup.allocator = std::pmr::get_default_resource();
        setup.io = &io;
        // The request passes through the real parser instead of being filled in by hand, so a
        // layout whose request no longer parses breaks every test of the fixture here.
        setup.request = *parsePrepareRequest(layout.requestFor(info).text());
        setup.appParentPath = layout.apps();
        setup.bundleName = "Lyra.app";
        // The engine is given bare descriptor numbers; ownership stays with the fixture's UniqueFd
        // members.
        setup.selfExtractionDir = selfExtraction.get();
        setup.appParentDir = appParent.get();
        engine = std::make_unique<Engine>(std::move(setup));
    }

    // Reads the recipe file that makeStage wrote for this hash, so it has to be called while that
    // file is still in place and intact.
    archive_recipe::Owned recipeOf(const std::string& hash) {
        return *archive_recipe::parse(std::pmr::get_default_resource(), readFile(layout.recipePath(hash)));
    }

    InstallLayout layout;
    prepare_test::StageInfo info;
    // These two are declared before engine and are therefore destroyed after it, so the
    // descriptors stay open for as long as the engine exists.
    platform::UniqueFd selfExtraction;
    platform::UniqueFd appParent;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineFixture, StagedBundleCheck) {
    auto recipe = recipeOf("b2");
    // The untouched stage has to pass the strictest check first; otherwise the refusals below
    // could come from a bad layout and not from what each row spoils.
    auto identity = engine->stageIdentityAt(recipe.recipe(), "Lyra.app.prepared-b2", VerifyTree::Yes);
    ASSERT_TRUE(identity.has_value()) << base::name(identity.error());
    EXPECT_EQ(identity->hash, "b2");
    EXPECT_EQ(identity->version, "2.0");

    const std::string bundle = layout.stage("b2") + "/Lyra.app";
    // One way to break the stage. spoil changes a single thing and repair undoes it, so the next
    // row starts from a good stage. verify defaults to No, so a row's error comes from the checks
    // on shape and identity and not from comparing files with the recipe; this matters for the
    // rows that rewrite version.json.
    struct Row {
        const char* what;
        std::function<void()> spoil;
        std::function<void()> repair;
        Error expected;
        VerifyTree verify = VerifyTree::No;
    };
    // The order matters at the end: the last row repairs nothing, and the check after the loop
    // relies on lyrics.db still being changed. That file shrinks from 3002 bytes (3000 x's and
    // "b2") to the 7 of "changed", which is why a size mismatch is expected.
    const Row rows[] = {
        {"a hidden second entry", [&] { writeFile(layout.stage("b2") + "/.DS_Store", ""); },
         [&] { std::filesystem::remove(layout.stage("b2") + "/.DS_Store"); }, Error::InvalidUpdateStage},
        {"the folder named otherwise", [&] { std::filesystem::rename(bundle, layout.stage("b2") + "/Other.app"); },
         [&] { std::filesystem::rename(layout.stage("b2") + "/Other.app", bundle); }, Error::InvalidUpdateStage},
        {"a link to the bundle in its place",
         [&] {
             // The link leads to the complete, valid bundle, so the refusal can only be due to the
             // link itself.
             std::filesystem::rename(bundle, layout.apps() + "/moved.app");
             std::filesystem::create_directory_symlink(layout.apps() + "/moved.app", bundle);
         },
         [&] {
             std::filesystem::remove(bundle);
             std::filesystem::rename(layout.apps() + "/moved.app", bundle);
         },
         Error::InvalidUpdateStage},
        {"an empty stage",
         [&] { std::filesystem::rename(bundle, layout.apps() + "/moved.app"); },
         [&] { std::filesystem::rename(layout.apps() + "/moved.app", bundle); }, Error::InvalidUpdateStage},
        {"no launcher",
         [&] { std::filesystem::rename(bundle + "/Contents/MacOS/launcher", layout.apps() + "/launcher"); },
         [&] { std::filesystem::rename(layout.apps() + "/launcher", bundle + "/Contents/MacOS/launcher"); },
         Error::FileNotFound},
        {"a link as launcher",
         [&] {
             // The link resolves to the genuine launcher, so a check that followed links would
             // accept it. The expected error is the one for a link met on opening, unlike the row
             // above, where the file is absent.
             std::filesystem::rename(bundle + "/Contents/MacOS/launcher", layout.apps() + "/launcher");
             std::filesystem::create_symlink(layout.apps() + "/launcher", bundle + "/Contents/MacOS/launcher");
         },
         [&] {
             std::filesystem::remove(bundle + "/Contents/MacOS/launcher");
             std::filesystem::rename(layout.apps() + "/launcher", bundle + "/Contents/MacOS/launcher");
         },
         Error::SymLinkLoop},
        {"another channel",
         [&] { writeFile(bundle + "/Contents/Resources/version.json", prepare_test::versionJson("b2", "2.0", "dev")); },
         [&] { writeFile(bundle + "/Contents/Resources/version.json", prepare_test::versionJson("b2", "2.0")); },
         Error::InvalidUpdateIdentity},
        {"a malformed hash",
         [&] { writeFile(bundle + "/Contents/Resources/version.json", prepare_test::versionJson("B2", "2.0")); },
         [&] { writeFile(bundle + "/Contents/Resources/version.json", prepare_test::versionJson("b2", "2.0")); },
         Error::InvalidUpdateIdentity},
        {"a changed file, verified", [&] { writeFile(bundle + "/Contents/Resources/lyrics.db", "changed"); },
         [] {}, Error::FileSizeMismatch, VerifyTree::Yes},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.spoil();
        auto result = engine->stageIdentityAt(recipe.recipe(), "Lyra.app.prepared-b2", row.verify);
        // A fatal assertion leaves the test before repair runs, so later rows are never judged on
        // a stage that is still spoiled.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.expected) << base::name(result.error());
        row.repair();
    }
    // Without verification the changed file goes unnoticed.
    EXPECT_TRUE(engine->stageIdentityAt(recipe.recipe(), "Lyra.app.prepared-b2", VerifyTree::No).has_value());
}

TEST_F(EngineFixture, RecordOfTheTarget) {
    auto record = engine->prepared();
    ASSERT_TRUE(record.has_value()) << base::name(record.error());
    // The record's digest covers the bytes of the recipe file as stored, so rewriting that file,
    // even with equal content laid out differently, would no longer match the record.
    EXPECT_EQ(record->recipe_sha256, base::Sha256::digestText(readFile(layout.recipePath("b2"))));
    EXPECT_EQ(record->staging_path, layout.stage("b2"));
    EXPECT_EQ(record->recipe_path, layout.recipePath("b2"));
    EXPECT_EQ(record->version, "2.0");

    // This form takes no file name: the record goes to its fixed name inside the given folder.
    // Recipes use the form with an explicit name.
    ASSERT_TRUE(atomicJson(platform::IoContext::process(), selfExtraction.get(), *record).has_value());
    EXPECT_EQ(readFile(layout.recordPath()), *stringifyPreparedRecord(*record));
    struct stat st{};
    ::stat(layout.recordPath().c_str(), &st);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // nobody else has access.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A recipe over 128 MiB is not recorded (a sparse file is enough to show it).
    ASSERT_EQ(::truncate(layout.recipePath("b2").c_str(), (128 << 20) + 1), 0);
    // The file is now 134,217,729 bytes long, one more than 128 × 1,048,576, so this pins the
    // first size that is refused.
    EXPECT_EQ(engine->prepared().error(), Error::RecipeTooLarge);
}

TEST_F(EngineFixture, AtomicWritesRefuseWhatIsNotAFile) {
    auto& io = platform::IoContext::process();
    auto record = *engine->prepared();
    // A folder holds the record's name, then a dangling link does; both must be refused instead of
    // replaced.
    testing_support::makeDirs(layout.recordPath());
    EXPECT_EQ(atomicJson(io, selfExtraction.get(), record).error(), Error::InvalidUpdatePath);
    std::filesystem::remove(layout.recordPath());
    ::symlink("elsewhere", layout.recordPath().c_str());
    EXPECT_EQ(atomicJson(io, selfExtraction.get(), record).error(), Error::InvalidUpdatePath);
    auto recipe = recipeOf("b2");
    ::symlink("elsewhere", (layout.selfExtraction() + "/b9.recipe.json").c_str());
    EXPECT_EQ(atomicJson(io, selfExtraction.get(), "b9.recipe.json", recipe.recipe()).error(),
              Error::InvalidUpdatePath);
    // The links' target is relative to the self-extraction folder, so a write that followed either
    // of them would have created this file.
    EXPECT_FALSE(exists(layout.selfExtraction() + "/elsewhere"));
}

TEST_F(EngineFixture, WorkingStageIsClearedOnlyWhenThisRunMadeIt) {
    // Nothing made yet: clearStage touches nothing of that name.
    testing_support::makeDirs(layout.working());
    engine->clearStage();
    EXPECT_TRUE(exists(layout.working()));
    // Removed so that the folder seen after the build is one the engine made itself.
    std::filesystem::remove(layout.working());

    // Building makes the working stage (the full download fails here: nothing listens at the
    // base URL), and the failure leaves it for clearStage.
    auto built = engine->buildWorkingStage();
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(engine->workingStageExists());
    EXPECT_TRUE(std::filesystem::is_directory(layout.working()));
    engine->clearStage();
    EXPECT_FALSE(engine->workingStageExists());
    EXPECT_FALSE(exists(layout.working()));
}

TEST_F(EngineFixture, CommitRenamesWithoutReplacing) {
    auto recipe = recipeOf("b2");
    // Renaming the finished stage gives commit a real working stage and at the same time frees the
    // prepared name it must move to.
    std::filesystem::rename(layout.stage("b2"), layout.working());
    ASSERT_TRUE(engine->commit(recipe.recipe()).has_value());
    EXPECT_FALSE(exists(layout.working()));
    EXPECT_TRUE(exists(layout.stage("b2") + "/Lyra.app/Contents/MacOS/launcher"));
    // The record is computed afresh from the disk and compared byte for byte with the one commit
    // wrote.
    EXPECT_EQ(readFile(layout.recordPath()), *stringifyPreparedRecord(*engine->prepared()));

    // A prepared stage already there is never replaced.
    testing_support::makeDirs(layout.working() + "/Lyra.app");
    // The second working stage has an empty bundle, so the launcher shows which tree survived, and
    // the text "old" shows that a refused commit stops before it writes the record.
    writeFile(layout.recordPath(), "old", 0600);
    EXPECT_EQ(engine->commit(recipe.recipe()).error(), Error::PathAlreadyExists);
    EXPECT_TRUE(exists(layout.stage("b2") + "/Lyra.app/Contents/MacOS/launcher"));
    EXPECT_EQ(readFile(layout.recordPath()), "old");
}

TEST_F(EngineFixture, PruningKeepsTheInstalledBuild) {
    // The request's base is b1, so b1.tar stays while b2.tar goes even though b2 is the target.
    // Ab.tar stays because of its capital letter, and b1.tar.zst because of its ending. The folder
    // b4.tar and the link b5.tar have fitting names but are not regular files.
    for (const char* name : {"b1.tar", "b2.tar", "0.tar", "Ab.tar", "b1.tar.zst"})
        writeFile(layout.selfExtraction() + "/" + name, "");
    testing_support::makeDirs(layout.selfExtraction() + "/b4.tar");
    ::symlink("b1.tar", (layout.selfExtraction() + "/b5.tar").c_str());
    ASSERT_TRUE(engine->pruneObsoleteArchives().has_value());
    for (const char* gone : {"b2.tar", "0.tar"})
        EXPECT_FALSE(exists(layout.selfExtraction() + "/" + gone)) << gone;
    for (const char* kept : {"b1.tar", "Ab.tar", "b1.tar.zst", "b4.tar", "b5.tar"})
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(layout.selfExtraction() + "/" + kept)))
            << kept;
}

// The commit killed at each step that changes the disk; then the real extractor runs again.
TEST(EngineCommitKilled, RerunRecovers) {
    struct Row {
        const char* step;
        std::string inject;    // strace's inject expression
        bool stagePublished;   // whether the prepared stage exists after the kill
    };
    // The rows follow commit's order: recipe synced (fsync 1) and renamed into place (rename 1),
    // stage moved (renameat2), record synced (fsync 2) and renamed (rename 2), old archive deleted
    // (unlinkat 1). The kill lands before the chosen call takes effect, so the renameat2 row still
    // expects no stage. Another fsync or rename added to commit shifts these counts, and the rows
    // must follow.
    const Row rows[] = {
        {"recipe temporary written", "fsync:signal=KILL:when=1", false},
        {"recipe published", "rename,renameat:signal=KILL:when=1", false},
        {"stage renamed", "renameat2:signal=KILL:when=1", false},
        {"record temporary written", "fsync:signal=KILL:when=2", true},
        {"record published", "rename,renameat:signal=KILL:when=2", true},
        {"obsolete archive pruned", "unlinkat:signal=KILL:when=1", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.step);
        InstallLayout layout;
        auto info = layout.makeStage(layout.working(), "b2", "2.0");
        layout.writeRequest(layout.requestFor(info));
        // Build b0 is neither the base nor the target, so its archive gives the pruning step
        // something to delete and the last row an unlinkat to be killed at.
        writeFile(layout.selfExtraction() + "/b0.tar", "");
        // The recipe is moved out of the self-extraction folder because commit has to publish it
        // itself. Left there, it would hide whether the kill came before or after that step.
        std::string recipeCopy = layout.root() / "recipe.json";
        std::filesystem::copy_file(layout.recipePath("b2"), recipeCopy);
        std::filesystem::remove(layout.recipePath("b2"));

        // The trace list has to name every call used in the rows' inject expressions. The trace
        // itself is thrown away.
        auto killed = testing_support::runProgram(
            "/usr/bin/strace",
            {"strace", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2,fsync,unlinkat", "-e",
             "inject=" + row.inject, kCommitDriver, layout.channelRoot(), layout.bundle(), "b2", "2.0", recipeCopy},
            {});
        // Had the injection never fired, a successful commit would exit with 0 and the row would
        // fail here.
        EXPECT_NE(killed.status, 0) << killed.err;
        EXPECT_EQ(exists(layout.stage("b2")), row.stagePublished);
        if (row.stagePublished) {
            EXPECT_FALSE(exists(layout.working()));
        }

        // HOME points into the sandbox, where the channel root lies below Library/Application
        // Support.
        auto rerun = testing_support::runProgram(kExtractor, {kExtractor, "--prepare-update", layout.requestPath(), "--quiet"},
                                                 {"HOME=" + layout.home()});
        EXPECT_FALSE(exists(layout.working()));
        if (row.stagePublished) {
            // The published stage verifies and is reused; the record is complete.
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            auto record = parsePreparedRecord(readFile(layout.recordPath()));
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->recipe_sha256, base::Sha256::digestText(readFile(layout.recipePath("b2"))));
            // In each of these rows the kill came before the deletion, so it is the rerun that
            // removes the archive.
            EXPECT_FALSE(exists(layout.selfExtraction() + "/b0.tar"));
        } else {
            // Nothing was published under the prepared name: the interrupted stage is swept and
            // the stage is built anew.
            EXPECT_FALSE(exists(layout.stage("b2")));
            // This message shows that the rerun got as far as building. Its exit status is not
            // checked, since nothing answers at the base URL and the full download cannot succeed.
            EXPECT_NE(rerun.err.find("Delta preparation unavailable ("), std::string::npos) << rerun.err;
        }
    }
}

}  // namespace
