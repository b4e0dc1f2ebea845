/*
 * Checks the small helpers of the base library: error names, the TRY macro, hex text, SHA-256,
 * path normalisation, UTF-8 validation and diagnostic output. The tests share no state, so they
 * can run in any order. The functions half and quarter exist only to give TRY a chain of calls
 * that can fail at either step. Several loops put the current input in a SCOPED_TRACE so that a
 * failure names the case that caused it.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "base/hex.h"
#include "base/lexical_path.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/utf8.h"

namespace {

using base::Error;

TEST(ErrorNames, NamesAreTheEnumeratorSpelling) {
    EXPECT_EQ(base::name(Error::FileNotFound), "FileNotFound");
    EXPECT_EQ(base::name(Error::InvalidUpdateHelper), "InvalidUpdateHelper");
    EXPECT_EQ(base::name(Error::TruncatedPatchSource), "TruncatedPatchSource");
}

base::Result<int> half(int value) {
    if (value % 2 != 0)
        return base::fail(Error::InvalidNumber);
    return value / 2;
}

// Uses TRY both in an initialiser and inside a return. 8 becomes 4 and then 2; 6 becomes 3 and
// fails in the second call; 7 fails in the first, so the second is not reached.
base::Result<int> quarter(int value) {
    int h = TRY(half(value));
    return TRY(half(h));
}

TEST(Try, PropagatesTheFirstErrorAndNests) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error(), Error::InvalidNumber);
    EXPECT_EQ(quarter(7).error(), Error::InvalidNumber);
}

TEST(Hex, RoundTripsAndRejectsBadText) {
    // The explicit length is needed: the literal begins with a zero byte, and without the 4 the
    // string would come out empty.
    std::string bytes("\x00\x7f\x80\xff", 4);
    std::string text = base::toHexLower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(text, "007f80ff");
    // Decoding takes digits of either case, even mixed within one byte, while encoding writes
    // lower case.
    EXPECT_EQ(base::fromHex("007F80fF"), bytes);
    EXPECT_FALSE(base::fromHex("abc").has_value());
    EXPECT_FALSE(base::fromHex("zz").has_value());
    // A digest text is stricter than hex in general: exactly 64 characters, and upper case is
    // refused.
    EXPECT_TRUE(base::isDigestText(std::string(64, 'a')));
    EXPECT_FALSE(base::isDigestText(std::string(64, 'A')));
    EXPECT_FALSE(base::isDigestText(std::string(63, 'a')));
}

// The bulk forms work on 16-byte blocks with a byte-wise tail: every byte value is tried in a
// block lane, at a block edge and in the tail.
TEST(Hex, EveryByteValueAtEveryKindOfPosition) {
    for (int value = 0; value < 256; ++value) {
        char c = static_cast<char>(value);
        bool digit = base::hexDigitValue(c) >= 0;
        // In 34 characters, 0, 5 and 15 fall in the first block, 16 and 31 in the second, and 33
        // in the two-character tail. The length is even, so a refusal can only come from the
        // character under test.
        for (std::size_t at : {0u, 5u, 15u, 16u, 31u, 33u}) {
            std::string text(34, 'a');
            text[at] = c;
            SCOPED_TRACE(std::to_string(value) + " at " + std::to_string(at));
            EXPECT_EQ(base::isHexText(text), digit);
            EXPECT_EQ(base::fromHex(text).has_value(), digit);
        }
    }
    std::string bytes;
    for (int value = 0; value < 256; ++value)
        bytes += static_cast<char>(value);
    std::string text = base::toHexLower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_EQ(text.substr(0, 8), "00010203");
    EXPECT_EQ(text.substr(text.size() - 4), "feff");
    EXPECT_EQ(base::fromHex(text), bytes);
    std::string upper = text;
    for (char& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(base::fromHex(upper), bytes);
}

TEST(Sha256, KnownDigestsAndIncrementalUpdates) {
    EXPECT_EQ(base::Sha256::digestText(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    base::Sha256 sha;
    sha.update("a");
    // Splitting the input as "a" and "bc" must give the digest of "abc", the same value expected
    // from the single update below.
    sha.update("bc");
    EXPECT_EQ(sha.finishText(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // finish() starts a fresh digest.
    sha.update("abc");
    EXPECT_EQ(sha.finishText(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(LexicalPath, NormalFormAndResolvedForm) {
    struct Case {
        const char* input;
        const char* normal;
    } cases[] = {
        {"/", "/"},        {"//", "/"},           {"/a/b/", "/a/b"},     {"/a//b", "/a/b"},
        {"/a/./b", "/a/b"}, {"/a/../b", "/b"},    {"/..", "/"},          {"/../a", "/a"},
        {"/a/b/../..", "/"}, {"/a/.../b", "/a/.../b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(base::lexicalNormalForm(c.input), c.normal);
        // A path is in resolved form exactly when normalising leaves it unchanged: "/a/.../b" is,
        // "/a/b/" is not.
        EXPECT_EQ(base::isResolvedForm(c.input), std::string(c.input) == c.normal);
    }
    EXPECT_FALSE(base::isResolvedForm("a/b"));
    EXPECT_FALSE(base::isResolvedForm(""));
    EXPECT_EQ(base::lastComponent("/a/uninstall/"), "uninstall");
    EXPECT_EQ(base::lastComponent("/"), "");
    EXPECT_EQ(base::parentPath("/a/b"), "/a");
    EXPECT_EQ(base::parentPath("/a"), "/");
}

TEST(Utf8, RejectsMalformedSequences) {
    EXPECT_TRUE(base::isValidUtf8("plain"));
    EXPECT_TRUE(base::isValidUtf8("\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5"));
    // In order: a lone continuation byte, a cut-off sequence, overlong forms of two and three
    // bytes, a surrogate, a code point above U+10FFFF, and a byte that UTF-8 never uses.
    for (const char* bad : {"\x80", "\xc3", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base::isValidUtf8(bad));
    }
}

TEST(Diagnostics, ColourRule) {
    struct Case {
        std::map<std::string, std::string> env;
        bool expected;
    } cases[] = {
        {{}, false},  // a pipe is not a terminal
        {{{"CLICOLOR_FORCE", "1"}}, true},
        {{{"CLICOLOR_FORCE", ""}}, true},
        {{{"CLICOLOR_FORCE", "0"}}, false},
        {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
        // An empty NO_COLOR counts as not set.
        {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}}, true},
        {{{"TERM", "xterm"}}, false},
    };
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    for (const Case& c : cases) {
        // Stands in for the process environment, so the variables of the shell running the tests
        // have no influence. An unset variable gives nullopt and an empty one gives an empty
        // string, a difference the table relies on.
        auto lookup = [&](std::string_view key) -> std::optional<std::string> {
            auto it = c.env.find(std::string(key));
            if (it == c.env.end())
                return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(base::colorEnabled(fds[1], lookup), c.expected);
    }
    base::writeDiagnosticTo(fds[1], "one line\n");
    char buffer[32] = {};
    // Nine is the length of the line with its newline, so nothing was added around the text. The
    // zeroed rest of the buffer ends the string for the comparison below.
    ASSERT_EQ(::read(fds[0], buffer, sizeof buffer), 9);
    EXPECT_STREQ(buffer, "one line\n");
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
