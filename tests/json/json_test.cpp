/*
 * Checks JSON reading and writing through two small structs, one nested in the other, whose keys
 * are declared by specializing the library's description templates. Text is read into the outer
 * struct through a helper that sets the options, except where an allocator must fail, and tests
 * then look at the bound values or the error. Writing is checked by comparing complete output
 * strings. The final test joins both directions by reading written text and writing it again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_writer.h"

namespace {

enum class Color : std::uint8_t { Red, Green, Blue };

struct Inner {
    std::string name;
    // The default is not zero, so a list element without "count" can be told apart from one that
    // was merely zeroed.
    std::uint32_t count = 7;
};

// Covers the member types the binding is tested with: text, integers of three widths, a flag, an
// enum, a list, a nested record, optionals and a view. The initializers matter, because they are
// what a read leaves behind for an absent optional key.
struct Doc {
    std::string text;
    std::uint32_t small = 5;
    std::uint64_t big = 0;
    bool flag = false;
    Color color = Color::Red;
    std::optional<std::string> maybe;
    std::vector<Inner> list;
    std::optional<Inner> inner;
    // Owns no characters. After a read it points into the arena given in the options, so it must
    // not be used once that arena is gone.
    std::string_view view;
    // The narrow type makes range checks easy to hit: 255 is its largest value and 256 is refused
    // as Overflow. Being a std::optional, it also takes null.
    std::optional<std::uint8_t> tiny;
};

}  // namespace

template <>
struct base::json::EnumNames<Color> {
    // The position is the mapping: Color::Blue has the value 2 and is spelled by names[2], "blue".
    // Keep this list in step with the enumerators. Spelling is exact, so "Blue" is an
    // InvalidEnumTag.
    static constexpr std::string_view names[] = {"red", "green", "blue"};
};

template <>
struct base::json::Record<Inner> {
    // The required key is demanded wherever an Inner stands, so an "inner" that is an empty object
    // fails with MissingField even though "inner" itself may be left out.
    static constexpr FieldDesc fields[] = {
        required<&Inner::name>("name"),
        optional<&Inner::count>("count"),
    };
};

template <>
struct base::json::Record<Doc> {
    // The writer emits members in this order, so moving a row changes the expected texts below.
    // Here optional means that the key may be absent, not that null is allowed: "small":null is an
    // UnexpectedToken, while "maybe" and "tiny" accept null because their member type is
    // std::optional.
    static constexpr FieldDesc fields[] = {
        required<&Doc::text>("text"),
        optional<&Doc::small>("small"),
        optional<&Doc::big>("big"),
        optional<&Doc::flag>("flag"),
        optional<&Doc::color>("color"),
        optional<&Doc::maybe>("maybe"),
        optional<&Doc::list>("list"),
        optional<&Doc::inner>("inner"),
        optional<&Doc::view>("view"),
        optional<&Doc::tiny>("tiny"),
    };
};

namespace {

using base::Error;
using base::json::UnknownKeys;

// Keeps the arena beside the document because doc.view points into it: results are good only as
// long as the Reader lives.
struct Reader {
    std::pmr::monotonic_buffer_resource arena;
    Doc doc;

    base::Result<void> read(std::string_view text, UnknownKeys keys = UnknownKeys::Reject) {
        base::json::ReadOptions options;
        options.unknownKeys = keys;
        options.strings = &arena;
        options.maxBytes = 4096;
        // The error for a text over the cap is chosen by the caller, which lets a test tell it
        // from the parser's own errors.
        options.tooLarge = Error::RecipeTooLarge;
        // One Reader may read several texts in a row. Starting from a fresh Doc makes a missing
        // member show its default and not a value left by the read before.
        doc = Doc{};
        return base::json::read(text, doc, options);
    }
};

// Turns a result into a word, so a failed comparison prints the error's name and success can be
// compared in the same way.
std::string errorName(const base::Result<void>& result) {
    return result ? std::string("success") : std::string(base::name(result.error()));
}

TEST(JsonRead, BindsEveryMemberKind) {
    Reader r;
    // Several spellings meet here: spaces around the object, an escape that becomes the two UTF-8
    // bytes c3 a9, integers at the top of their range, a quoted "3" for a count, and 1e1, which is
    // the integer 10.
    ASSERT_TRUE(r.read(R"( {"text":"a\"b\u00e9","small":4294967295,"big":18446744073709551615,"flag":true,)"
                       R"("color":"blue","maybe":"m","list":[{"name":"x"},{"name":"y","count":"3"}],)"
                       R"("inner":{"name":"i","count":1e1},"view":"v\n","tiny":null} )"));
    EXPECT_EQ(r.doc.text, "a\"b\xc3\xa9");
    EXPECT_EQ(r.doc.small, 4294967295u);
    EXPECT_EQ(r.doc.big, 18446744073709551615ull);
    EXPECT_TRUE(r.doc.flag);
    EXPECT_EQ(r.doc.color, Color::Blue);
    EXPECT_EQ(r.doc.maybe, "m");
    ASSERT_EQ(r.doc.list.size(), 2u);
    EXPECT_EQ(r.doc.list[0].count, 7u);  // default kept
    EXPECT_EQ(r.doc.list[1].count, 3u);
    ASSERT_TRUE(r.doc.inner);
    EXPECT_EQ(r.doc.inner->count, 10u);
    EXPECT_EQ(r.doc.view, "v\n");
    EXPECT_FALSE(r.doc.tiny);
}

TEST(JsonRead, DefaultsForMissingOptionalMembers) {
    Reader r;
    // An empty string still counts as present, so it satisfies the required key.
    ASSERT_TRUE(r.read(R"({"text":""})"));
    EXPECT_EQ(r.doc.small, 5u);
    EXPECT_EQ(r.doc.color, Color::Red);
    EXPECT_FALSE(r.doc.maybe);
    EXPECT_FALSE(r.doc.inner);
    EXPECT_TRUE(r.doc.list.empty());
}

TEST(JsonRead, IntegerSpellings) {
    struct Case {
        std::string_view value;
        std::uint64_t expected;
    };
    // A number is judged by its value and not its form: 2.50e1 is 25 and 1000e-3 is 1, both whole.
    // The row with 1.8446744073709551615e19 needs every digit kept, as a double cannot hold that
    // value exactly. Quoted integers may have leading zeros, so "007" is 7.
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"1.0", 1},
        {"1e3", 1000},
        {"1E+3", 1000},
        {"2.50e1", 25},
        {"0.5e1", 5},
        {"1000e-3", 1},
        {"-0.0e7", 0},
        {"9007199254740993", 9007199254740993ull},  // above 2^53, exact
        {"18446744073709551615", 18446744073709551615ull},
        {"1.8446744073709551615e19", 18446744073709551615ull},
        {"\"42\"", 42},
        {"\"007\"", 7},
        {"\"4.2e1\"", 42},
        {"\"18446744073709551615\"", 18446744073709551615ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.value));
        Reader r;
        ASSERT_EQ(errorName(r.read(std::string(R"({"text":"","big":)") + std::string(c.value) + "}")), "success");
        EXPECT_EQ(r.doc.big, c.expected);
    }
}

// The text is a string_view so that it can carry a NUL byte: the object {"text":"a"} is 12 bytes
// long, and a length of 13 includes the NUL after it.
struct ErrorCase {
    std::string_view text;
    Error expected;
};

TEST(JsonRead, Errors) {
    // Neighbouring rows mark the borders between errors. A text that stops too early is
    // UnexpectedEndOfInput, but one with something extra is a SyntaxError. A bare -1 is a number
    // out of range, hence Overflow, while a quoted "-1" fails on its sign as InvalidCharacter. A
    // fraction such as 1.5 is InvalidNumber for an integer but InvalidEnumTag for an enum.
    const ErrorCase cases[] = {
        // Tokenizer.
        {R"({"text":"a",})", Error::SyntaxError},
        {R"({"text":"a"} x)", Error::SyntaxError},
        {R"({"text":"a"}{})", Error::SyntaxError},
        {R"({'text':"a"})", Error::SyntaxError},
        {"{\"text\":\"\xff\"}", Error::SyntaxError},
        {"\xEF\xBB\xBF{\"text\":\"a\"}", Error::SyntaxError},
        {R"({"text":"a"} // note)", Error::SyntaxError},
        // A NUL byte is never JSON: the parser must not take it for the end of the text.
        {std::string_view("{\"text\":\"a\"}\0 x", 15), Error::SyntaxError},
        {std::string_view("{\"text\":\"a\"}\0", 13), Error::SyntaxError},
        {R"({"text":"a")", Error::UnexpectedEndOfInput},
        {R"({"text":"a)", Error::UnexpectedEndOfInput},
        {R"({"text":)", Error::UnexpectedEndOfInput},
        {"", Error::UnexpectedEndOfInput},
        {"   ", Error::UnexpectedEndOfInput},
        // Types.
        {R"(["text"])", Error::UnexpectedToken},
        {R"("text")", Error::UnexpectedToken},
        {R"({"text":1})", Error::UnexpectedToken},
        {R"({"text":null})", Error::UnexpectedToken},
        {R"({"text":"","small":null})", Error::UnexpectedToken},
        {R"({"text":"","small":true})", Error::UnexpectedToken},
        {R"({"text":"","flag":"true"})", Error::UnexpectedToken},
        {R"({"text":"","list":{}})", Error::UnexpectedToken},
        {R"({"text":"","list":[1]})", Error::UnexpectedToken},
        {R"({"text":"","inner":[]})", Error::UnexpectedToken},
        {R"({"text":"","small":{}})", Error::UnexpectedToken},
        {R"({"text":"","color":false})", Error::UnexpectedToken},
        // Keys.
        {R"({"text":"","other":1})", Error::UnknownField},
        {R"({"text":"","list":[{"name":"","x":1}]})", Error::UnknownField},
        {R"({"text":"","small":1,"small":1})", Error::DuplicateField},
        {R"({"text":"","maybe":null,"maybe":null})", Error::DuplicateField},
        {R"({"small":1})", Error::MissingField},
        {R"({"text":"","inner":{}})", Error::MissingField},
        // Enums.
        {R"({"text":"","color":"Blue"})", Error::InvalidEnumTag},
        {R"({"text":"","color":3})", Error::InvalidEnumTag},
        {R"({"text":"","color":"3"})", Error::InvalidEnumTag},
        {R"({"text":"","color":1.5})", Error::InvalidEnumTag},
        {R"({"text":"","color":-1})", Error::InvalidEnumTag},
        // Integers.
        {R"({"text":"","small":4294967296})", Error::Overflow},
        {R"({"text":"","big":18446744073709551616})", Error::Overflow},
        {R"({"text":"","big":1e30})", Error::Overflow},
        {R"({"text":"","big":1e400})", Error::Overflow},
        {R"({"text":"","big":-1})", Error::Overflow},
        {R"({"text":"","big":-1.0})", Error::Overflow},
        {R"({"text":"","tiny":256})", Error::Overflow},
        {R"({"text":"","small":"4294967296"})", Error::Overflow},
        {R"({"text":"","big":1.5})", Error::InvalidNumber},
        {R"({"text":"","big":1e-1})", Error::InvalidNumber},
        {R"({"text":"","big":"1.5"})", Error::InvalidNumber},
        {R"({"text":"","big":"12a"})", Error::InvalidCharacter},
        {R"({"text":"","big":""})", Error::InvalidCharacter},
        {R"({"text":"","big":" 1"})", Error::InvalidCharacter},
        {R"({"text":"","big":"-1"})", Error::InvalidCharacter},
        {R"({"text":"","big":"1.e5"})", Error::InvalidCharacter},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(base::name(c.expected));
        SCOPED_TRACE(std::string(c.text));
        Reader r;
        // Does not stop at a mismatch, so one run reports all the rows that fail.
        EXPECT_EQ(errorName(r.read(c.text)), base::name(c.expected));
    }
}

TEST(JsonRead, SizeCapGivesCallersErrorBeforeParsing) {
    Reader r;
    // Well formed, but 9 + 4096 + 2 = 4107 bytes long, so only the cap of 4096 can refuse it.
    std::string text = std::string(R"({"text":")") + std::string(4096, 'a') + "\"}";
    EXPECT_EQ(errorName(r.read(text)), "RecipeTooLarge");
    // Even a malformed text over the cap is refused for its size.
    EXPECT_EQ(errorName(r.read(std::string(4097, '{'))), "RecipeTooLarge");
}

TEST(JsonRead, LenientSkipsUnknownValuesOfAnyShape) {
    Reader r;
    // The skipped object under "a" holds a "text" of its own. It must neither fill the outer
    // member nor make the later "text" a duplicate. Skipping also applies inside a known record,
    // as "z" in "inner" shows.
    ASSERT_TRUE(r.read(R"({"a":{"text":"no","b":[1,{"c":[[]]}],"d":null},"text":"yes","e":[{"x":1},"s",true],)"
                       R"("inner":{"name":"n","z":{"y":[]}},"f":-1.5e3})",
                       UnknownKeys::Skip));
    EXPECT_EQ(r.doc.text, "yes");
    ASSERT_TRUE(r.doc.inner);
    EXPECT_EQ(r.doc.inner->name, "n");
    // Duplicate and missing known members stay errors.
    EXPECT_EQ(errorName(r.read(R"({"text":"","x":1,"text":""})", UnknownKeys::Skip)), "DuplicateField");
    // The only "text" lies inside a skipped value, so it does not satisfy the required key.
    EXPECT_EQ(errorName(r.read(R"({"x":{"text":""}})", UnknownKeys::Skip)), "MissingField");
    // A skipped value must still be well formed.
    EXPECT_EQ(errorName(r.read(R"({"text":"","x":[1,}})", UnknownKeys::Skip)), "SyntaxError");
}

// 1e999 is valid JSON but lies beyond the largest double, about 1.8e308. Its size may matter only
// where a declared member has to hold it.
TEST(JsonRead, LenientSkipsNumbersTooLargeForADouble) {
    struct Case {
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        // Skipped wherever they stand, and the members after them are still read.
        {R"({"extra":1e999,"text":"after"})", "success"},
        {R"({"extra":-1E+999,"text":"after","big":12})", "success"},
        {R"({"x":[1e999,{"y":2e999}],"text":"after"})", "success"},
        {R"({"text":"after","list":[{"name":"n","z":9e999}]})", "success"},
        // A string that looks like such a number, or holds one, changes nothing.
        {R"({"text":"1e999","s":"\"1e999"})", "success"},
        // A declared member cannot hold one, also after a skipped one.
        {R"({"text":"","big":1e999})", "Overflow"},
        {R"({"extra":1e999,"text":"","small":5e400})", "Overflow"},
        {R"({"text":"","list":[{"name":"n","count":1e999}]})", "Overflow"},
        // The text around it must still be well formed.
        {R"({"extra":1e999,"text":""})" "x", "SyntaxError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Reader r;
        ASSERT_EQ(errorName(r.read(c.text, UnknownKeys::Skip)), c.expected);
        if (std::string_view(c.expected) == "success") {
            // Two values are allowed because the row about strings binds "1e999" as its text; the
            // other successful rows bind "after".
            EXPECT_TRUE(r.doc.text == "after" || r.doc.text == "1e999");
            // One row has a single list element and the others have none, so an element bound
            // twice would show here.
            EXPECT_LE(r.doc.list.size(), 1u);
        }
    }
    // A strict reader refuses the unknown key itself.
    Reader r;
    // The answer is UnknownField and not Overflow: the key decides, whatever the size of its
    // value.
    EXPECT_EQ(errorName(r.read(R"({"extra":1e999,"text":""})")), "UnknownField");
}

TEST(JsonRead, StringViewMembersAreCopiedIntoTheArena) {
    Reader r;
    std::string text = R"({"text":"","view":"copied"})";
    ASSERT_TRUE(r.read(text));
    // Overwrites the source after the read. A view still pointing into it would now show a run of
    // x.
    std::fill(text.begin(), text.end(), 'x');
    EXPECT_EQ(r.doc.view, "copied");
}

// A memory resource that refuses every allocation.
class RefusingResource : public std::pmr::memory_resource {
    void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
    // Has nothing to release, since do_allocate never hands out memory.
    void do_deallocate(void*, std::size_t, std::size_t) override {}
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The throw from the resource must come back as an error value and not escape from read. Options
// are built by hand because Reader would supply its own working arena.
TEST(JsonRead, AllocationFailureIsOutOfMemory) {
    RefusingResource refusing;
    Doc doc;
    base::json::ReadOptions options;
    options.strings = &refusing;
    EXPECT_EQ(errorName(base::json::read(R"({"text":"","view":"v"})", doc, options)), "OutOfMemory");
}

TEST(JsonWrite, EscapesExactlyTheSpecifiedBytes) {
    base::json::StringOutput out;
    // Holds bytes from both sides of the rule: the slash, 0x7f and the two UTF-8 bytes must come
    // out unchanged, while 0x1f, the last control byte, is escaped.
    std::string input = "q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f \xc3\xa9";
    ASSERT_TRUE(base::json::writeEscaped(out, input));
    EXPECT_EQ(out.text(), "\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\xa9\"");
}

// Long runs are scanned 16 bytes at a time: every byte value is tried in a block lane, at a block
// edge and in the tail, against the escape rule applied byte by byte.
TEST(JsonWrite, EscapesEveryByteValueWhereverItStands) {
    // States the rule for a single byte independently of the writer, so that the block scan has
    // something to be compared with.
    auto expected = [](unsigned char byte) -> std::string {
        switch (byte) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case 0x08: return "\\b";
        case 0x0C: return "\\f";
        case 0x0A: return "\\n";
        case 0x0D: return "\\r";
        case 0x09: return "\\t";
        default: break;
        }
        // Includes bytes from 0x80 up, even alone: the writer passes them through without checking
        // that they form UTF-8.
        if (byte >= 0x20)
            return std::string(1, static_cast<char>(byte));
        char text[8];
        std::snprintf(text, sizeof text, "\\u%04x", byte);
        return text;
    };
    for (int value = 0; value < 256; ++value) {
        // An input of 40 bytes is two blocks of 16 and a tail of 8. Positions 0, 7 and 15 lie in
        // the first block, 16 starts the second, and 32 and 39 are the ends of the tail.
        for (std::size_t at : {0u, 7u, 15u, 16u, 32u, 39u}) {
            std::string input(40, 'x');
            input[at] = static_cast<char>(value);
            // Puts the byte in a second place, so the scan must also resume correctly after an
            // escape. For 39 the other place is 19, and the two never coincide.
            input[(at + 20) % 40] = static_cast<char>(value);
            std::string want = "\"";
            for (char c : input)
                want += expected(static_cast<unsigned char>(c));
            want += "\"";
            base::json::StringOutput out;
            ASSERT_TRUE(base::json::writeEscaped(out, input));
            EXPECT_EQ(out.text(), want) << value << " at " << at;
        }
    }
}

// Leaves some members at their defaults on purpose, so the expected texts also show how unset
// values are written. The large integer would lose digits if it passed through a double.
Doc sampleDoc() {
    Doc doc;
    doc.text = "t";
    doc.big = 18446744073709551615ull;
    doc.color = Color::Green;
    doc.list = {Inner{"a", 1}, Inner{"b", 2}};
    return doc;
}

// Members at their default are written too, and empty optionals appear as null instead of being
// left out.
TEST(JsonWrite, CompactRecord) {
    base::json::StringOutput out;
    ASSERT_TRUE(base::json::writeDocument(out, base::json::Layout::Compact, sampleDoc()));
    EXPECT_EQ(out.text(),
              R"({"text":"t","small":5,"big":18446744073709551615,"flag":false,"color":"green","maybe":null,)"
              R"("list":[{"name":"a","count":1},{"name":"b","count":2}],"inner":null,"view":"","tiny":null})");
}

TEST(JsonWrite, IndentedRecord) {
    Doc doc = sampleDoc();
    // Cuts the list to its first element, which keeps the expected text short; "inner" is set to
    // show a record nested directly under a key.
    doc.list.resize(1);
    doc.inner = Inner{"i", 3};
    base::json::StringOutput out;
    ASSERT_TRUE(base::json::writeDocument(out, base::json::Layout::Indented, doc));
    EXPECT_EQ(out.text(),
              "{\n"
              "  \"text\": \"t\",\n"
              "  \"small\": 5,\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"flag\": false,\n"
              "  \"color\": \"green\",\n"
              "  \"maybe\": null,\n"
              "  \"list\": [\n"
              "    {\n"
              "      \"name\": \"a\",\n"
              "      \"count\": 1\n"
              "    }\n"
              "  ],\n"
              "  \"inner\": {\n"
              "    \"name\": \"i\",\n"
              "    \"count\": 3\n"
              "  },\n"
              "  \"view\": \"\",\n"
              "  \"tiny\": null\n"
              "}");
}

// Drives the writer by hand, without a record. The caller pairs each begin with its end and gives
// a key before each value in the object; commas, line breaks and indentation come from the writer.
// An empty array stays on one line as [].
TEST(JsonWrite, IndentedScalarArrayAndEmptyContainers) {
    base::json::StringOutput out;
    base::json::Writer w(out, base::json::Layout::Indented);
    ASSERT_TRUE(w.beginObject());
    ASSERT_TRUE(w.key("versions"));
    ASSERT_TRUE(w.beginArray());
    ASSERT_TRUE(w.unsignedInteger(1));
    ASSERT_TRUE(w.endArray());
    ASSERT_TRUE(w.key("none"));
    ASSERT_TRUE(w.beginArray());
    ASSERT_TRUE(w.endArray());
    ASSERT_TRUE(w.key("ok"));
    ASSERT_TRUE(w.boolean(true));
    ASSERT_TRUE(w.endObject());
    EXPECT_EQ(out.text(), "{\n  \"versions\": [\n    1\n  ],\n  \"none\": [],\n  \"ok\": true\n}");
}

// Compares texts because Doc has no equality operator. The read is strict, so it also proves that
// each written key is known to the reader and that the nulls written for empty optionals are
// accepted.
TEST(JsonWrite, WrittenTextReadsBackToTheSameText) {
    base::json::StringOutput first;
    ASSERT_TRUE(base::json::writeDocument(first, base::json::Layout::Indented, sampleDoc()));
    Reader r;
    ASSERT_TRUE(r.read(first.text()));
    base::json::StringOutput second;
    ASSERT_TRUE(base::json::writeDocument(second, base::json::Layout::Indented, r.doc));
    EXPECT_EQ(first.text(), second.text());
}

}  // namespace
