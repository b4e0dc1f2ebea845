// Tree comparison: a small tree against a copy changed in one place per row, and a deep tree
// compared under a descriptor limit far below its depth.
#include "extractor/main/tree_compare.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace {

using testing_support::makeDirs;
using testing_support::runShell;
using testing_support::TempDir;
using testing_support::writeFile;

// Folders, an empty folder, an empty file, a file larger than the comparison's reading chunk and
// a symbolic link.
void makeTree(const std::string& root) {
    makeDirs(root + "/sub/deeper");
    makeDirs(root + "/emptydir");
    writeFile(root + "/a.txt", "alpha");
    writeFile(root + "/empty", "");
    // Every seventh byte becomes a letter that depends on its position, such as 'a' at 0, 'h' at 7
    // and 'c' at 28, so the content is not one repeated byte. The last byte, 199999, is not a
    // multiple of 7 and stays 'x'.
    std::string big(200000, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7)
        big[i] = static_cast<char>('a' + i % 26);
    writeFile(root + "/big.bin", big);
    writeFile(root + "/sub/b.txt", "beta");
    writeFile(root + "/sub/deeper/c.txt", "gamma");
    // The link text is relative, so in a copy it names the copy's own a.txt. A failed assertion
    // here leaves only makeTree, and the calling test goes on.
    ASSERT_EQ(::symlink("a.txt", (root + "/link").c_str()), 0);
}

base::Result<bool> compare(const std::string& first, const std::string& second) {
    auto& io = platform::IoContext::process();
    // Both descriptors are owned here and stay open until sameTree has returned; it gets only
    // their numbers. A failed open is passed on as the error of the result.
    platform::UniqueFd a = TRY(io.openDir(AT_FDCWD, first, platform::Follow::No));
    platform::UniqueFd b = TRY(io.openDir(AT_FDCWD, second, platform::Follow::No));
    return extractor::sameTree(io, a.get(), b.get());
}

TEST(TreeCompare, OnlyNamesKindsContentsAndLinkTextsCount) {
    struct Row {
        const char* name;
        // Gets the temporary folder, the first tree and the second tree; the folder gives a row
        // room for files that lie outside both trees.
        std::function<void(TempDir&, const std::string&, const std::string&)> change;
        bool same;
    };
    // A failing command marks the test as failed but leaves only this lambda, so the row still
    // goes on to its comparison. Paths stand in single quotes and must not contain one themselves.
    auto sh = [](const std::string& command) { ASSERT_EQ(runShell(command), 0) << command; };
    const Row rows[] = {
        {"a plain copy", [](TempDir&, const std::string&, const std::string&) {}, true},
        {"other modes and times",
         [&](TempDir&, const std::string&, const std::string& s) {
             sh("chmod 600 '" + s + "/a.txt' && chmod 700 '" + s + "/sub' && touch -d 2001-01-01 '" + s +
                "/sub/b.txt'");
         },
         true},
        {"a hard link in place of a copy",
         [&](TempDir& dir, const std::string&, const std::string& s) {
             // Holds the same text as sub/b.txt, so after the link is made only the inode and its
             // link count differ, and the trees must still be equal.
             writeFile(dir / "outside", "beta");
             sh("ln -f '" + (dir / "outside") + "' '" + s + "/sub/b.txt'");
         },
         true},
        {"one byte changed, same size",
         [](TempDir&, const std::string&, const std::string& s) { writeFile(s + "/a.txt", "alphA"); }, false},
        {"the last byte of a large file",
         [&](TempDir&, const std::string&, const std::string& s) {
             // With blocks of one byte, seek=199999 lands on the last of the 200000 bytes, turning
             // its 'x' into 'Z' while the size stays the same.
             sh("printf Z | dd of='" + s + "/big.bin' bs=1 seek=199999 conv=notrunc status=none");
         },
         false},
        {"a file one byte longer",
         [](TempDir&, const std::string&, const std::string& s) { writeFile(s + "/sub/b.txt", "beta!"); }, false},
        {"an empty file that is not",
         [](TempDir&, const std::string&, const std::string& s) { writeFile(s + "/empty", "x"); }, false},
        {"a file missing deep down",
         [&](TempDir&, const std::string&, const std::string& s) { sh("rm '" + s + "/sub/deeper/c.txt'"); }, false},
        {"a file only in the first tree",
         [](TempDir&, const std::string& f, const std::string&) { writeFile(f + "/sub/extra", ""); }, false},
        {"a hidden file deep down",
         [](TempDir&, const std::string&, const std::string& s) { writeFile(s + "/sub/deeper/.hidden", ""); }, false},
        {"an extra empty folder", [](TempDir&, const std::string&, const std::string& s) { makeDirs(s + "/new"); },
         false},
        {"a folder in a file's place",
         [&](TempDir&, const std::string&, const std::string& s) {
             sh("rm '" + s + "/a.txt' && mkdir '" + s + "/a.txt'");
         },
         false},
        {"a link to an equal file in a file's place",
         [&](TempDir& dir, const std::string&, const std::string& s) {
             // The target has the text of the file it replaces, so a comparison that followed the
             // link would wrongly find the trees equal.
             writeFile(dir / "alpha", "alpha");
             sh("ln -sfn '" + (dir / "alpha") + "' '" + s + "/a.txt'");
         },
         false},
        {"a link to an equal folder in a folder's place",
         [&](TempDir& dir, const std::string&, const std::string& s) {
             // The real folder moves out of the second tree with its content unchanged, so only
             // the kind of the entry "sub" tells the trees apart.
             sh("mv '" + s + "/sub' '" + (dir / "sub") + "' && ln -s '" + (dir / "sub") + "' '" + s + "/sub'");
         },
         false},
        {"a link text that names the same file otherwise",
         [&](TempDir&, const std::string&, const std::string& s) { sh("ln -sfn ./a.txt '" + s + "/link'"); }, false},
        {"a pipe in both trees",
         [&](TempDir&, const std::string& f, const std::string& s) {
             // Name and kind agree in both trees, yet the expected answer is false. A plain
             // blocking open of such a pipe for reading would wait for a writer, and none comes.
             sh("mkfifo '" + f + "/pipe' '" + s + "/pipe'");
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder for each row keeps one row's change from reaching the next.
        TempDir dir;
        std::string first = dir / "first";
        std::string second = dir / "second";
        makeTree(first);
        sh("cp -a '" + first + "' '" + second + "'");
        row.change(dir, first, second);
        auto same = compare(first, second);
        // A difference has to come back as the value false; an error instead of an answer fails
        // the row, even where false is expected.
        ASSERT_TRUE(same) << base::name(same.error());
        EXPECT_EQ(*same, row.same);
        // The order of the arguments does not matter.
        auto reversed = compare(second, first);
        ASSERT_TRUE(reversed) << base::name(reversed.error());
        EXPECT_EQ(*reversed, row.same);
    }
}

// Far more levels than descriptors: the walk holds only the pair of folders it compares.
TEST(TreeCompare, ADeepTreeNeedsNoDescriptorPerLevel) {
    // The chain is 800 characters long, so the trees can still be made by full path, well within
    // Linux's limit of 4096.
    constexpr int kDepth = 400;
    TempDir dir;
    std::string chain;
    for (int level = 0; level < kDepth; ++level)
        chain += "/d";
    for (const char* tree : {"first", "second"}) {
        makeDirs(dir / tree + chain);
        writeFile(dir / tree + chain + "/leaf", "bottom");
        writeFile(dir / tree + "/d/top", "top");
    }
    // The two roots are opened before the limit is lowered, so they do not use up the descriptors
    // left for the walk.
    auto& io = platform::IoContext::process();
    auto first = io.openDir(AT_FDCWD, dir / "first", platform::Follow::No);
    auto second = io.openDir(AT_FDCWD, dir / "second", platform::Follow::No);
    ASSERT_TRUE(first && second);

    // Leave six descriptors free above those open now.
    int lowest = ::dup(0);
    // dup returns the lowest free number; the descriptor is closed again at once because only that
    // number is wanted.
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    auto limited = [&](auto&& body) {
        struct rlimit low = saved;
        // The limit is one more than the highest number allowed: if lowest is 7, it becomes 13 and
        // new descriptors can take 7 to 12. Only the soft limit changes, so it can be raised again
        // without privileges.
        low.rlim_cur = static_cast<rlim_t>(lowest + 6);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        body();
        // Reached even when an assertion inside body fails, since that returns from body alone;
        // without it the later writes and tests would run under the low limit.
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    };

    limited([&] {
        auto same = extractor::sameTree(io, first->get(), second->get());
        ASSERT_TRUE(same) << base::name(same.error());
        EXPECT_TRUE(*same);
    });
    // Written under the normal limit, between the two runs. The length is unchanged, so only
    // reading the file at the very bottom shows the difference.
    writeFile(dir / "second" + chain + "/leaf", "bottoM");
    limited([&] {
        // The same root descriptors serve a second time, so sameTree must leave them open and must
        // not depend on where an earlier listing of them stopped.
        auto same = extractor::sameTree(io, first->get(), second->get());
        ASSERT_TRUE(same) << base::name(same.error());
        EXPECT_FALSE(*same);
    });
}

}  // namespace
