/*
 * Takes archive recipes from JSON text to a record and back, checking parsing, validation, size
 * measurement, writing and memory ownership. Most cases start from baseDocument() and swap one
 * piece through with(), then compare the error name from outcome() or the text from stringify().
 * Limits and odd values that text cannot conveniently express are built directly through Owned.
 * Memory tests put a counting resource beneath the arena to see what is held and given back. The
 * path table is checked against a plain bytewise model of case folding.
 */
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/archive_recipe/path_table.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/recipe_size.h"
#include "platform/byte_writer.h"

namespace {

using archive_recipe::ArchiveRecipe;
using archive_recipe::Entry;
using archive_recipe::Kind;
using archive_recipe::Owned;
using archive_recipe::Span;
using base::Error;

std::string hexZeros(std::size_t bytes) { return std::string(bytes * 2, '0'); }

const std::string kArchiveDigest(64, 'a');
const std::string kTailHex(2038, 'f');  // the last literal span: 1019 bytes of 0xff
// Differs from kArchiveDigest so that with() finds each digest exactly once in the base document.
const std::string kFileDigest = std::string(32, 'b') + std::string(32, '1');

// path and kind are put in quotes here without escaping, while sha and link are inserted as they
// are. Callers therefore pass JSON for those two: null, or text that carries its own quotes.
std::string entryText(std::string_view path, std::string_view kind, unsigned mode, unsigned long size,
                      std::string_view sha, std::string_view link, unsigned long offset) {
    return std::string(R"({"path":")") + std::string(path) + R"(","kind":")" + std::string(kind) +
           R"(","mode":)" + std::to_string(mode) + R"(,"size":)" + std::to_string(size) + R"(,"sha256":)" +
           std::string(sha) + R"(,"link_target":)" + std::string(link) + R"(,"tar_offset":)" +
           std::to_string(offset) + "}";
}

// A valid recipe in the exact form the writer produces: a folder, a file of 5 bytes whose
// content starts at 1024, and a symbolic link, in an archive of 2048 bytes.
std::string baseDocument() {
    // The numbers depend on each other. The spans add up to the archive size, 1024 + 5 + 1019 =
    // 2048, and the file's tar_offset of 1024 is the total of the spans before its own. Modes are
    // decimal in the text: 493 is 0755, 420 is 0644 and 511 is 0777.
    return std::string(R"({"schema_version":1,"root":"App","root_mode":493,"archive_size":2048,"archive_sha256":")") +
           kArchiveDigest + R"(","entries":[)" +
           entryText("Contents", "directory", 493, 0, "null", "null", 512) + "," +
           entryText("Contents/a", "file", 420, 5, "\"" + kFileDigest + "\"", "null", 1024) + "," +
           entryText("Contents/l", "symlink", 511, 0, "null", R"("a")", 1536) + R"(],"spans":[)" +
           R"({"literal_hex":")" + hexZeros(1024) + R"(","path":null,"size":1024},)" +
           R"({"literal_hex":null,"path":"Contents/a","size":5},)" + R"({"literal_hex":")" + kTailHex +
           R"(","path":null,"size":1019}]})";
}

// The base document with one piece of text replaced (which must occur exactly once).
std::string with(std::string_view from, std::string_view to) {
    // A search text that is missing or ambiguous would let a case test something other than it
    // says, so both fail the test. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value; if nothing was found, the unchanged document is returned.
    std::string text = baseDocument();
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    EXPECT_EQ(text.find(from, at + 1), std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

std::string stringify(const ArchiveRecipe& recipe) {
    platform::MemoryWriter writer;
    EXPECT_TRUE(archive_recipe::stringifyRecipe(recipe, writer));
    // The writer may still be holding bytes, so the flush has to come before data() is read.
    EXPECT_TRUE(writer.flush());
    return writer.data();
}

// Gives success and failure one textual form, so that a failed comparison prints the name of the
// error that came instead.
std::string outcome(const base::Result<Owned>& result) {
    return result ? std::string("success") : std::string(base::name(result.error()));
}

// These must equal the pieces of baseDocument() byte for byte, or with() will not find them. They
// are initialized in order of definition, so they have to stay below kFileDigest.
const std::string kLink = entryText("Contents/l", "symlink", 511, 0, "null", R"("a")", 1536);
const std::string kFile = entryText("Contents/a", "file", 420, 5, "\"" + kFileDigest + "\"", "null", 1024);
const std::string kDir = entryText("Contents", "directory", 493, 0, "null", "null", 512);
const std::string kFileSpan = R"({"literal_hex":null,"path":"Contents/a","size":5})";

// Puts a hard link where the symbolic link was. target is JSON text: a quoted path, or null for a
// link without a target.
std::string hardlinkTo(std::string_view target) {
    return with(kLink, entryText("Contents/l", "hardlink", 420, 0, "null", target, 1536));
}

TEST(RecipeParse, BaseDocumentRoundTripsByteForByte) {
    std::string text = baseDocument();
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
    ASSERT_EQ(outcome(owned), "success");
    const ArchiveRecipe& recipe = owned->recipe();
    EXPECT_EQ(recipe.root, "App");
    ASSERT_EQ(recipe.entries.size(), 3u);
    EXPECT_EQ(recipe.entries[1].kind, Kind::File);
    EXPECT_EQ(recipe.entries[1].sha256, kFileDigest);
    EXPECT_EQ(recipe.entries[2].link_target, "a");
    ASSERT_EQ(recipe.spans.size(), 3u);
    EXPECT_EQ(recipe.spans[1].path, "Contents/a");
    // Nothing points into the text it was parsed from.
    std::fill(text.begin(), text.end(), ' ');
    EXPECT_EQ(stringify(recipe), baseDocument());
}

// Parsing allows several spellings, while writing uses a single form, so most cases come back as
// the base document. The digits of literal_hex are the exception: uppercase stays uppercase. An
// entry may also lie below folders that have no entry of their own, as "x/y/z" does.
TEST(RecipeParse, AcceptedSpellings) {
    struct Case {
        const char* what;
        std::string text;
        std::string written;  // the text written back after parsing
    };
    const Case cases[] = {
        {"defaults for schema_version and root_mode",
         with(R"({"schema_version":1,"root":"App","root_mode":493,)", R"({"root":"App",)"), baseDocument()},
        {"keys in any order",
         with(R"({"schema_version":1,"root":"App","root_mode":493,)", R"({"root_mode":493,"root":"App",)"),
         baseDocument()},
        {"kind as a number", with(R"("kind":"directory")", R"("kind":1)"), baseDocument()},
        {"kind as a string of digits", with(R"("kind":"directory")", R"("kind":"1")"), baseDocument()},
        {"integers as strings and whole decimals",
         with(R"("archive_size":2048)", R"("archive_size":"2.048e3")"), baseDocument()},
        {"null optional members omitted",
         with(R"("literal_hex":null,"path":"Contents/a","size":5)", R"("size":5,"path":"Contents/a")"),
         baseDocument()},
        {"uppercase literal hex", with(kTailHex, std::string(2038, 'F')),
         with(kTailHex, std::string(2038, 'F'))},
        {"whitespace around and inside", " \n\t" + with(R"("size":5})", "\"size\" : 5 }") + " \r\n",
         baseDocument()},
        {"entry below a path with no entry",
         with(kLink, entryText("x/y/z", "directory", 493, 0, "null", "null", 0)),
         with(kLink, entryText("x/y/z", "directory", 493, 0, "null", "null", 0))},
        {"hard link to a file", hardlinkTo(R"("Contents/a")"), hardlinkTo(R"("Contents/a")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto owned = archive_recipe::parse(std::pmr::get_default_resource(), c.text);
        ASSERT_EQ(outcome(owned), "success");
        EXPECT_EQ(stringify(owned->recipe()), c.written);
    }
}

// Each case expects one particular error, so the order of the checks matters where a text breaks
// several rules. Duplicate paths and file or link ancestors are found ignoring case, whereas a
// hard link target must match its file exactly: "CONTENTS/A/l" lies below "Contents/a", but
// "Contents/A" is no valid target for it.
TEST(RecipeParse, Errors) {
    struct Case {
        const char* what;
        std::string text;
        Error expected;
    };
    const std::string bothKeys = R"({"literal_hex":"00","path":"Contents/a","size":5})";
    // Many values sit just past a limit: 4294967296 is 2^32, 18446744073709551616 is 2^64, and
    // mode 512 is 01000. Others keep the neighbouring rules intact: the "zz" text still has 2038
    // digits, and 2560 is five whole blocks of 512 though the spans give only 2048. In "entry
    // below a link" the lower entry comes first in the list, so the ancestor check cannot rely on
    // entry order.
    const Case cases[] = {
        // Reader.
        {"trailing comma", with("}]}", "},]}"), Error::SyntaxError},
        {"text after the object", baseDocument() + "x", Error::SyntaxError},
        {"cut short", baseDocument().substr(0, 100), Error::UnexpectedEndOfInput},
        {"an object where the entry list belongs", with(R"("entries":[)", R"("entries":{"a":[)"),
         Error::UnexpectedToken},
        {"root not a string", with(R"("root":"App")", R"("root":7)"), Error::UnexpectedToken},
        {"null for a required member", with(R"("root":"App")", R"("root":null)"), Error::UnexpectedToken},
        {"null for mode", with(R"("mode":420)", R"("mode":null)"), Error::UnexpectedToken},
        {"a list as the document", std::string("[").append(baseDocument()).append("]"), Error::UnexpectedToken},
        {"unknown key in an entry", with(R"("mode":420,)", R"("mode":420,"owner":0,)"), Error::UnknownField},
        {"unknown key at the top", with(R"("root":"App",)", R"("root":"App","x":null,)"), Error::UnknownField},
        {"repeated size in a span", with(kFileSpan, R"({"path":"Contents/a","size":5,"size":5})"),
         Error::DuplicateField},
        {"span without size", with(kFileSpan, R"({"path":"Contents/a"})"), Error::MissingField},
        {"entries missing", with(R"("entries":[)" + kDir + "," + kFile + "," + kLink + "],", ""),
         Error::MissingField},
        {"kind with a capital", with(R"("kind":"directory")", R"("kind":"Directory")"), Error::InvalidEnumTag},
        {"kind 4", with(R"("kind":"directory")", R"("kind":4)"), Error::InvalidEnumTag},
        {"mode beyond 32 bits", with(R"("mode":420)", R"("mode":4294967296)"), Error::Overflow},
        {"size beyond 64 bits", with(R"("archive_size":2048)", R"("archive_size":18446744073709551616)"),
         Error::Overflow},
        {"size with a letter", with(R"("archive_size":2048)", R"("archive_size":"2048x")"),
         Error::InvalidCharacter},
        {"size not whole", with(R"("archive_size":2048)", R"("archive_size":2048.5)"), Error::InvalidNumber},
        // Header.
        {"schema_version 2", with(R"("schema_version":1)", R"("schema_version":2)"), Error::InvalidRecipe},
        {"archive_size below 1024", with(R"("archive_size":2048)", R"("archive_size":1000)"),
         Error::InvalidRecipe},
        {"archive_size not whole blocks", with(R"("archive_size":2048)", R"("archive_size":2049)"),
         Error::InvalidRecipe},
        {"archive_sha256 uppercase", with(kArchiveDigest, std::string(64, 'A')), Error::InvalidRecipe},
        {"archive_sha256 short", with(kArchiveDigest, std::string(63, 'a')), Error::InvalidRecipe},
        {"empty root", with(R"("root":"App")", R"("root":"")"), Error::InvalidArchivePath},
        {"root with a slash", with(R"("root":"App")", R"("root":"A/pp")"), Error::InvalidRecipe},
        {"root_mode over 0777", with(R"("root_mode":493)", R"("root_mode":512)"), Error::InvalidRecipe},
        // Entries.
        {"entry path with a dot component", with(R"("path":"Contents/l")", R"("path":"./l")"),
         Error::InvalidArchivePath},
        {"entry mode over 0777", with(R"("mode":493,"size":0)", R"("mode":512,"size":0)"), Error::InvalidRecipe},
        {"tar_offset past the end", with(R"("tar_offset":512)", R"("tar_offset":2049)"), Error::InvalidRecipe},
        {"size past the end", with(R"("size":5,"sha256")", R"("size":1025,"sha256")"), Error::InvalidRecipe},
        {"paths equal ignoring case", with(R"("path":"Contents/l")", R"("path":"contents")"),
         Error::DuplicateArchivePath},
        {"file without digest", with("\"" + kFileDigest + "\"", "null"), Error::InvalidRecipe},
        {"file digest uppercase", with(kFileDigest, std::string(64, 'B')), Error::InvalidRecipe},
        {"file with a link target",
         with(kFile, entryText("Contents/a", "file", 420, 5, "\"" + kFileDigest + "\"", R"("x")", 1024)),
         Error::InvalidRecipe},
        {"folder with a size", with(kDir, entryText("Contents", "directory", 493, 1, "null", "null", 512)),
         Error::InvalidRecipe},
        {"folder with a digest",
         with(kDir, entryText("Contents", "directory", 493, 0, "\"" + kFileDigest + "\"", "null", 512)),
         Error::InvalidRecipe},
        {"link without target", with(R"("link_target":"a")", R"("link_target":null)"), Error::InvalidRecipe},
        {"link leaving the root", with(R"("link_target":"a")", R"("link_target":"../../a")"),
         Error::InvalidLinkTarget},
        {"absolute link", with(R"("link_target":"a")", R"("link_target":"/a")"), Error::InvalidLinkTarget},
        {"hard link target breaks the path rule", hardlinkTo(R"("Contents//a")"), Error::InvalidArchivePath},
        {"hard link without target", hardlinkTo("null"), Error::InvalidRecipe},
        {"hard link target differs in case", hardlinkTo(R"("Contents/A")"), Error::InvalidLinkTarget},
        {"hard link to a folder", hardlinkTo(R"("Contents")"), Error::InvalidLinkTarget},
        {"hard link to nothing", hardlinkTo(R"("Contents/b")"), Error::InvalidLinkTarget},
        {"entry below a file", with(R"("path":"Contents/l")", R"("path":"Contents/a/l")"),
         Error::NonDirectoryArchiveAncestor},
        {"entry below a file, other case", with(R"("path":"Contents/l")", R"("path":"CONTENTS/A/l")"),
         Error::NonDirectoryArchiveAncestor},
        {"entry below a link", with(kDir, entryText("Contents/l/x", "directory", 493, 0, "null", "null", 0)),
         Error::NonDirectoryArchiveAncestor},
        // Spans.
        {"span with both", with(kFileSpan, bothKeys), Error::InvalidRecipe},
        {"span with neither", with(kFileSpan, R"({"size":5})"), Error::InvalidRecipe},
        {"span of an unknown path", with(R"("path":"Contents/a","size":5)", R"("path":"Contents/b","size":5)"),
         Error::InvalidRecipe},
        {"span of a folder", with(R"("path":"Contents/a","size":5)", R"("path":"Contents","size":5)"),
         Error::InvalidRecipe},
        {"span size differs from the file", with(R"("path":"Contents/a","size":5)", R"("path":"Contents/a","size":4)"),
         Error::InvalidRecipe},
        {"tar_offset one off", with(R"("tar_offset":1024)", R"("tar_offset":1023)"), Error::InvalidRecipe},
        {"literal hex too short", with(kTailHex, std::string(2036, 'f')), Error::InvalidRecipe},
        {"literal hex not hex", with(kTailHex, "zz" + std::string(2036, 'f')), Error::InvalidRecipe},
        {"spans short of the archive", with(R"("archive_size":2048)", R"("archive_size":2560)"),
         Error::InvalidRecipe},
        {"file without span",
         with(kLink, entryText("Contents/b", "file", 420, 0, "\"" + kFileDigest + "\"", "null", 1024)),
         Error::InvalidRecipe},
        {"no spans", baseDocument().substr(0, baseDocument().find(R"("spans":[)")) + R"("spans":[]})",
         Error::InvalidRecipe},
    };
    for (const Case& c : cases) {
        // Both traces are needed to find a failing case, since many cases share the same expected
        // error.
        SCOPED_TRACE(base::name(c.expected));
        SCOPED_TRACE(c.what);
        EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(), c.text)), base::name(c.expected));
    }
}

// A file entry of size 0 needs its own span of size 0, once.
TEST(RecipeParse, EmptyFileSpans) {
    // Its offset is 1024, the same as that of "Contents/a". The empty span goes in just before the
    // other file's span, where 1024 bytes have been covered, and moves nothing after it.
    std::string empty = entryText("Contents/e", "file", 420, 0, "\"" + kFileDigest + "\"", "null", 1024);
    std::string emptySpan = R"({"literal_hex":null,"path":"Contents/e","size":0})";
    std::string base = with(kLink, empty);
    // Replacing zero characters inserts the spans in front of the file span. The text is taken by
    // value, so base can be used again for the next case.
    auto insertSpan = [&](std::string text, std::string_view spans) {
        text.replace(text.find(kFileSpan), 0, std::string(spans));
        return text;
    };
    EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(), insertSpan(base, emptySpan + ","))),
              "success");
    EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(), base)), "InvalidRecipe");
    // Sizes alone cannot reveal the second span, as two empty spans still leave the total at 2048.
    // Spans have to be counted per file.
    EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(),
                                            insertSpan(base, emptySpan + "," + emptySpan + ","))),
              "InvalidRecipe");
    // An empty literal span is fine.
    EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(),
                                            insertSpan(baseDocument(), R"({"literal_hex":"","size":0},)"))),
              "success");
}

// 1024 is the smallest archive_size accepted, and a recipe may have no entries at all. The empty
// list must still be written as [], because a document without "entries" is refused.
TEST(RecipeParse, SmallestArchive) {
    std::string text = std::string(R"({"root":"A","archive_size":1024,"archive_sha256":")") + kArchiveDigest +
                       R"(","entries":[],"spans":[{"literal_hex":")" + hexZeros(1024) + R"(","size":1024}]})";
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
    ASSERT_EQ(outcome(owned), "success");
    EXPECT_NE(stringify(owned->recipe()).find(R"("entries":[],"spans":[)"), std::string::npos);
}

TEST(RecipeParse, OversizedDocumentRefusedBeforeParsing) {
    // Blanks alone are no valid document either, so getting RecipeTooLarge instead of a syntax
    // error shows that the length is checked first.
    std::string text(archive_recipe::kMaxRecipeTextBytes + 1, ' ');
    EXPECT_EQ(outcome(archive_recipe::parse(std::pmr::get_default_resource(), text)), "RecipeTooLarge");
}

// Counts the bytes the arena holds from its upstream.
class CountingResource : public std::pmr::memory_resource {
public:
    // Bytes handed out and not yet returned. Being unsigned, it would wrap to a huge value if more
    // came back than went out, so comparing it with 0 also catches a double release.
    std::size_t outstanding = 0;
    std::size_t failAfter = SIZE_MAX;  // allocations allowed before refusing

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        // With failAfter at 3, three requests succeed and the fourth throws. Throwing before the
        // counters change keeps a refused request out of outstanding.
        if (failAfter == 0)
            throw std::bad_alloc();
        --failAfter;
        outstanding += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        // Relies on the caller passing the same byte count as when allocating, which the
        // memory_resource contract demands.
        outstanding -= bytes;
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    // Only the same object counts as equal, so memory is never returned through another counter,
    // which would upset both totals.
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(RecipeOwned, ArenaReleasedInOneStepOnSuccessAndFailure) {
    // Declared outside the block so that it outlives the recipes whose memory it supplies.
    CountingResource upstream;
    {
        auto owned = archive_recipe::parse(&upstream, baseDocument());
        ASSERT_TRUE(owned);
        EXPECT_GT(upstream.outstanding, 0u);
        // The move hands over the arena: releasing through moved brings the count to 0 while owned
        // still exists. The second deinit() and the destructor of owned must then find nothing
        // left to release.
        Owned moved = std::move(*owned);
        moved.deinit();
        EXPECT_EQ(upstream.outstanding, 0u);
        moved.deinit();
    }
    auto failed = archive_recipe::parse(&upstream, with("\"" + kFileDigest + "\"", "null"));
    EXPECT_EQ(outcome(failed), "InvalidRecipe");
    // failed is still alive here, so the memory was given back by the failing parse itself and not
    // by destroying its result.
    EXPECT_EQ(upstream.outstanding, 0u);
}

// An exhausted resource throws std::bad_alloc, which has to come out as an ordinary error result,
// with the blocks obtained before the failure returned.
TEST(RecipeOwned, AllocationFailureIsOutOfMemory) {
    // Parsing has to make at least four upstream requests for the value 3 to fail. If the arena
    // came to ask for fewer, larger blocks, that round would succeed and the number would need
    // lowering.
    for (std::size_t allowed : {0u, 1u, 3u}) {
        SCOPED_TRACE(allowed);
        CountingResource upstream;
        upstream.failAfter = allowed;
        EXPECT_EQ(outcome(archive_recipe::parse(&upstream, baseDocument())), "OutOfMemory");
        EXPECT_EQ(upstream.outstanding, 0u);
    }
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), baseDocument());
    ASSERT_TRUE(owned);
    // validate() takes its working memory from the resource passed to it, not from the recipe's
    // arena, so it can run out on a recipe that was parsed without trouble.
    CountingResource refusing;
    refusing.failAfter = 0;
    auto validated = archive_recipe::validate(&refusing, owned->recipe());
    ASSERT_FALSE(validated);
    EXPECT_EQ(base::name(validated.error()), "OutOfMemory");
}

// Recipes built through the construction API, for the limits that would need huge documents.
class RecipeLimits : public ::testing::Test {
protected:
    // A recipe of `folders` folder entries and `spanCount` spans covering an archive of 1024 bytes.
    Owned build(std::size_t folders, std::size_t spanCount) {
        Owned owned;
        EXPECT_TRUE(owned.reserve(folders, spanCount));
        ArchiveRecipe& recipe = owned.recipe();
        // The text is copied into owned because the record holds views, and the temporaries made
        // here are gone long before validation.
        recipe.root = *owned.copyString("App");
        recipe.archive_size = 1024;
        recipe.archive_sha256 = *owned.copyString(kArchiveDigest);
        for (std::size_t i = 0; i < folders; ++i) {
            Entry entry;
            // Numbering gives d0, d1, d2 and so on, so that large counts do not run into the
            // duplicate path rule.
            entry.path = *owned.copyString(std::string("d").append(std::to_string(i)));
            entry.kind = Kind::Directory;
            entry.mode = 0755;
            EXPECT_TRUE(owned.appendEntry(entry));
        }
        // This span covers all 1024 bytes and is added even when spanCount is 0. The remaining
        // spans are empty, so they raise the count without changing the total.
        Span full;
        full.literal_hex = *owned.copyString(hexZeros(1024));
        full.size = 1024;
        EXPECT_TRUE(owned.appendSpan(full));
        Span empty;
        // Setting an empty view makes the literal present but empty. Left unset, the span would
        // have neither literal nor path and be refused for that instead.
        empty.literal_hex = std::string_view{};
        for (std::size_t i = 1; i < spanCount; ++i)
            EXPECT_TRUE(owned.appendSpan(empty));
        return owned;
    }

    static std::string check(const ArchiveRecipe& recipe) {
        auto result = archive_recipe::validate(std::pmr::get_default_resource(), recipe);
        return result ? std::string("success") : std::string(base::name(result.error()));
    }
};

// Both limits are inclusive: 100000 entries and 200001 spans pass, and one more of either fails.
// The temporary Owned lives until the end of each full expression, so the reference given to
// check() stays valid.
TEST_F(RecipeLimits, EntryAndSpanCounts) {
    EXPECT_EQ(check(build(100000, 1).recipe()), "success");
    EXPECT_EQ(check(build(100001, 1).recipe()), "InvalidRecipe");
    EXPECT_EQ(check(build(0, 200001).recipe()), "success");
    EXPECT_EQ(check(build(0, 200002).recipe()), "InvalidRecipe");
}

TEST_F(RecipeLimits, LiteralTotal) {
    // Two spans share one hex text of 0x2000000 bytes' worth of digits to keep memory down.
    Owned owned = build(0, 0);
    ArchiveRecipe& recipe = owned.recipe();
    // The spans only view this string, so it has to stay alive and unchanged as long as the recipe
    // is used.
    std::string half = hexZeros(archive_recipe::kMaxLiteralBytes / 2);
    Span span;
    span.literal_hex = std::string_view(half);
    span.size = archive_recipe::kMaxLiteralBytes / 2;
    // Removes the 1024 byte span that build() adds even for a count of 0, so that the two halves
    // alone make up archive_size.
    recipe.spans.clear();
    recipe.spans.push_back(span);
    recipe.spans.push_back(span);
    recipe.archive_size = archive_recipe::kMaxLiteralBytes;
    // Exactly the limit passes the span pass, but its hex text cannot fit the text limit.
    EXPECT_EQ(check(recipe), "RecipeTooLarge");
    EXPECT_EQ(base::name(archive_recipe::checkSerializedSize(recipe).error()), "RecipeTooLarge");
    // One byte over fails in the span pass, whatever follows.
    Span one;
    one.literal_hex = std::string_view("00");
    one.size = 1;
    // archive_size stays as it was, so the spans now also exceed the archive. RecipeTooLarge is
    // expected all the same, not the InvalidRecipe of a wrong total.
    recipe.spans.push_back(one);
    recipe.spans.push_back(span);
    EXPECT_EQ(check(recipe), "RecipeTooLarge");
}

// Writing does not validate: this record has no digest and a size that is no multiple of 512, yet
// it is written as it stands. Unset optional members become null, while archive_sha256, which is
// not optional, becomes an empty string. The slash and the UTF-8 bytes stay unescaped.
TEST(RecipeWrite, AbsentValuesAreNullAndStringsEscaped) {
    Owned owned;
    ArchiveRecipe& recipe = owned.recipe();
    recipe.root = "A\"\\\n\x01/\xc3\xa9";
    recipe.archive_size = 18446744073709551615ull;
    Entry entry;
    entry.path = "d";
    entry.kind = Kind::Hardlink;
    ASSERT_TRUE(owned.appendEntry(entry));
    Span span;
    span.size = 1;
    ASSERT_TRUE(owned.appendSpan(span));
    // Raw literals do not interpret \xc3, so those two bytes stand in an ordinary literal between
    // the raw ones.
    EXPECT_EQ(stringify(recipe),
              R"({"schema_version":1,"root":"A\"\\\n\u0001/)"
              "\xc3\xa9"
              R"(","root_mode":493,"archive_size":18446744073709551615,"archive_sha256":"",)"
              R"("entries":[{"path":"d","kind":"hardlink","mode":0,"size":0,"sha256":null,"link_target":null,)"
              R"("tar_offset":0}],"spans":[{"literal_hex":null,"path":null,"size":1}]})");
}

// Validation measures the text from the record instead of writing it; the measure must be the
// written length exactly, escapes, nulls, empty lists, large numbers and a kind outside the names
// included.
TEST(RecipeWrite, MeasuredSizeIsTheWrittenLength) {
    std::vector<std::string> texts = {baseDocument(), with(R"("root":"App")", R"("root":"A\"B")")};
    std::vector<Owned> recipes;
    for (const std::string& text : texts) {
        auto owned = archive_recipe::parse(std::pmr::get_default_resource(), text);
        ASSERT_EQ(outcome(owned), "success") << text;
        recipes.push_back(std::move(*owned));
    }
    // Breaks several rules at once, which neither measuring nor writing may mind. The empty
    // link_target is present and so takes two quotes, not the four letters of null, and the kind
    // has no name.
    Owned odd;
    odd.recipe().archive_size = 18446744073709551615ull;
    odd.recipe().root = "\x7f\t";
    Entry entry;
    entry.path = "p\x1f";
    entry.kind = static_cast<Kind>(7);
    entry.link_target = "";
    ASSERT_TRUE(odd.appendEntry(entry));
    Span span;
    span.literal_hex = "ab";
    span.path = "q\"";
    ASSERT_TRUE(odd.appendSpan(span));
    // Owned is moved into the vector, after which odd is no longer used.
    recipes.push_back(std::move(odd));
    recipes.emplace_back();  // no entries, no spans
    for (const Owned& owned : recipes) {
        std::string written = stringify(owned.recipe());
        SCOPED_TRACE(written);
        // The two modes may differ in how they look at the hex digits, but for valid digits such
        // as "ab" both must give the same length.
        EXPECT_EQ(archive_recipe::serializedSize(owned.recipe(), archive_recipe::LiteralHex::Unchecked), written.size());
        EXPECT_EQ(archive_recipe::serializedSize(owned.recipe(), archive_recipe::LiteralHex::Checked), written.size());
    }
}

// A writer whose drain always fails.
class FailingWriter final : public platform::ByteWriter {
public:
    FailingWriter() : ByteWriter(16) {}

protected:
    base::Result<void> drain(std::span<const std::uint8_t>) override { return base::fail(Error::WriteFailed); }
};

TEST(RecipeWrite, WriterFailureIsWriteFailed) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), baseDocument());
    ASSERT_TRUE(owned);
    // flush() is never called here, so the error has to come out of stringifyRecipe() while it is
    // still writing.
    FailingWriter writer;
    auto written = archive_recipe::stringifyRecipe(owned->recipe(), writer);
    ASSERT_FALSE(written);
    EXPECT_EQ(base::name(written.error()), "WriteFailed");
}

}  // namespace

namespace {

// Unlike std::tolower this ignores the locale. Bytes above 0x7F fall outside the range whether
// char is signed or not, so they stay unchanged.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Works one byte at a time, which makes it a simple model to hold the word-based comparison
// against.
std::string lowered(std::string text) {
    for (char& c : text)
        c = lowerAscii(c);
    return text;
}

// Paths are compared eight bytes at a time with A to Z lowered; the bytes next to the letters
// ("@", "[", "`", "{") and bytes whose low seven bits are letters (0xC1, 0xDA, 0xE1, 0xFA) must
// stay apart, in every position of a word and of the tail.
TEST(PathTable, LowersOnlyAsciiLetters) {
    const std::string alphabet = std::string("AZaz@[`{/.m") + "\xC1\xDA\xE1\xFA";
    // The fixed seed gives the same paths on every run, so a failure can be repeated. It must not
    // be 0, because the shifts and xors below would then yield 0 forever.
    std::uint64_t state = 88172645463325252ull;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (int round = 0; round < 4000; ++round) {
        // Lengths run from 0 to 24, which covers up to three full words of eight bytes and tails
        // of every length from 0 to 7.
        std::string a(next() % 25, ' ');
        for (char& c : a)
            c = alphabet[next() % alphabet.size()];
        std::string b = a;
        // About half the rounds overwrite one byte, giving near misses; the others, and all empty
        // paths, only lower some letters and so remain equal ignoring case.
        if (!b.empty() && next() % 2 == 0) {
            b[next() % b.size()] = alphabet[next() % alphabet.size()];
        } else {
            for (char& c : b)
                if (next() % 2 == 0 && lowerAscii(c) != c)
                    c = lowerAscii(c);
        }
        // Computed instead of assumed, since the overwritten byte may get its old value back or
        // merely change case.
        bool same = lowered(a) == lowered(b);
        SCOPED_TRACE(a + " | " + b);
        EXPECT_EQ(archive_recipe::loweredPathsEqual(a, b), same);
        // Hashes are compared only for equal paths: different paths may collide, but equal ones
        // with different hashes would be missed in a lookup.
        if (same) {
            EXPECT_EQ(archive_recipe::loweredPathHash(a), archive_recipe::loweredPathHash(b));
        }
    }
}

TEST(PathTable, LoweredAndExactLookups) {
    std::vector<Entry> entries(3);
    entries[0].path = "Contents";
    entries[1].path = "Contents/MacOS/App";
    entries[2].path = "contents";
    // insert() takes an index into entries, so the paths have to be set before it is called. It
    // returns npos when the path is new, or else the index of the entry that already has it.
    archive_recipe::PathTable table(std::pmr::get_default_resource(), entries);
    EXPECT_EQ(table.insert(0), archive_recipe::PathTable::npos);
    EXPECT_EQ(table.insert(1), archive_recipe::PathTable::npos);
    EXPECT_EQ(table.insert(2), 0u);  // equal to "Contents" ignoring case
    EXPECT_EQ(table.findLowered("CONTENTS/macos/app"), 1u);
    EXPECT_EQ(table.findExact("Contents/MacOS/App"), 1u);
    EXPECT_EQ(table.findExact("contents/MacOS/App"), archive_recipe::PathTable::npos);
    // A folder that appears only as the leading part of another path is not found, because lookups
    // compare whole paths.
    EXPECT_EQ(table.findLowered("Contents/MacOS"), archive_recipe::PathTable::npos);
}

// Operations given the Owned skip validation only while the recipe is as parse() left it.
TEST(RecipeOwned, ValidatedUntilHandedOutForChanges) {
    auto owned = archive_recipe::parse(std::pmr::get_default_resource(), baseDocument());
    ASSERT_EQ(outcome(owned), "success");
    // The const reference selects the const recipe(), which leaves the mark in place. Calling
    // recipe() on the non-const Owned is what clears it.
    const Owned& borrowed = *owned;
    EXPECT_TRUE(borrowed.validated());
    EXPECT_EQ(borrowed.recipe().root, "App");
    EXPECT_TRUE(borrowed.validated());
    // A write through the returned reference goes unseen by Owned, so the mark has to fall when
    // the reference is handed out. The value 1000 is one that validation would refuse.
    owned->recipe().archive_size = 1000;
    EXPECT_FALSE(owned->validated());
    // A move must carry the cleared mark along, or a changed recipe would count as validated again
    // under its new owner.
    Owned moved = std::move(*owned);
    EXPECT_FALSE(moved.validated());
    EXPECT_FALSE(Owned().validated());
}

}  // namespace
