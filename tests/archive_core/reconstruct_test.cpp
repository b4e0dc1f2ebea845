// Rebuilding from a recipe: long literal runs, and a wrong file stops before its bytes go out.
#include <gtest/gtest.h>

#include "extractor/archive_recipe/reconstruct.h"
#include "index_helpers.h"
#include "platform/byte_writer.h"
#include "tar_builder.h"

namespace {

using base::Error;
using tar_test::Builder;

class ReconstructTest : public ::testing::Test {
protected:
    // Reads file contents through the root descriptor that extraction stored in the box, so a test
    // must index with box.target() before it calls this.
    base::Result<void> rebuild(const archive_recipe::ArchiveRecipe& recipe, platform::ByteWriter& writer) {
        return archive_recipe::reconstruct(std::pmr::get_default_resource(), platform::IoContext::process(), recipe,
                                           box.target().root_dir.get(), writer);
    }
    tar_test::Sandbox box;
};

TEST_F(ReconstructTest, LiteralRunsLongerThanTheBuffer) {
    // 200 folder headers in a row make one literal span of over 100 KiB, decoded in pieces.
    Builder b;
    b.file("app/first", "1");
    for (int i = 0; i < 200; ++i)
        b.dir("app/d" + std::to_string(i));
    b.file("app/last", std::string(70000, 'l')).end(4096);
    auto owned = tar_test::indexBytes(b.bytes(), std::nullopt, &box.target());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    // Span 0 is the first header, span 1 the content of app/first, and span 2 runs up to the
    // content of app/last. The 200 headers alone take 200 * 512 = 102400 bytes. The assertion
    // keeps the test from passing without a run longer than 65536.
    ASSERT_GT(owned->recipe().spans[2].size, 65536u);
    platform::MemoryWriter writer;
    ASSERT_TRUE(rebuild(owned->recipe(), writer));
    ASSERT_TRUE(writer.flush());
    // A plain comparison avoids printing the whole binary archive when it fails.
    EXPECT_TRUE(writer.data() == b.bytes());
}

TEST_F(ReconstructTest, WrongFileFailsBeforeItsBytesAreWritten) {
    std::string tar = Builder().file("app/a", "abc").file("app/b", "defg").end().bytes();
    auto owned = tar_test::indexBytes(tar, std::nullopt, &box.target());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    const std::uint64_t offsetOfB = owned->recipe().entries[1].tar_offset;

    // Five bytes instead of four are caught by size. The writer must have received exactly the
    // bytes up to the entry's offset, and none of the wrong file.
    testing_support::writeFile(box.path("dest/app/b"), "defgh");
    platform::CountingWriter longer;
    EXPECT_EQ(rebuild(owned->recipe(), longer).error(), Error::FileSizeMismatch);
    EXPECT_EQ(longer.bytesWritten(), offsetOfB);

    // The size is right again, so only the content hash can reveal the change.
    testing_support::writeFile(box.path("dest/app/b"), "defG");
    platform::CountingWriter changed;
    EXPECT_EQ(rebuild(owned->recipe(), changed).error(), Error::FileHashMismatch);

    // With the file restored, the archive digest is the one thing left that is wrong. The recipe
    // is altered in a copy, so the indexed one stays usable below.
    testing_support::writeFile(box.path("dest/app/b"), "defg");
    archive_recipe::ArchiveRecipe altered = owned->recipe();
    std::string digest(64, '0');
    altered.archive_sha256 = digest;
    platform::CountingWriter whole;
    EXPECT_EQ(rebuild(altered, whole).error(), Error::ArchiveHashMismatch);
    // The archive hash is known only after the last byte, so the complete output has been written
    // by the time this error is returned. Callers must not accept the output before reconstruct
    // succeeds.
    EXPECT_EQ(whole.bytesWritten(), tar.size());

    // A folder where a file's content should be.
    ASSERT_EQ(testing_support::runShell("rm '" + box.path("dest/app/a") + "' && mkdir '" + box.path("dest/app/a") + "'"), 0);
    platform::CountingWriter folder;
    EXPECT_EQ(rebuild(owned->recipe(), folder).error(), Error::NotRegularFile);
}

// Given the Owned, a recipe straight from the indexer is rebuilt without a second validation, and
// one changed since is validated again.
TEST_F(ReconstructTest, OwnedRecipeIsCheckedAgainAfterChanges) {
    std::string tar = Builder().file("app/a", "abc").end().bytes();
    auto owned = tar_test::indexBytes(tar, std::nullopt, &box.target());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    platform::MemoryWriter writer;
    ASSERT_TRUE(archive_recipe::reconstruct(std::pmr::get_default_resource(), platform::IoContext::process(), *owned,
                                            box.target().root_dir.get(), writer));
    ASSERT_TRUE(writer.flush());
    EXPECT_TRUE(writer.data() == tar);

    // Changes the recipe in place inside the Owned, after it has already been rebuilt once.
    owned->recipe().schema_version = 2;
    platform::CountingWriter changed;
    EXPECT_EQ(archive_recipe::reconstruct(std::pmr::get_default_resource(), platform::IoContext::process(), *owned,
                                          box.target().root_dir.get(), changed)
                  .error(),
              Error::InvalidRecipe);
    // The repeated validation comes before any output, unlike the archive hash check, which fails
    // after everything is written.
    EXPECT_EQ(changed.bytesWritten(), 0u);
}

}  // namespace
