// The indexer without a target: the recipe it builds and the errors of the tar dialect.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/sha256.h"
#include "index_helpers.h"
#include "tar_builder.h"

namespace {

using archive_recipe::Kind;
using base::Error;
using tar_test::Builder;
using tar_test::Header;
using tar_test::indexBytes;
using tar_test::makeHeader;

std::string hexOf(std::string_view bytes) { return base::toHexLower(tar_test::asBytes(bytes)); }

// A member naming the root folder gives root_mode and no entry. With no file content to refer to,
// the header (512 bytes) and the trailer (1024) merge into one literal span of 1536 bytes.
TEST(TarIndexer, FolderOnlyArchive) {
    std::string tar = Builder().dir("app/", 0750).end().bytes();
    auto owned = indexBytes(tar);
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    const auto& recipe = owned->recipe();
    EXPECT_EQ(recipe.root, "app");
    EXPECT_EQ(recipe.root_mode, 0750u);
    EXPECT_TRUE(recipe.entries.empty());
    ASSERT_EQ(recipe.spans.size(), 1u);
    EXPECT_EQ(recipe.spans[0].size, 1536u);
    EXPECT_EQ(*recipe.spans[0].literal_hex, hexOf(tar));
    EXPECT_EQ(recipe.archive_size, 1536u);
    EXPECT_EQ(recipe.archive_sha256, base::Sha256::digestText(tar));
}

// Covers each accepted member type in one archive, then checks that the spans split it between
// literal bytes and file content. A leading "./", even repeated, is dropped from member names, and
// type '7' is read as a regular file.
TEST(TarIndexer, EntriesAndSpans) {
    std::string content512(512, 'x');
    Builder b;
    b.file("./app/a.txt", "hello", 04755)  // set-id bits are dropped
        .file("app/empty", "")
        .file("app/block", content512)
        .dir("app/dir/")
        .symlink("app/dir/up", "../a.txt")
        .hardlink("app/h", "app/a.txt")
        .header(makeHeader("././app/seven", '7'))
        .end(512);
    auto owned = indexBytes(b.bytes());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    const auto& recipe = owned->recipe();
    EXPECT_EQ(recipe.root_mode, 0755u);  // no member names the root folder
    ASSERT_EQ(recipe.entries.size(), 7u);
    const auto& e = recipe.entries;
    EXPECT_EQ(e[0].path, "a.txt");
    EXPECT_EQ(e[0].kind, Kind::File);
    EXPECT_EQ(e[0].mode, 0755u);
    EXPECT_EQ(e[0].size, 5u);
    EXPECT_EQ(*e[0].sha256, base::Sha256::digestText("hello"));
    // The offset is that of the content, not of the header: the first header takes bytes 0 to 511.
    EXPECT_EQ(e[0].tar_offset, 512u);
    EXPECT_EQ(e[1].path, "empty");
    EXPECT_EQ(*e[1].sha256, base::Sha256::digestText(""));
    // An empty file still gets the offset where its content would start: header 512, "hello"
    // padded to 512, and its own header 512 make 1536.
    EXPECT_EQ(e[1].tar_offset, 1536u);
    EXPECT_EQ(e[2].path, "block");
    EXPECT_EQ(e[3].path, "dir");
    EXPECT_EQ(e[3].kind, Kind::Directory);
    EXPECT_FALSE(e[3].sha256);
    EXPECT_EQ(e[4].kind, Kind::Symlink);
    // A symlink target stays as written, relative to the link's folder. The hard link's target
    // below is an archive path, so it loses the root: "app/a.txt" becomes "a.txt".
    EXPECT_EQ(*e[4].link_target, "../a.txt");
    EXPECT_EQ(e[5].kind, Kind::Hardlink);
    EXPECT_EQ(*e[5].link_target, "a.txt");
    EXPECT_EQ(e[6].path, "seven");
    EXPECT_EQ(e[6].kind, Kind::File);

    // Literal, path, literal, path (empty), literal, path (512 bytes, no padding), literal (four
    // headers), path (empty), literal (trailer).
    const auto& s = recipe.spans;
    ASSERT_EQ(s.size(), 9u);
    EXPECT_EQ(s[0].size, 512u);
    EXPECT_EQ(*s[1].path, "a.txt");
    EXPECT_EQ(s[1].size, 5u);
    // The padding after "hello" (512 - 5 = 507) is literal and runs on into the next member's
    // header, since neighbouring literal bytes share a span.
    EXPECT_EQ(s[2].size, 507u + 512u);
    EXPECT_EQ(*s[3].path, "empty");
    // An empty file keeps a path span of size 0, which separates the literal spans on either side
    // of it.
    EXPECT_EQ(s[3].size, 0u);
    EXPECT_EQ(s[4].size, 512u);
    EXPECT_EQ(*s[5].path, "block");
    EXPECT_EQ(s[6].size, 4u * 512u);
    EXPECT_EQ(*s[7].path, "seven");
    EXPECT_EQ(s[8].size, 1024u + 512u);
    // The spans cover the archive without gap or overlap, so their sizes add up to its length.
    std::uint64_t total = 0;
    for (const auto& span : s)
        total += span.size;
    EXPECT_EQ(total, b.bytes().size());
    EXPECT_EQ(recipe.archive_size, b.bytes().size());
}

TEST(TarIndexer, ExtensionHeaders) {
    // A pax "x" path applies to the next member only; GNU "L" and "K" names lose trailing NULs and
    // newlines; a "g" size applies from then on.
    std::string longName = "app/" + std::string(150, 'n');
    Builder b;
    // The comment record is accepted and ignored; its value holds a space and an "=" to show that
    // these do not end the record.
    b.pax('x', {{"path", "app/renamed"}, {"comment", "x y=z"}})
        .file("app/ignored", "1")
        .file("app/plain", "2")
        .extension('L', longName + std::string("\0\n\0", 3))
        .file("app/short", "3")
        .extension('K', std::string("app/plain\n", 10))
        .hardlink("app/hard", "ignored")
        .end();
    auto owned = indexBytes(b.bytes());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    const auto& e = owned->recipe().entries;
    // Extension headers yield no entries of their own: four real members, four entries.
    ASSERT_EQ(e.size(), 4u);
    EXPECT_EQ(e[0].path, "renamed");
    // The second member keeps its header name, so the pax path above did not outlive the member it
    // preceded.
    EXPECT_EQ(e[1].path, "plain");
    EXPECT_EQ(e[2].path, std::string(150, 'n'));
    // The header's own link name, "ignored", is replaced by the 'K' name, from which the root is
    // then removed as usual.
    EXPECT_EQ(*e[3].link_target, "plain");

    // A global path names every later member: the duplicate is refused by validation.
    std::string global = Builder().pax('g', {{"path", "app/same"}}).file("app/a", "1").file("app/b", "2").end().bytes();
    EXPECT_EQ(tar_test::errorName(indexBytes(global)), "DuplicateArchivePath");
    // A pax size overrides the header's.
    std::string sized = Builder().pax('x', {{"size", "3"}}).header(makeHeader("app/f", '0', 999)).data("abc").end().bytes();
    auto sizedRecipe = indexBytes(sized);
    ASSERT_TRUE(sizedRecipe) << tar_test::errorName(sizedRecipe);
    EXPECT_EQ(sizedRecipe->recipe().entries[0].size, 3u);
}

TEST(TarIndexer, ExtensionSizeLimit) {
    std::string exactly(65536, 'x');
    // The record has 15 bytes besides its value: "65536", a space, "comment", "=" and the newline.
    // That makes it exactly 65536 bytes long.
    std::string records = tar_test::paxRecord("comment", std::string(65536 - 15, 'c'));
    ASSERT_EQ(records.size(), 65536u);
    EXPECT_EQ(tar_test::errorName(indexBytes(Builder().extension('x', records).file("app/a", "").end().bytes())),
              "success");
    // One byte above the limit, 65537, is refused. The limit is inclusive and holds for GNU names
    // as well as pax data.
    EXPECT_EQ(tar_test::errorName(indexBytes(Builder().extension('L', exactly + "y").file("app/a", "").end().bytes())),
              "TarExtensionTooLarge");
}

TEST(TarIndexer, DialectErrors) {
    // Replaces only the checksum field, so the rest of the header is well formed and the error
    // must come from the checksum.
    auto withChecksum = [](std::string raw) {
        Header h = makeHeader("app/a");
        h.rawChecksum = std::move(raw);
        return Builder().header(h).end().bytes();
    };
    // Byte 3 lies just above the low 64 bits, so the value is 2^64 + 1. A reader that dropped the
    // high byte would see a size of 1 and miss the overflow.
    std::string hugeSize(12, '\0');
    hugeSize[0] = static_cast<char>(0x80);
    hugeSize[3] = 0x01;
    hugeSize[11] = 0x01;
    Header hugeHeader = makeHeader("app/a");
    hugeHeader.rawSize = hugeSize;
    // Some expectations hang on small differences. "content cut short" ends at 900, after 388 of
    // 700 content bytes. 100 extra zeros make 1636 bytes, which is no multiple of 512, so this is
    // a size error and not a trailer error. A leading "./" is dropped from a member name but
    // refused in a hard link target, and a target with ".." fails as an invalid path, not as an
    // invalid link.
    struct Case {
        const char* name;
        std::string tar;
        Error error;
    } cases[] = {
        {"empty stream", "", Error::TruncatedTar},
        {"only the trailer", Builder().end().bytes(), Error::TruncatedTar},
        {"header cut short", Builder().file("app/a", "x").bytes().substr(0, 300), Error::TruncatedTar},
        {"content cut short", Builder().file("app/a", std::string(700, 'x')).bytes().substr(0, 900), Error::TruncatedTar},
        {"no second zero block", Builder().file("app/a", "x").raw(std::string(512, '\0')).bytes(), Error::TruncatedTar},
        {"extension without member", Builder().dir("app/").pax('x', {{"path", "app/x"}}).end().bytes(),
         Error::TruncatedTar},
        {"bad checksum", withChecksum(std::string("000000\0 ", 8)), Error::InvalidTarChecksum},
        {"checksum not a number", withChecksum(std::string("00x000\0 ", 8)), Error::InvalidTarNumber},
        {"base-256 size beyond 64 bits", Builder().header(hugeHeader).end().bytes(),
         Error::Overflow},
        {"nonzero second trailer block", Builder().file("app/a", "").raw(std::string(512, '\0') + "x" + std::string(511, '\0')).bytes(),
         Error::InvalidTarTrailer},
        {"garbage after the trailer", Builder().file("app/a", "").end().raw("junk").bytes(), Error::InvalidTarTrailer},
        {"trailing zeros off a block boundary", Builder().file("app/a", "").end(100).bytes(), Error::InvalidTarSize},
        {"folder with a size", Builder().header(makeHeader("app/d", '5', 1)).data("x").end().bytes(),
         Error::InvalidTarSize},
        {"symlink with a size", Builder().header(makeHeader("app/l", '2', 1, "a")).data("x").end().bytes(),
         Error::InvalidTarSize},
        {"character device", Builder().header(makeHeader("app/c", '3')).end().bytes(), Error::UnsupportedTarType},
        {"block device", Builder().header(makeHeader("app/b", '4')).end().bytes(), Error::UnsupportedTarType},
        {"fifo", Builder().header(makeHeader("app/f", '6')).end().bytes(), Error::UnsupportedTarType},
        {"pax sparse key", Builder().pax('x', {{"GNU.sparse.size", "10"}}).file("app/a", "").end().bytes(),
         Error::UnsupportedTarType},
        {"pax record malformed", Builder().extension('x', "9 path=a").file("app/a", "").end().bytes(), Error::InvalidPaxRecord},
        {"member named ./", Builder().dir("./").end().bytes(), Error::InvalidArchivePath},
        {"absolute path", Builder().file("/app/a", "").end().bytes(), Error::InvalidArchivePath},
        {"dot-dot path", Builder().file("app/../a", "").end().bytes(), Error::InvalidArchivePath},
        {"root is a file", Builder().file("app", "x").end().bytes(), Error::InvalidArchiveRoot},
        {"second root", Builder().file("app/a", "").file("App/b", "").end().bytes(), Error::MultipleArchiveRoots},
        {"symlink climbing out", Builder().symlink("app/d/l", "../../x").end().bytes(), Error::InvalidLinkTarget},
        {"absolute symlink", Builder().symlink("app/l", "/etc/passwd").end().bytes(), Error::InvalidLinkTarget},
        {"hardlink outside the root", Builder().file("app/a", "").hardlink("app/h", "other/a").end().bytes(),
         Error::InvalidLinkTarget},
        {"hardlink with ./", Builder().file("app/a", "").hardlink("app/h", "./app/a").end().bytes(), Error::InvalidLinkTarget},
        {"hardlink climbing", Builder().file("app/a", "").hardlink("app/h", "app/../a").end().bytes(), Error::InvalidArchivePath},
        {"hardlink to a folder", Builder().dir("app/d").hardlink("app/h", "app/d").end().bytes(), Error::InvalidLinkTarget},
        {"names equal but for case", Builder().file("app/Read", "").file("app/read", "").end().bytes(),
         Error::DuplicateArchivePath},
        {"symlink used as a folder", Builder().symlink("app/l", "d").file("app/l/x", "").end().bytes(),
         Error::NonDirectoryArchiveAncestor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // errorName gives "success" when indexing works, so a case that wrongly passes shows up as
        // a readable mismatch.
        EXPECT_EQ(tar_test::errorName(indexBytes(c.tar)), base::name(c.error));
    }
}

// The expected size is checked in two stages. One that is not a multiple of 512, such as 1000 or
// 1537, is refused as a size. A multiple such as 1024 is accepted, and the archive then fails
// where its data runs out.
TEST(TarIndexer, ExpectedSize) {
    std::string tar = Builder().dir("app/").end().bytes();  // 1536 bytes
    EXPECT_EQ(tar_test::errorName(indexBytes(tar, 1536)), "success");
    // Without a target nothing after the expected size is looked at.
    EXPECT_EQ(tar_test::errorName(indexBytes(tar + "x", 1536)), "success");
    EXPECT_EQ(tar_test::errorName(indexBytes(tar, 1000)), "InvalidTarSize");
    EXPECT_EQ(tar_test::errorName(indexBytes(tar, 1024)), "TruncatedTar");  // accepted, then too short
    EXPECT_EQ(tar_test::errorName(indexBytes(tar, 1537)), "InvalidTarSize");

    // Zero bytes up to a larger expected size belong to the last literal span.
    std::string padded = tar + std::string(2048, '\0');
    auto owned = indexBytes(padded, padded.size());
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    EXPECT_EQ(owned->recipe().archive_size, padded.size());
    // One span still covers everything: 512 header, 1024 trailer and 2048 padding make 3584 bytes.
    EXPECT_EQ(owned->recipe().spans.back().size, padded.size());
    // The stream ends 512 bytes before the announced size, which counts as truncation even though
    // the trailer was complete.
    EXPECT_EQ(tar_test::errorName(indexBytes(padded, padded.size() + 512)), "TruncatedTar");
    // A single nonzero byte close to the end is enough, so the padding is checked all the way and
    // not just at its start.
    padded[padded.size() - 7] = 1;
    EXPECT_EQ(tar_test::errorName(indexBytes(padded, padded.size())), "InvalidTarTrailer");
    // The announced length ends where a header is due.
    EXPECT_EQ(tar_test::errorName(indexBytes(Builder().dir("app/").dir("app/d").end().bytes(), 1024)), "TruncatedTar");
}

// The limit counts entries, not members: the root folder's own header is free, so 100001 folder
// headers give exactly 100000 entries.
TEST(TarIndexer, EntryLimit) {
    Builder b;
    b.dir("app/");
    for (int i = 0; i < 100000; ++i)
        b.dir("app/" + std::to_string(i));
    // end() appends to the builder it is called on, so the trailer goes onto a copy. b itself must
    // stay open, because one more folder is added to it below.
    std::string limit = Builder(b).end().bytes();
    auto owned = indexBytes(limit);
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    EXPECT_EQ(owned->recipe().entries.size(), 100000u);
    EXPECT_EQ(tar_test::errorName(indexBytes(b.dir("app/one-more").end().bytes())), "TooManyArchiveEntries");
}

// Calls readSome directly, since reaching the limit with real headers would take a huge archive.
// Literal bytes may total 0x4000000 (64 MiB) inclusive.
TEST(TarIndexer, LiteralLimitInTheReadingPrimitive) {
    // The extra byte makes sure the last read has input left, so that it fails on the limit and
    // not on the end of the data.
    std::string zeros(0x4000000 + 1, '\0');
    platform::MemoryReader reader(tar_test::asBytes(zeros));
    archive_recipe::Indexer indexer(reader, std::nullopt);
    std::vector<std::uint8_t> buffer(0x4000000);
    // The total counts what was actually read, so this read has to fill the whole buffer for the
    // next byte to be the one over the limit.
    ASSERT_EQ(indexer.readSome(buffer, archive_recipe::KeepLiteral::Yes).value(), buffer.size());
    EXPECT_EQ(indexer.literalTotal(), 0x4000000u);
    std::uint8_t one;
    EXPECT_EQ(indexer.readSome(std::span(&one, 1), archive_recipe::KeepLiteral::Yes).error(), Error::RecipeTooLarge);
}

// The reader's own error, InputOutput, does not come through: the caller sees ReadFailed, which
// tells a broken source from a malformed archive.
TEST(TarIndexer, ReadFailureIsReadFailed) {
    struct FailingReader final : platform::ByteReader {
        base::Result<std::size_t> read(std::span<std::uint8_t>) override { return base::fail(Error::InputOutput); }
    } reader;
    auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {}, nullptr);
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error(), Error::ReadFailed);
}

// Indexing takes file content straight from a reader that lends its memory; a reader that only
// copies, fed the same bytes in uneven pieces, gives the same recipe and the same errors.
TEST(TarIndexer, LendingAndCopyingReadersAgree) {
    // Overrides only read() and returns at most 1000 bytes a call, so a larger request comes back
    // short and has to be repeated. The 150000 bytes of the first file take at least 150 calls.
    struct Trickle final : platform::ByteReader {
        platform::MemoryReader bytes;
        explicit Trickle(std::string_view text) : bytes(tar_test::asBytes(text)) {}
        base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
            return bytes.read(buffer.subspan(0, std::min<std::size_t>(buffer.size(), 1000)));
        }
    };
    // Turns a result into one string, the error's name or the serialized recipe, so that successes
    // and failures can be compared the same way.
    auto text = [](const base::Result<archive_recipe::Owned>& owned) {
        if (!owned)
            return std::string(base::name(owned.error()));
        platform::MemoryWriter writer;
        EXPECT_TRUE(archive_recipe::stringifyRecipe(owned->recipe(), writer) && writer.flush());
        return writer.data();
    };
    std::string whole = Builder().file("app/a", std::string(150000, 'a')).file("app/b", "b").end().bytes();
    // Ends 70000 bytes into the first file's content, past the first 65536, so the data runs out
    // only after a good part of the file has been read.
    std::string cut = whole.substr(0, 512 + 70000);
    for (const std::string& tar : {whole, cut}) {
        Trickle trickle(tar);
        std::string copied = text(archive_recipe::indexStream(std::pmr::get_default_resource(), trickle, {}, nullptr));
        EXPECT_EQ(text(tar_test::indexBytes(tar)), copied);
    }
    // The loop only shows that both readers agree, which two equal wrong results would also
    // satisfy. This pins down the error itself.
    EXPECT_EQ(text(tar_test::indexBytes(cut)), "TruncatedTar");
}

}  // namespace
