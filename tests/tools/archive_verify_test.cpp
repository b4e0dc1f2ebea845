// archive-verify as a program: the recipe document's own size rule decides, whatever the file's
// length, and a small document still verifies its tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "run_program.h"
#include "support/temp_dir.h"

namespace {

using testing_support::runProgram;
using testing_support::TempDir;

const std::string kArchiveVerify = ARCHIVE_VERIFY_PATH;
constexpr off_t kRecipeLimit = 0x8000000;

// A file of the given length that holds only zero bytes and takes no room on the disk.
void makeSparseFile(const std::string& path, off_t length) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
}

TEST(ArchiveVerify, OversizedRecipeIsRecipeTooLarge) {
    TempDir dir;
    testing_support::makeDirs(dir / "root");
    struct Row {
        off_t length;
        const char* out;
    } const rows[] = {
        // At the limit the document is read whole and fails as JSON.
        {kRecipeLimit, "error: SyntaxError\n"},
        {kRecipeLimit + 1, "error: RecipeTooLarge\n"},
        {kRecipeLimit + (16 << 20), "error: RecipeTooLarge\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.length);
        makeSparseFile(dir / "recipe.json", row.length);
        auto run = runProgram(kArchiveVerify, {kArchiveVerify, dir / "recipe.json", dir / "root"}, {});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, row.out);
    }
}

TEST(ArchiveVerify, SmallRecipeVerifiesItsTree) {
    TempDir dir;
    testing_support::makeDirs(dir / "A");
    // An archive of one zero block and no entries.
    testing_support::writeFile(
        dir / "recipe.json",
        R"({"root":"A","archive_size":1024,"archive_sha256":")"
        "5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef"
        R"(","entries":[],"spans":[{"literal_hex":")" + std::string(2048, '0') + R"(","size":1024}]})");
    auto run = runProgram(kArchiveVerify, {kArchiveVerify, dir / "recipe.json", dir / "A"}, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "verified\n");

    testing_support::writeFile(dir / "A/stray", "x");
    run = runProgram(kArchiveVerify, {kArchiveVerify, dir / "recipe.json", dir / "A"}, {});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "error: UnexpectedStagedPath\n");
}

}  // namespace
