/*
 * Checks which archive paths and link targets are accepted, and how files beneath a root folder
 * are opened and hashed. The first tests only judge strings; the SafeOpening tests work on real
 * files in a temporary folder, whose open descriptor is passed as the root of each lookup. Results
 * hold either a value or a base::Error, and the tests pin the exact error, so a refused link stays
 * distinct from a missing file or a malformed path.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/sha256.h"
#include "extractor/archive_recipe/archive_path.h"
#include "support/temp_dir.h"

namespace {

using archive_recipe::CreateFolders;
using base::Error;
using testing_support::TempDir;

TEST(ArchivePathRule, AcceptsAndRejects) {
    // Only "." and ".." are refused as dot components, so "..." and ".hidden" pass, as do blanks,
    // quotes and well-formed UTF-8.
    for (std::string good : {"a", "a/b", "...", ".hidden", "with blank", "quote\"d", "caf\xc3\xa9/\xe6\x97\xa5"}) {
        SCOPED_TRACE(good);
        EXPECT_TRUE(archive_recipe::validatePathFor(good));
    }
    // The element type is spelled out because the list mixes literals with a std::string. That
    // last item gives its length, 3, since a plain literal would end at the zero byte and become
    // the valid path "a". "\xc3(" is a UTF-8 lead byte without its continuation byte.
    for (std::string bad : std::initializer_list<std::string>{"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "a\tb", "a\x7f", "a\\b", "\xc3(",
                            std::string("a\0b", 3)}) {
        SCOPED_TRACE(bad);
        auto result = archive_recipe::validatePathFor(bad);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::InvalidArchivePath);
    }
}

TEST(ArchivePathRule, LengthLimitIs4096Bytes) {
    std::string path;
    // The sizes run 1, 3, 5 up to 4097, so cutting to 4096 leaves a slash at the end. It is
    // replaced below, because a trailing slash would be refused whatever the length.
    while (path.size() < 4096)
        path += path.empty() ? "x" : "/x";
    path.resize(4096);
    if (path.back() == '/')
        path.back() = 'y';
    EXPECT_TRUE(archive_recipe::validatePathFor(path));
    EXPECT_EQ(archive_recipe::validatePathFor(path + "z").error(), Error::InvalidArchivePath);
}

// A target is walked from the folder holding the link and may never rise above the root.
// "a/b/link" starts at depth 2: "../../x" goes 1, 0, 1 and passes, "../../../x" reaches -1 and
// fails, and "x/../../../y" goes 3, 2, 1, 0, 1 and passes.
TEST(LinkTargetRule, DepthWalk) {
    struct Case {
        const char* link;
        std::string target;
        bool ok;
    } cases[] = {
        {"link", "x", true},         {"link", "./x", true},        {"link", ".", true},
        {"link", "x/..", true},      {"link", "..", false},        {"link", "../x", false},
        {"a/b/link", "../../x", true}, {"a/b/link", "../../../x", false}, {"a/b/link", "x/../../../y", true},
        {"a/b/link", "x/", false},   {"a/link", "/a/x", false},    {"link", "", false},
        {"link", std::string(4097, 'x'), false}, {"link", "a\\b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
        auto result = archive_recipe::validateLinkTargetFor(c.link, c.target);
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error(), Error::InvalidLinkTarget);
        }
    }
}

class SafeOpening : public ::testing::Test {
protected:
    TempDir dir;
    platform::IoContext& io = platform::IoContext::process();
};

TEST_F(SafeOpening, OpenParentCreatesAndAcceptsFolders) {
    auto root = dir.open();
    // With no folder part the parent is the root itself, returned as a separate descriptor: same
    // inode, different number. Closing the result therefore leaves the caller's root open.
    auto single = archive_recipe::openParent(io, root.get(), "file", CreateFolders::No);
    ASSERT_TRUE(single);
    struct stat a{}, b{};
    ::fstat(single->get(), &a);
    ::fstat(root.get(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_NE(single->get(), root.get());

    ASSERT_TRUE(archive_recipe::openParent(io, root.get(), "a/b/file", CreateFolders::Yes));
    EXPECT_TRUE(testing_support::exists(dir / "a/b"));
    // Repeating the call shows that folders which already exist are accepted, not reported as an
    // error.
    ASSERT_TRUE(archive_recipe::openParent(io, root.get(), "a/b/file", CreateFolders::Yes));
    auto missing = archive_recipe::openParent(io, root.get(), "x/y/file", CreateFolders::No);
    EXPECT_EQ(missing.error(), Error::FileNotFound);
}

TEST_F(SafeOpening, LinksAnywhereInThePathAreRefused) {
    testing_support::makeDirs(dir / "real");
    testing_support::writeFile(dir / "real/file", "x");
    ASSERT_EQ(::symlink("real", (dir / "a").c_str()), 0);
    ASSERT_EQ(::symlink("real/file", (dir / "filelink").c_str()), 0);
    auto root = dir.open();
    auto viaLink = archive_recipe::openParent(io, root.get(), "a/new/file", CreateFolders::Yes);
    ASSERT_FALSE(viaLink);
    EXPECT_EQ(viaLink.error(), Error::SymLinkLoop);
    // The refusal must come before any folder is made, or "new" would appear in the folder the
    // link points to.
    EXPECT_FALSE(testing_support::exists(dir / "real/new"));
    EXPECT_EQ(archive_recipe::openRegularFile(io, root.get(), "filelink").error(), Error::SymLinkLoop);
    EXPECT_EQ(archive_recipe::openRegularFile(io, root.get(), "real").error(), Error::NotRegularFile);
    EXPECT_EQ(archive_recipe::openRegularFile(io, root.get(), "a/file").error(), Error::SymLinkLoop);
    EXPECT_EQ(archive_recipe::openRegularFile(io, root.get(), "real/file/x").error(), Error::NotDir);
    EXPECT_EQ(archive_recipe::openRegularFile(io, root.get(), "../x").error(), Error::InvalidArchivePath);
    EXPECT_TRUE(archive_recipe::openRegularFile(io, root.get(), "real/file"));
}

TEST_F(SafeOpening, HashFileChecksSizeAndKind) {
    std::string content(200000, 'q');
    testing_support::writeFile(dir / "big", content);
    testing_support::writeFile(dir / "empty", "");
    auto root = dir.open();
    auto big = archive_recipe::openRegularFile(io, root.get(), "big");
    ASSERT_TRUE(big);
    EXPECT_EQ(archive_recipe::hashFile(io, big->get(), content.size()).value(), base::Sha256::digestText(content));
    // The size has to match in both directions: one byte less and one byte more than the file
    // holds are both refused.
    EXPECT_EQ(archive_recipe::hashFile(io, big->get(), content.size() - 1).error(), Error::FileSizeMismatch);
    EXPECT_EQ(archive_recipe::hashFile(io, big->get(), content.size() + 1).error(), Error::FileSizeMismatch);
    auto empty = archive_recipe::openRegularFile(io, root.get(), "empty");
    EXPECT_EQ(archive_recipe::hashFile(io, empty->get(), 0).value(), base::Sha256::digestText(""));
    EXPECT_EQ(archive_recipe::hashFile(io, root.get(), 0).error(), Error::FileSizeMismatch);
}

}  // namespace
