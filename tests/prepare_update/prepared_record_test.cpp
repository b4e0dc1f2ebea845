/*
 * Pins down the text form of the prepared update record and the file names that go with it. One
 * sample record and its literal JSON text serve as a pair: writing the sample must give exactly
 * that text, and parsing the text must give the sample's values back. The strict reader's rows are
 * mostly cut and spliced from the same text, so a change to the sample has to be made in both
 * places and must keep the shape the splicing relies on.
 */
#include "extractor/prepare_update/prepared_record.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::Error;
using namespace prepare_update;

ApplyUpdatePreparedRecord sample() {
    ApplyUpdatePreparedRecord record;
    record.identifier = "com.example.lyra";
    record.channel = "stable";
    record.platform = "macos";
    record.arch = "arm64";
    // Quotes, a final backslash and a two-byte UTF-8 letter exercise the escaping: the first two
    // must be escaped, while the letter's bytes are written as they are.
    record.version = "2.0 \"beta\" caf\xc3\xa9\\";
    record.hash = "b3";
    record.staging_path = "/Applications/Lyra.app.prepared-b3";
    record.recipe_path = "/h/Library/Application Support/com.example.lyra/stable/self-extraction/b3.recipe.json";
    record.recipe_sha256 = std::string(64, 'a');
    record.artifact_file = "stable-macos-arm64-b3.tar.zst";
    return record;
}

const std::string kSampleText =
    R"({"schema_version":2,"identifier":"com.example.lyra","channel":"stable","platform":"macos","arch":"arm64",)"
    "\"version\":\"2.0 \\\"beta\\\" caf\xc3\xa9\\\\\",\"hash\":\"b3\","
    R"("staging_path":"/Applications/Lyra.app.prepared-b3",)"
    R"("recipe_path":"/h/Library/Application Support/com.example.lyra/stable/self-extraction/b3.recipe.json",)"
    R"("recipe_sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",)"
    R"("artifact_file":"stable-macos-arm64-b3.tar.zst"})";

TEST(PreparedRecord, WrittenByteForByteAndReadBack) {
    auto text = stringifyPreparedRecord(sample());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, kSampleText);

    auto back = parsePreparedRecord(*text);
    ASSERT_TRUE(back.has_value()) << base::name(back.error());
    // The sample does not set this field, so 2 is what a new record carries by default.
    EXPECT_EQ(back->schema_version, 2u);
    EXPECT_EQ(back->version, sample().version);
    EXPECT_EQ(back->recipe_path, sample().recipe_path);
    EXPECT_EQ(back->artifact_file, sample().artifact_file);
}

// Cuts one member out of the sample text by searching for the next comma, which works because no
// value in the sample contains one. The quotes around the key keep "version" from matching inside
// "schema_version".
std::string without(const std::string& key) {
    std::string text = kSampleText;
    std::size_t at = text.find("\"" + key + "\"");
    std::size_t end = text.find(',', at);
    // Erasing size - at characters from the comma at at - 1 stops one short of the end and leaves
    // the closing brace.
    if (end == std::string::npos)  // the last member: drop the comma before it
        text.erase(at - 1, text.size() - at);
    else
        text.erase(at, end - at + 1);
    return text;
}

TEST(PreparedRecord, StrictReader) {
    struct Row {
        const char* what;
        std::string text;
        std::optional<Error> expected;
        std::uint32_t schema = 2;
    };
    // The first row also shows a number given as a string: "7" is read as 7. 4294967296 is 2^32,
    // one more than 32 bits hold. Rows that replace a value first remove the old member, or they
    // would fail as duplicates. The padding in the last row is only white space, yet it counts
    // towards the size limit.
    const Row rows[] = {
        {"any key order and white space",
         R"( { "artifact_file":"a","recipe_sha256":"r","recipe_path":"p","staging_path":"s","hash":"h",)"
         R"("version":"v","arch":"a","platform":"p","channel":"c","identifier":"i","schema_version":"7" } )",
         std::nullopt, 7},
        {"schema_version absent counts as 2", without("schema_version"), std::nullopt, 2},
        {"schema_version null", R"({"schema_version":null,)" + kSampleText.substr(kSampleText.find("\"identifier")),
         Error::UnexpectedToken},
        {"schema_version negative", R"({"schema_version":-1,)" + kSampleText.substr(kSampleText.find("\"identifier")),
         Error::Overflow},
        {"schema_version over 32 bits",
         R"({"schema_version":4294967296,)" + kSampleText.substr(kSampleText.find("\"identifier")), Error::Overflow},
        {"unknown key", R"({"retained_tar_path":"",)" + kSampleText.substr(1), Error::UnknownField},
        {"repeated key", R"({"hash":"b3",)" + kSampleText.substr(1), Error::DuplicateField},
        {"missing string", without("artifact_file"), Error::MissingField},
        {"missing recipe digest", without("recipe_sha256"), Error::MissingField},
        {"null string", R"({"hash":null,)" + without("hash").substr(1), Error::UnexpectedToken},
        {"number for a string", R"({"hash":7,)" + without("hash").substr(1), Error::UnexpectedToken},
        {"not an object", "[]", Error::UnexpectedToken},
        {"trailing text", kSampleText + "x", Error::SyntaxError},
        {"cut short", kSampleText.substr(0, kSampleText.size() - 1), Error::UnexpectedEndOfInput},
        {"over 64 KiB", kSampleText + std::string(65'536, ' '), Error::UpdateDocumentTooLarge},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto record = parsePreparedRecord(row.text);
        // No expected error means the text must parse; the schema number is then the one value
        // compared.
        if (!row.expected) {
            ASSERT_TRUE(record.has_value()) << base::name(record.error());
            EXPECT_EQ(record->schema_version, row.schema);
            continue;
        }
        ASSERT_FALSE(record.has_value());
        EXPECT_EQ(record.error(), *row.expected) << base::name(record.error());
    }
}

TEST(PreparedRecord, NamesOfWhatAPreparationLeaves) {
    EXPECT_EQ(recipeFileName("b3"), "b3.recipe.json");
    EXPECT_EQ(preparedStageName("Lyra.app", "b3"), "Lyra.app.prepared-b3");
    EXPECT_EQ(retainedArchiveName("b3"), "b3.tar");
    EXPECT_EQ(kPreparedRecordFileName, ".ferrowick-prepared-update.json");

    // A build hash is made of digits and lower-case letters. Thirteen characters pass and fourteen
    // do not; empty text, capitals, dashes and dots are refused as well.
    for (const char* good : {"0", "abc123", "zzzzzzzzzzzzz"})
        EXPECT_TRUE(isBuildHash(good)) << good;
    for (const char* bad : {"", "ABC", "a-b", "zzzzzzzzzzzzzz", "a.b"})
        EXPECT_FALSE(isBuildHash(bad)) << bad;
}

}  // namespace
