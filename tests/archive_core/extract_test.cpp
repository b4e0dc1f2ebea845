// Extraction while indexing: what lands on disk, in which order, and how hostile archives end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "extractor/archive_recipe/extract_target.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "index_helpers.h"
#include "tar_builder.h"

namespace {

using base::Error;
using tar_test::Builder;
using tar_test::indexBytes;
using tar_test::Sandbox;

// Uses lstat, so a symlink is described itself and not what it points at. A failed call is
// recorded as a test failure but does not stop the test: the caller then gets a zeroed struct, so
// its mode checks fail as well.
struct stat statOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Members are listed in an awkward order on purpose: each folder's own member follows the files
// inside it and carries a mode without write permission. Extraction has to create the folders when
// their first child appears and still end with the listed modes.
TEST(Extraction, WritesTheTreeWithModesAndLinks) {
    Sandbox box;
    Builder b;
    b.file("app/ro/inner.txt", "inner", 0640)  // its folder comes later, read-only
        .dir("app/ro", 0555)
        .file("app/a.txt", "hello", 0600)
        .symlink("app/to-ro", "ro")
        .symlink("app/chain", "to-ro/inner.txt")
        .hardlink("app/hard", "app/a.txt")
        .dir("app", 0500)  // the root folder's own member, listed last
        .end();
    auto owned = indexBytes(b.bytes(), std::nullopt, &box.target());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    EXPECT_TRUE(box.target().root_opened);
    EXPECT_TRUE(box.target().root_dir.valid());

    std::string root = box.path("dest/app");
    // The mask 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so a
    // stray special bit fails the comparison too.
    EXPECT_EQ(statOf(root).st_mode & 07777, 0500u);
    EXPECT_EQ(statOf(root + "/ro").st_mode & 07777, 0555u);
    EXPECT_EQ(statOf(root + "/ro/inner.txt").st_mode & 07777, 0640u);
    EXPECT_EQ(statOf(root + "/a.txt").st_mode & 07777, 0600u);
    EXPECT_EQ(testing_support::readFile(root + "/ro/inner.txt"), "inner");
    // readlink adds no terminating NUL, so the string is built from the returned length, and a
    // failure (-1) gives an empty string. The stored text is compared without following it: the
    // link must keep "to-ro/inner.txt" even though that path runs through another symlink.
    char text[PATH_MAX];
    ssize_t n = ::readlink((root + "/chain").c_str(), text, sizeof text);
    EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), "to-ro/inner.txt");
    EXPECT_TRUE(S_ISLNK(statOf(root + "/to-ro").st_mode));
    // Equal inode numbers show a real hard link. A copy with the same bytes would have an inode of
    // its own.
    EXPECT_EQ(statOf(root + "/hard").st_ino, statOf(root + "/a.txt").st_ino);

    // The recipe from indexing is checked against the tree on disk through the root descriptor
    // that extraction left in the target, so both results have to agree.
    EXPECT_TRUE(archive_recipe::verifyTree(std::pmr::get_default_resource(), platform::IoContext::process(),
                                           owned->recipe(), box.target().root_dir.get()));
}

TEST(Extraction, RefusesWhatAlreadyExists) {
    {
        // The root folder must be new; nothing else is written.
        Sandbox box;
        // With dest/app already there, creating the root fails on the first member. root_opened
        // therefore stays false, and the listing must show the empty folder alone, without app/a.
        testing_support::makeDirs(box.path("dest/app"));
        EXPECT_EQ(tar_test::errorName(indexBytes(Builder().file("app/a", "x").end().bytes(), std::nullopt, &box.target())),
                  "PathAlreadyExists");
        EXPECT_FALSE(box.target().root_opened);
        EXPECT_EQ(tar_test::listTree(box.path("dest")), "./app\n");
    }
    {
        // A repeated file is refused by the exclusive creation, before validation would see it.
        Sandbox box;
        // The first member is written in full and the second one fails at creation. The root is
        // open by then, and the content "one" shows that the existing file was neither truncated
        // nor overwritten.
        auto owned = indexBytes(Builder().file("app/a", "one").file("app/a", "two").end().bytes(), std::nullopt, &box.target());
        EXPECT_EQ(tar_test::errorName(owned), "PathAlreadyExists");
        EXPECT_TRUE(box.target().root_opened);
        EXPECT_EQ(testing_support::readFile(box.path("dest/app/a")), "one");
    }
    {
        // A folder member that names an existing file ends with NotDir, not PathAlreadyExists:
        // unlike a repeated file, a folder may already exist when its member comes, as the first
        // test shows with app/ro.
        Sandbox box;
        EXPECT_EQ(tar_test::errorName(indexBytes(Builder().file("app/a", "x").dir("app/a").end().bytes(), std::nullopt,
                                                 &box.target())),
                  "NotDir");
    }
}

TEST(Extraction, HostileArchivesWriteNothingOutside) {
    std::string nineteen(19, 'x');
    // Type flag '3' is a character device and '6' a FIFO in the tar format. Both must be refused
    // as unsupported instead of being created.
    tar_test::Header device = tar_test::makeHeader("app/dev", '3');
    tar_test::Header fifo = tar_test::makeHeader("app/fifo", '6');
    tar_test::Header badSum = tar_test::makeHeader("app/x");
    // The length 8 is given because the field holds a NUL that would otherwise end the string. The
    // value 1 can never match: tar counts the checksum field itself as eight spaces, so a header's
    // sum is at least 8 * 32 = 256.
    badSum.rawChecksum = std::string("000001\0 ", 8);
    // The truncation cases below cut this archive at chosen points. 515 bytes are the 512-byte
    // header and 3 of the 4 content bytes; 1024 + 100 keeps the header and the padded content
    // block but ends 100 bytes into the trailer.
    std::string full = Builder().file("app/a", "data").end().bytes();
    // An empty expectedSize lets the archive end where its trailer does. Only the case about a
    // byte after the expected size sets it.
    struct Case {
        const char* name;
        std::string tar;
        std::optional<std::uint64_t> expectedSize;
        Error error;
    } cases[] = {
        {"absolute path", Builder().file("app/a", "").file("/outside", "evil").end().bytes(), {}, Error::InvalidArchivePath},
        {"dot-dot", Builder().file("app/a", "").file("app/../outside", "evil").end().bytes(), {}, Error::InvalidArchivePath},
        {"dot-dot as root", Builder().file("../outside", "evil").end().bytes(), {}, Error::InvalidArchivePath},
        {"second root", Builder().file("app/a", "").file("outside", "evil").end().bytes(), {}, Error::MultipleArchiveRoots},
        {"symlink climbing out", Builder().symlink("app/l", "../outside").end().bytes(), {}, Error::InvalidLinkTarget},
        {"hardlink climbing out", Builder().hardlink("app/h", "app/../../outside").end().bytes(), {}, Error::InvalidArchivePath},
        {"hardlink into another root", Builder().dir("app").hardlink("app/h", "outside").end().bytes(), {}, Error::InvalidLinkTarget},
        {"symlink then file through it",
         Builder().symlink("app/l", ".").file("app/l/outside", "evil").end().bytes(), {}, Error::NonDirectoryArchiveAncestor},
        {"symlink then hardlink through it",
         Builder().file("app/f", "").symlink("app/l", ".").hardlink("app/l/x", "app/f").end().bytes(), {},
         Error::NonDirectoryArchiveAncestor},
        {"names equal but for case", Builder().file("app/Outside", "").file("app/outside", "").end().bytes(), {},
         Error::DuplicateArchivePath},
        {"pax sparse file", Builder().pax('x', {{"GNU.sparse.map", "0,1"}}).file("app/s", "x").end().bytes(), {},
         Error::UnsupportedTarType},
        {"device", Builder().header(device).end().bytes(), {}, Error::UnsupportedTarType},
        {"fifo", Builder().header(fifo).end().bytes(), {}, Error::UnsupportedTarType},
        {"bad checksum", Builder().header(badSum).end().bytes(), {}, Error::InvalidTarChecksum},
        {"truncated content", full.substr(0, 515), {}, Error::TruncatedTar},
        {"truncated trailer", full.substr(0, 1024 + 100), {}, Error::TruncatedTar},
        {"byte after the expected size", full + "x", full.size(), Error::InvalidTarTrailer},
        {"oversized extension header", Builder().extension('x', std::string(65537, ' ')).file("app/a", "").end().bytes(), {},
         Error::TarExtensionTooLarge},
        {"symlink cycle", Builder().symlink("app/p", "q").symlink("app/q", "p").end().bytes(), {}, Error::SymlinkCycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sandbox for each case keeps the files of one archive from changing the outcome
        // of the next.
        Sandbox box;
        auto owned = indexBytes(c.tar, c.expectedSize, &box.target());
        // Names are compared, so an archive that is wrongly accepted shows up as "success" in the
        // failure message.
        EXPECT_EQ(tar_test::errorName(owned), base::name(c.error));
        // Only the surroundings of dest are checked. Members before the bad one may already have
        // been extracted below dest, such as app/a ahead of "/outside".
        EXPECT_TRUE(box.outsideUntouched()) << tar_test::listTree(box.path(""));
    }
}

TEST(Extraction, StreamMustEndAtTheExpectedSize) {
    std::string tar = Builder().dir("app/").end().bytes();
    Sandbox exact;
    EXPECT_EQ(tar_test::errorName(indexBytes(tar, tar.size(), &exact.target())), "success");
    Sandbox longer;
    // Even a single zero byte, which could pass for trailer padding, is refused once the size is
    // given.
    EXPECT_EQ(tar_test::errorName(indexBytes(tar + std::string(1, '\0'), tar.size(), &longer.target())),
              "InvalidTarTrailer");

    // A stream that fails instead of ending: the probe reports it.
    struct FailsAtTheEnd final : platform::ByteReader {
        platform::MemoryReader bytes;
        explicit FailsAtTheEnd(std::string_view text) : bytes(tar_test::asBytes(text)) {}
        // Hands out all bytes of the archive first and returns an error where a normal reader
        // would return 0. The failure is thus met only by a read past the expected size, and the
        // indexer must turn InputOutput into ReadFailed instead of taking it for the end.
        base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            if (bytes.remaining() == 0)
                return base::fail(Error::InputOutput);
            return bytes.read(buffer);
        }
    } failing(tar);
    Sandbox probed;
    auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), failing, {tar.size()}, &probed.target());
    EXPECT_EQ(tar_test::errorName(owned), "ReadFailed");
}

// Records the folder of every chmod by its descriptor's path; optionally fails one operation.
class RecordingIo final : public platform::IoContext {
public:
    // Paths relative to the root folder "app", in call order; the root itself is recorded as an
    // empty string.
    std::vector<std::string> chmodded;
    // When set, syncData returns this error without calling the real operation.
    std::optional<Error> syncError;

    // Linux exposes each open descriptor as a link in /proc/self/fd, which gives the path back. A
    // path ending in "/dest/app/c/d" is cut after its last "/app" and recorded as "/c/d". Member
    // names below the root must therefore not start with "app", or the cut would fall too late.
    // The real chmod still runs afterwards.
    base::Result<void> chmod(int fd, std::uint32_t mode) override {
        char path[PATH_MAX];
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
        std::string text(path, n > 0 ? static_cast<std::size_t>(n) : 0);
        chmodded.push_back(text.substr(text.rfind("/app") + 4));
        return platform::IoContext::chmod(fd, mode);
    }
    base::Result<void> syncData(int fd) override {
        if (syncError)
            return base::fail(*syncError);
        return platform::IoContext::syncData(fd);
    }
};

TEST(Extraction, FolderModesDeepestFirstRootLast) {
    Sandbox box;
    RecordingIo io;
    // Replaces the process-wide context that Sandbox installed, so the target's file operations go
    // through the recorder. It must live until indexing returns.
    box.target().io = &io;
    std::string tar = Builder().dir("app/a").dir("app/a/b").dir("app/c").dir("app/c/d").dir("app/c/d/e").end().bytes();
    auto owned = indexBytes(tar, std::nullopt, &box.target());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    // Depth decides the order: /c/d/e at depth three, then /a/b and /c/d, then /a and /c, then the
    // root. A parent gets its final mode only after everything below it, so a restrictive mode
    // cannot get in the way of its children. The root gets a chmod although the archive has no
    // member for it.
    EXPECT_EQ(io.chmodded, (std::vector<std::string>{"/c/d/e", "/a/b", "/c/d", "/a", "/c", ""}));
}

TEST(Extraction, PlatformFailureIsReturnedUnderItsName) {
    Sandbox box;
    RecordingIo io;
    // An error from the file operations keeps its own name, unlike an error of the input stream,
    // which becomes ReadFailed.
    io.syncError = Error::NoSpaceLeft;
    box.target().io = &io;
    EXPECT_EQ(tar_test::errorName(indexBytes(Builder().file("app/a", "x").end().bytes(), std::nullopt, &box.target())),
              "NoSpaceLeft");
}

TEST(DirectoryHints, ResolvesThroughEntries) {
    archive_recipe::Owned owned;
    // Entries are numbered in the order they are added, and isDirectory takes that number, so
    // inserting a line below shifts the numbers in the expectations. The assertion leaves only the
    // lambda, not the test.
    auto add = [&](std::string_view path, archive_recipe::Kind kind, std::string_view target = {}) {
        archive_recipe::Entry entry;
        entry.path = path;
        entry.kind = kind;
        if (kind == archive_recipe::Kind::Symlink)
            entry.link_target = target;
        ASSERT_TRUE(owned.appendEntry(entry));
    };
    using archive_recipe::Kind;
    add("d", Kind::Directory);          // 0
    add("f", Kind::File);               // 1
    add("l", Kind::Symlink, "d");       // 2: a folder
    // A target is resolved from the folder that holds the link: ".." seen from x is the root,
    // although x has no entry of its own.
    add("x/l", Kind::Symlink, "..");    // 3: the root folder
    add("p", Kind::Symlink, "q");       // 4: cycle
    add("q", Kind::Symlink, "p");       // 5: cycle
    add("m", Kind::Symlink, "missing"); // 6: no entry
    add("c1", Kind::Symlink, "c2");     // 7: chain to a folder
    add("c2", Kind::Symlink, "./l");    // 8
    add("tf", Kind::Symlink, "x/../f"); // 9: a file
    add("into", Kind::Symlink, "p");    // 10: into a cycle
    archive_recipe::DirectoryHints hints(owned.recipe());
    EXPECT_EQ(hints.isDirectory(2).value(), true);
    EXPECT_EQ(hints.isDirectory(3).value(), true);
    // A cycle is an error, while a target without an entry (6) is simply not a folder.
    EXPECT_EQ(hints.isDirectory(4).error(), Error::SymlinkCycle);
    EXPECT_EQ(hints.isDirectory(5).error(), Error::SymlinkCycle);
    EXPECT_EQ(hints.isDirectory(6).value(), false);
    // Followed as c1, c2, ./l, l and d, which also covers a "./" prefix in the middle of a chain.
    EXPECT_EQ(hints.isDirectory(7).value(), true);
    EXPECT_EQ(hints.isDirectory(9).value(), false);
    // This link is not part of the cycle but leads into it (into, p, q, p), so the search must
    // also stop when the repeated link is not the one it started from.
    EXPECT_EQ(hints.isDirectory(10).error(), Error::SymlinkCycle);
}

}  // namespace
