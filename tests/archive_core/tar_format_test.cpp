/*
 * Checks the lowest layers of tar reading on their own, without running an archive through the
 * indexer: number text, numeric header fields, pax record lists and the names taken from a header
 * block. The inputs are literal fields, or records and blocks made by the tar_test helpers, and go
 * straight into the archive_recipe parsing functions. Results are compared as values or as named
 * errors. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "extractor/archive_recipe/tar_header.h"
#include "extractor/archive_recipe/tar_number.h"
#include "index_helpers.h"
#include "tar_builder.h"

namespace {

using archive_recipe::parseGrammarNumber;
using archive_recipe::tarNumber;
using base::Error;

// Fields with embedded NULs must come in as strings built with an explicit length; a plain literal
// would end at the first NUL.
base::Result<std::uint64_t> number(std::string_view field) { return tarNumber(tar_test::asBytes(field)); }

// Underscores between digits are skipped, even doubled: "1__7" in base 8 is 017, which is 15. At
// the start, after the sign or at the end they make the text invalid. A minus sign passes on zero
// but not on "-1", and the largest 64-bit value passes while one more gives no value.
TEST(NumberGrammar, AcceptsAndRejects) {
    struct Case {
        const char* text;
        unsigned base;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"17", 8, 15},          {"+17", 8, 15},         {"1_7", 8, 15},       {"1__7", 8, 15},
        {"-0", 8, 0},           {"-0_0", 10, 0},        {"18446744073709551615", 10, UINT64_MAX},
        {"18446744073709551616", 10, std::nullopt},     {"8", 8, std::nullopt},
        {"", 10, std::nullopt}, {"+", 10, std::nullopt}, {"_1", 10, std::nullopt}, {"1_", 10, std::nullopt},
        {"+_1", 10, std::nullopt}, {"-1", 10, std::nullopt}, {"++1", 10, std::nullopt}, {"1 2", 10, std::nullopt},
        {"0x1", 10, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseGrammarNumber(c.text, c.base), c.value);
    }
}

TEST(TarNumber, TextAndBinaryFields) {
    EXPECT_EQ(number(std::string("00000001000\0", 12)).value(), 512u);
    EXPECT_EQ(number(std::string("  755 \0\0", 8)).value(), 0755u);
    // Fields of nothing but NULs or spaces count as zero instead of failing.
    EXPECT_EQ(number(std::string(8, '\0')).value(), 0u);
    EXPECT_EQ(number(std::string(8, ' ')).value(), 0u);
    // A checksum written as six digits, a NUL and a space.
    EXPECT_EQ(number(std::string("012345\0 ", 8)).value(), 012345u);
    // Padding may surround the digits but not split them.
    EXPECT_EQ(number(std::string("12 34\0\0\0", 8)).error(), Error::InvalidTarNumber);
    EXPECT_EQ(number(std::string("0000009\0", 8)).error(), Error::InvalidTarNumber);

    // The top bit of the first byte marks a base-256 number, stored with the highest byte first:
    // 0x01 and 0x02 at the end make 0x0102, or 258.
    std::string binary(12, '\0');
    binary[0] = static_cast<char>(0x80);
    binary[10] = 0x01;
    binary[11] = 0x02;
    EXPECT_EQ(number(binary).value(), 0x0102u);
    // Eight full value bytes fit exactly...
    std::string largest(12, '\0');
    largest[0] = static_cast<char>(0x80);
    for (int i = 4; i < 12; ++i)
        largest[i] = static_cast<char>(0xFF);
    EXPECT_EQ(number(largest).value(), UINT64_MAX);
    // ...one bit more does not.
    largest[3] = 0x01;
    EXPECT_EQ(number(largest).error(), Error::Overflow);
    // 0xC0 also sets the bit below the marker, the sign of a base-256 number, so this is refused
    // as invalid and not as an overflow.
    std::string negative(12, '\0');
    negative[0] = static_cast<char>(0xC0);
    EXPECT_EQ(number(negative).error(), Error::InvalidTarNumber);
}

TEST(PaxRecords, SlotsAndErrors) {
    archive_recipe::TarOverrides slots;
    // "mtime" and "GNU.spars" are accepted without effect on the slots checked here; the latter is
    // one letter short of the refused "GNU.sparse". The size goes through the number grammar, so
    // "1_0" is 10.
    std::string data = tar_test::paxRecord("path", "a b=c") + tar_test::paxRecord("linkpath", "") +
                       tar_test::paxRecord("size", "1_0") + tar_test::paxRecord("mtime", "1.5") +
                       tar_test::paxRecord("GNU.spars", "x");
    ASSERT_TRUE(archive_recipe::readPaxRecords(data, slots));
    EXPECT_EQ(slots.path, "a b=c");  // only the first space and the first "=" split
    EXPECT_EQ(slots.linkPath, "");    // an empty value still counts as set
    EXPECT_EQ(slots.size, 10u);

    struct Case {
        std::string data;
        Error error;
    } cases[] = {
        {"5 a=b", Error::InvalidPaxRecord},                       // no newline at the record's end
        {"abc", Error::InvalidPaxRecord},                          // no space
        {"x a=b\n", Error::InvalidPaxRecord},                      // length not a number
        {"4 a\n", Error::InvalidPaxRecord},                        // shorter than the length text plus 4
        {"7 ab\n", Error::InvalidPaxRecord},                       // longer than the data
        {"6 ab\n\n", Error::InvalidPaxRecord},                     // no "="
        {tar_test::paxRecord("size", "12a"), Error::InvalidPaxRecord},
        {tar_test::paxRecord("size", ""), Error::InvalidPaxRecord},
        {tar_test::paxRecord("GNU.sparse", "1"), Error::UnsupportedTarType},
        {tar_test::paxRecord("GNU.sparse.major", "1"), Error::UnsupportedTarType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        archive_recipe::TarOverrides ignored;
        auto result = archive_recipe::readPaxRecords(c.data, ignored);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(TarHeader, PrefixOnlyUnderUstarMagic) {
    tar_test::Header h;
    h.name = "name";
    h.prefix = "pre/fix";
    archive_recipe::TarBlock block;
    std::string bytes = tar_test::headerBlock(h);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    EXPECT_EQ(archive_recipe::headerPath(block), "pre/fix/name");
    // The prefix stays set, so the magic alone decides whether it is used. putField keeps six of
    // these seven characters.
    h.magic = "ustar  ";  // the old GNU magic
    bytes = tar_test::headerBlock(h);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    EXPECT_EQ(archive_recipe::headerPath(block), "name");
    EXPECT_EQ(archive_recipe::gnuLongName(std::string("long/name\0\0\n\0", 13)), "long/name");
}

}  // namespace
