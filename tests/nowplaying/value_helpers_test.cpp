// The value helpers and the equality rules of the state model, as tables of cases.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model.h"
#include "media_remote_source.h"
#include "platform/appkit.h"
#include "platform/text.h"

namespace nowplaying {
namespace {

using foundation::Value;
// Calls the conversion helpers and the equality operators directly, without starting a helper
// process. Most tests walk a table of inputs and expected results, with a trace per row so that a
// failure names its case. An empty optional in a table means "no value", both for an input that is
// absent and for a conversion that must refuse. Together the tables fix how loosely typed system
// values become numbers, texts, identities and icons.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The input is optional so that a row can stand for a missing value, which is passed on as a null
// pointer.
struct DoubleCase {
    const char* name;
    std::optional<Value> input;
    std::optional<double> expected;  // NaN expected is written as a NaN
};

// Spaces and tabs around a number are dropped, Unicode ones included, but a line feed makes the
// text invalid. What remains must be a number to its last character, so "12abc" fails. Hexadecimal
// is read as well: 0x1p-2 is 1 * 2^-2 = 0.25. Infinity and NaN pass here, as filtering them is
// left to finiteOrNil.
TEST(DoubleValue, Table) {
    const double nan = std::nan("");
    const DoubleCase cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"double", Value::real(2.5), 2.5},
        {"integer", Value::integer(-7), -7.0},
        {"boxedDouble", Value::boxed(0.25), 0.25},
        {"boxedInteger", Value::boxed(std::int64_t{42}), 42.0},
        {"boxedTrue", Value::boxedBool(true), 1.0},
        {"boxedFalse", Value::boxedBool(false), 0.0},
        {"null", Value::null(), std::nullopt},
        {"blankAndTab", Value::text(" 12.5\t"), 12.5},
        {"noBreakSpaceAround", Value::text("\u00a012.5\u2003"), 12.5},
        {"trailingLineFeed", Value::text("12.5\n"), std::nullopt},
        {"leadingLineFeed", Value::text("\n12.5"), std::nullopt},
        {"exponent", Value::text("1e3"), 1000.0},
        {"hex", Value::text("0x10"), 16.0},
        {"hexBinaryExponent", Value::text("0x1p-2"), 0.25},
        {"signed", Value::text("+3"), 3.0},
        {"empty", Value::text(""), std::nullopt},
        {"onlyBlanks", Value::text("  \t "), std::nullopt},
        {"leftover", Value::text("12abc"), std::nullopt},
        {"comma", Value::text("12,5"), std::nullopt},
        {"infinity", Value::text("infinity"), kInf},
        {"negativeInf", Value::text("-inf"), -kInf},
        {"nan", Value::text("nan"), nan},
        {"date", Value::date(5), std::nullopt},
        {"bytes", Value::bytes("12"), std::nullopt},
        {"array", Value::array({Value::real(1)}), std::nullopt},
        {"dictionary", Value::dictionary({}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = doubleValue(c.input ? &*c.input : nullptr);
        // Fatal, because the code below reads c.expected and may do so only when both sides hold a
        // value.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got)
            continue;
        // NaN doesn't compare equal to itself, so this row needs a check of its own.
        if (std::isnan(*c.expected))
            EXPECT_TRUE(std::isnan(*got));
        else
            EXPECT_EQ(*got, *c.expected);
    }
}

// Zero of either sign and very large finite numbers pass through; the filter is about being
// finite, not about range.
TEST(FiniteOrNil, DropsInfinitiesAndNaN) {
    EXPECT_EQ(finiteOrNil(std::nullopt), std::nullopt);
    EXPECT_EQ(finiteOrNil(kInf), std::nullopt);
    EXPECT_EQ(finiteOrNil(-kInf), std::nullopt);
    EXPECT_EQ(finiteOrNil(std::nan("")), std::nullopt);
    EXPECT_EQ(finiteOrNil(-0.0), -0.0);
    EXPECT_EQ(finiteOrNil(1e308), 1e308);
    Value infinity = Value::text("infinity");
    // The two helpers chained: the text converts to infinity first and is then dropped.
    EXPECT_EQ(finiteOrNil(doubleValue(&infinity)), std::nullopt);
}

// Text comes back untrimmed, and boxed numbers are written out, with true as "1". Plain real and
// integer values give nothing, so boxed and unboxed numbers differ here although doubleValue
// accepts both.
TEST(StringValue, Table) {
    const std::pair<std::optional<Value>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {Value::text(" a "), " a "},
        {Value::boxed(std::int64_t{12}), "12"},
        {Value::boxed(1.5), "1.5"},
        {Value::boxed(0.1), "0.1"},
        {Value::boxedBool(true), "1"},
        {Value::real(1.5), std::nullopt},
        {Value::integer(3), std::nullopt},
        {Value::null(), std::nullopt},
        {Value::bytes("x"), std::nullopt},
    };
    // The rows have no names, so the trace shows their index, counted from 0.
    int row = 0;
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(stringValue(input ? &*input : nullptr), expected);
    }
}

// Trims whitespace at both ends by Unicode's rules, then treats an empty rest as no value.
// Whitespace inside the text stays.
TEST(NonEmpty, Table) {
    const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
        {std::nullopt, std::nullopt},
        {" a ", "a"},
        {"", std::nullopt},
        {" \t\r\n\v\f", std::nullopt},
        {"\u0085\u2028\u2029\u00a0x\u3000", "x"},
        {"a b", "a b"},
        {"\u200b", "\u200b"},  // zero-width space is a format character, not whitespace
    };
    int row = 0;
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(nonEmpty(input), expected);
    }
}

TEST(UnixMillis, RoundsHalvesAwayFromZero) {
    using namespace std::chrono;
    auto epoch = system_clock::time_point{};
    // 62500 microseconds are 62.5 ms, a tie that goes up to 63; the same distance before the epoch
    // goes to -63, while 62.4 falls to 62.
    EXPECT_EQ(unixMillis(epoch + microseconds(62500)), 63.0);
    EXPECT_EQ(unixMillis(epoch - microseconds(62500)), -63.0);
    EXPECT_EQ(unixMillis(epoch + microseconds(62400)), 62.0);
    EXPECT_EQ(unixMillis(epoch + seconds(1700000000)), 1700000000000.0);
    double now = unixMillis();
    EXPECT_EQ(now, std::round(now));
}

TEST(Sha1Hex, KnownDigests) {
    EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

// A signature must be complete: three bytes are enough for JPEG and four for GIF, while WebP needs
// twelve, the four of RIFF, four of any size and the four of WEBP. The s suffix keeps the zero
// bytes, at which a plain literal would end.
TEST(ImageMime, Table) {
    using namespace std::string_literals;
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"\x89PNG\r\n\x1a\n"s, "image/png"},
        {"\x89\x50\x4e"s, std::nullopt},
        {"\xff\xd8\xff"s, "image/jpeg"},
        {"\xff\xd8"s, std::nullopt},
        {"GIF8"s, "image/gif"},
        {"GIF89a..."s, "image/gif"},
        {"RIFF\0\0\0\0WEBP"s, "image/webp"},
        {"RIFF\0\0\0\0WEB"s, std::nullopt},
        {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
        {""s, std::nullopt},
        {"hello world!"s, std::nullopt},
    };
    int row = 0;
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(row++);
        EXPECT_EQ(imageMime(bytes), expected);
    }
}

TEST(Equality, TrackAnchorAndText) {
    TrackInfo a{"T", "A", "", std::nullopt, std::nullopt};
    TrackInfo b = a;
    b.duration = 0.0;
    EXPECT_FALSE(a == b) << "absent duration differs from 0";
    a.duration = std::nan("");
    b.duration = std::nan("");
    EXPECT_FALSE(a == b) << "NaN equals nothing";
    // The first title uses the single character U+00E9, the second an e followed by the combining
    // accent U+0301. The bytes differ, so a plain comparison of strings would call them different
    // tracks.
    TrackInfo composed{"\u00e9t\u00e9", "A", "", std::nullopt, 1.0};
    TrackInfo decomposed{"e\u0301te\u0301", "A", "", std::nullopt, 1.0};
    EXPECT_TRUE(composed == decomposed) << "canonically equivalent titles";
    PlaybackAnchor p{PlaybackStatus::playing, 0.0, 1, 5};
    PlaybackAnchor q{PlaybackStatus::playing, -0.0, 1, 5};
    // Positive and negative zero are equal, as usual for floating-point numbers.
    EXPECT_TRUE(p == q);
    SourceInfo s1{"id", "name", std::nullopt};
    SourceInfo s2{"id", "name", std::string("icon")};
    EXPECT_FALSE(s1 == s2);
}

// Matching is exact: another case, a leading blank or a missing "macos-" prefix gives no value and
// no nearest guess.
TEST(Enumerations, FromText) {
    EXPECT_EQ(playbackStatusFrom("playing"), PlaybackStatus::playing);
    EXPECT_EQ(playbackStatusFrom("Playing"), std::nullopt);
    EXPECT_EQ(playbackStatusFrom("stopped"), PlaybackStatus::stopped);
    EXPECT_EQ(playbackStatusFrom(" paused"), std::nullopt);
    EXPECT_EQ(backendFrom("macos-mediaremote"), Backend::mediaRemote);
    EXPECT_EQ(backendFrom("macos-scripting"), Backend::scripting);
    EXPECT_EQ(backendFrom("mediaremote"), std::nullopt);
    EXPECT_EQ(rawValue(PlaybackStatus::paused), "paused");
}

// The parts are joined by bars, and empty ones keep their place, so an absent duration leaves the
// text ending in a bar. The 0.5 row is the telling one: rounding halves to even would give 0
// there, but 216 for 215.5 as well.
TEST(Identity, RoundsTheDurationHalfAwayFromZero) {
    const std::pair<std::optional<double>, std::string> cases[] = {
        {215.5, "P||T|A||216"}, {215.4, "P||T|A||215"}, {0.5, "P||T|A||1"}, {std::nullopt, "P||T|A||"}};
    for (const auto& [duration, expected] : cases) {
        TrackInfo track{"T", "A", "", std::nullopt, duration};
        EXPECT_EQ(composeIdentity("P", "", track), expected);
    }
}

// Values are trimmed and blank ones count as missing. A boxed number gives nothing here, although
// stringValue would turn it into text.
TEST(ClientString, ReadsOnlyTextPropertiesOfKeyValueObjects) {
    Value client = Value::object("C", {{Value::text("bundleIdentifier"), Value::text(" com.x ")},
                                       {Value::text("displayName"), Value::boxed(std::int64_t{3})},
                                       {Value::text("blank"), Value::text("  ")}});
    EXPECT_EQ(clientString(client, "bundleIdentifier"), "com.x");
    EXPECT_EQ(clientString(client, "displayName"), std::nullopt);
    EXPECT_EQ(clientString(client, "blank"), std::nullopt);
    EXPECT_EQ(clientString(client, "missing"), std::nullopt);
    EXPECT_EQ(clientString(Value::opaque(), "bundleIdentifier"), std::nullopt);
    Value dictionary = Value::dictionary({{Value::text("bundleIdentifier"), Value::text("com.x")}});
    EXPECT_EQ(clientString(dictionary, "bundleIdentifier"), std::nullopt) << "a dictionary does not answer key-value coding here";
    EXPECT_EQ(clientString(std::nullopt, "bundleIdentifier"), std::nullopt);
}

TEST(DrawPng, StretchesToTheSquareAndKeepsColour) {
    appkit::Image wide;
    wide.width = 200;
    wide.height = 50;
    // Four bytes per pixel, zero-filled, so the green channel stays 0 without being set.
    wide.rgba.resize(200 * 50 * 4);
    for (size_t i = 0; i < wide.rgba.size(); i += 4) {
        // i / 4 is the pixel's index and the remainder by 200 its column: i = 400 is pixel 100,
        // the first blue one of the top row.
        size_t x = (i / 4) % 200;
        wide.rgba[i] = x < 100 ? 255 : 0;       // left half red
        wide.rgba[i + 2] = x < 100 ? 0 : 255;   // right half blue
        wide.rgba[i + 3] = 255;
    }
    auto png = appkit::drawPng(wide, 64);
    ASSERT_TRUE(png);
    // The PNG is decoded again, so the test looks at pixels and doesn't depend on how they were
    // compressed.
    auto decoded = appkit::decodePng(*png);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 64u);
    EXPECT_EQ(decoded->height, 64u);
    // Points at the four channel bytes of a pixel: 0 is red, 2 is blue and 3 is alpha.
    auto pixel = [&](int x, int y) { return &decoded->rgba[(static_cast<size_t>(y) * 64 + x) * 4]; };
    // The corners are far from the seam between red and blue, where scaling may mix the colours.
    // Had the proportions been kept, 200 by 50 would fill 64 by 16, and the top and bottom corners
    // could not both be covered.
    EXPECT_EQ(pixel(0, 0)[0], 255);
    EXPECT_EQ(pixel(0, 63)[0], 255) << "the image fills the whole height";
    EXPECT_EQ(pixel(63, 63)[2], 255);
    EXPECT_EQ(pixel(63, 0)[3], 255);
}

}  // namespace
}  // namespace nowplaying
