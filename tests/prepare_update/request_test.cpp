/*
 * Pins what a prepare request may contain, and the small rules for versions, path components,
 * canonical paths, names and capped file reads that stand beside it. The request tests start from
 * a valid request built by the install layout, change its keys, and pass the text through parsing
 * and then checking. Whichever step fails first supplies the error that is compared, so malformed
 * JSON and broken rules share one table. The remaining tests call the helper functions directly,
 * mostly with values on both sides of a limit.
 */
#include "extractor/prepare_update/request.h"

#include <gtest/gtest.h>

#include <optional>

#include "extractor/prepare_update/documents.h"
#include "install_layout.h"

namespace {

using base::Error;
using namespace prepare_update;
using prepare_test::InstallLayout;

// Rows that skip this helper put their text into the document as raw JSON, which is how 7, null
// and 1024.5 arrive as something other than strings.
std::string q(const std::string& text) { return InstallLayout::quoted(text); }

// Gives the first error of parsing or checking, and nullopt when both pass. The check needs a
// parsed request, so a document that fails to parse is never checked.
std::optional<Error> outcome(const InstallLayout::Request& request) {
    auto parsed = parsePrepareRequest(request.text());
    if (!parsed)
        return parsed.error();
    auto checked = checkPrepareRequest(*parsed);
    if (!checked)
        return checked.error();
    return std::nullopt;
}

// Every key rule of the request, its JSON form and the size cap, one fault per row.
TEST(PrepareRequest, RulesTable) {
    InstallLayout layout;
    const std::string sha(64, 'a');
    struct Row {
        const char* what;
        std::string key;
        std::optional<std::string> value;  // nullopt: the key is left out
        std::optional<Error> expected;
    };
    // The sizes isolate one rule where they can: 17179869696 is 16 GiB + 512, still a multiple of
    // 512, so only the cap refuses it, while 1537 is 3 * 512 + 1 and well inside the range. A
    // negative schema is an Overflow from reading the number, not a broken request rule.
    const Row rows[] = {
        {"valid as it stands", "tar_size", "1024", std::nullopt},
        {"schema 2", "schema_version", "2", Error::InvalidPrepareRequest},
        {"schema as a string", "schema_version", q("1"), std::nullopt},
        {"schema negative", "schema_version", "-1", Error::Overflow},
        {"transaction 31 digits", "transaction_id", q(std::string(31, 'a')), Error::InvalidPrepareRequest},
        {"transaction uppercase", "transaction_id", q(std::string(32, 'A')), Error::InvalidPrepareRequest},
        {"identifier CON with an extension", "identifier", q("CON.app"), Error::InvalidPrepareRequest},
        {"identifier lpt3", "identifier", q("lpt3"), Error::InvalidPrepareRequest},
        {"identifier com10", "identifier", q("com10"), std::nullopt},
        {"identifier console", "identifier", q("console"), std::nullopt},
        {"identifier com0", "identifier", q("com0"), std::nullopt},
        {"identifier with a colon", "identifier", q("a:b"), Error::InvalidPrepareRequest},
        {"identifier with a slash", "identifier", q("a/b"), Error::InvalidPrepareRequest},
        {"identifier ending in a dot", "identifier", q("lyra."), Error::InvalidPrepareRequest},
        {"identifier ending in a blank", "identifier", q("lyra "), Error::InvalidPrepareRequest},
        {"identifier ..", "identifier", q(".."), Error::InvalidPrepareRequest},
        {"identifier empty", "identifier", q(""), Error::InvalidPrepareRequest},
        {"version empty", "version", q(""), Error::InvalidPrepareRequest},
        {"version 256 bytes", "version", q(std::string(256, '1')), std::nullopt},
        {"version 257 bytes", "version", q(std::string(257, '1')), Error::InvalidPrepareRequest},
        {"version with a control byte", "version", q("1\\u0001"), Error::InvalidPrepareRequest},
        {"version with DEL", "version", q("1\x7f"), Error::InvalidPrepareRequest},
        {"version not UTF-8 (the JSON reader refuses it)", "version", q("1\xc3"), Error::SyntaxError},
        {"version UTF-8", "version", q("2.0 \xc3\xa9t\xc3\xa9"), std::nullopt},
        {"hash uppercase", "hash", q("B2"), Error::InvalidPrepareRequest},
        {"hash 13 bytes", "hash", q(std::string(13, 'z')), std::nullopt},
        {"hash 14 bytes", "hash", q(std::string(14, 'z')), Error::InvalidPrepareRequest},
        {"base hash empty", "base_hash", q(""), Error::InvalidPrepareRequest},
        {"platform", "platform", q("linux"), Error::InvalidPrepareRequest},
        {"arch", "arch", q("x86_64"), Error::InvalidPrepareRequest},
        {"channel", "channel", q("beta"), Error::InvalidPrepareRequest},
        {"artifact of another channel", "artifact_file", q("canary-macos-arm64-b2.tar.zst"),
         Error::InvalidPrepareRequest},
        {"artifact: prefix then suffix", "artifact_file", q("stable-macos-arm64-.tar.zst"), std::nullopt},
        {"artifact without suffix", "artifact_file", q("stable-macos-arm64-b2.tar"), Error::InvalidPrepareRequest},
        {"artifact with a reserved stem", "artifact_file", q("aux.stable-macos-arm64-b2.tar.zst"),
         Error::InvalidPrepareRequest},
        {"artifact with a slash", "artifact_file", q("stable-macos-arm64-a/b.tar.zst"), Error::InvalidPrepareRequest},
        {"sha uppercase", "tar_sha256", q(std::string(64, 'A')), Error::InvalidPrepareRequest},
        {"sha 63 digits", "tar_sha256", q(std::string(63, 'a')), Error::InvalidPrepareRequest},
        {"size 1023", "tar_size", "1023", Error::InvalidPrepareRequest},
        {"size 1537", "tar_size", "1537", Error::InvalidPrepareRequest},
        {"size 16 GiB + 512", "tar_size", "17179869696", Error::InvalidPrepareRequest},
        {"size as a string", "tar_size", q("1024"), std::nullopt},
        {"size with a zero fraction", "tar_size", "1024.0", std::nullopt},
        {"size with a fraction", "tar_size", "1024.5", Error::InvalidNumber},
        {"sha without size", "tar_size", "null", Error::InvalidPrepareRequest},
        {"size without sha", "tar_sha256", "null", Error::InvalidPrepareRequest},
        {"size absent, sha present", "tar_size", std::nullopt, Error::InvalidPrepareRequest},
        {"http off loopback", "base_url", q("http://updates.example/"), Error::InsecureUpdateUrl},
        {"http on loopback", "base_url", q("http://127.0.0.1:8443/x"), std::nullopt},
        {"base url with a query", "base_url", q("https://updates.example/?a=b"), Error::InvalidUpdateUrl},
        {"base url not a url", "base_url", q("updates"), Error::InvalidUpdateUrl},
        {"wrong type", "hash", "7", Error::UnexpectedToken},
        {"null for a required string", "identifier", "null", Error::UnexpectedToken},
        {"unknown key", "extra", q("x"), Error::UnknownField},
        {"missing key", "arch", std::nullopt, Error::MissingField},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        InstallLayout::Request request = layout.request();
        // The valid size and hash go in before the row's own change, so the row can override
        // either one. With "sha without size" the null replaces 1024 while the hash stays, which
        // leaves half a pair.
        request.set("tar_size", "1024");
        request.set("tar_sha256", q(sha));
        // A missing value and the text null are different cases: nullopt removes the key, null
        // keeps it with a JSON null.
        if (row.value)
            request.set(row.key, *row.value);
        else
            request.erase(row.key);
        EXPECT_EQ(outcome(request), row.expected);
    }
}

TEST(PrepareRequest, SizeBoundsAndDocumentForm) {
    InstallLayout layout;
    // Both ends of the range are accepted: 1024 is 2 * 512 and 17179869184 is exactly 16 GiB.
    for (const char* size : {"1024", "17179869184"}) {
        InstallLayout::Request request = layout.request();
        request.set("tar_size", size);
        request.set("tar_sha256", q(std::string(64, 'f')));
        EXPECT_EQ(outcome(request), std::nullopt) << size;
    }
    // Both are optional together: null or left out.
    InstallLayout::Request neither = layout.request();
    neither.set("tar_size", "null");
    neither.set("tar_sha256", "null");
    EXPECT_EQ(outcome(neither), std::nullopt);
    neither.erase("tar_size");
    neither.erase("tar_sha256");
    EXPECT_EQ(outcome(neither), std::nullopt);

    std::string text = layout.request().text();
    // Anything but blanks after the closing brace is a syntax error; the padded text below shows
    // that trailing blanks are fine.
    EXPECT_EQ(parsePrepareRequest(text + " x").error(), Error::SyntaxError);
    EXPECT_EQ(parsePrepareRequest("[" + text + "]").error(), Error::UnexpectedToken);
    // Dropping the first character removes the opening brace, which the new prefix supplies again,
    // so the document stays well formed and merely holds "hash" twice.
    EXPECT_EQ(parsePrepareRequest(R"({"hash":"b2",)" + text.substr(1)).error(), Error::DuplicateField);
    // Blanks bring the text to exactly 65,536 bytes without changing its meaning, so one more
    // blank can fail only for its size. The request must be shorter than that, or the unsigned
    // subtraction would wrap.
    std::string padded = text + std::string(65'536 - text.size(), ' ');
    EXPECT_TRUE(parsePrepareRequest(padded).has_value());
    EXPECT_EQ(parsePrepareRequest(padded + " ").error(), Error::UpdateDocumentTooLarge);
}

TEST(PrepareRequest, VersionAndComponentRules) {
    // 0xC3 opens a two-byte sequence that never gets its second byte.
    EXPECT_FALSE(validVersion("1\xc3"));
    EXPECT_FALSE(validVersion("\xed\xa0\x80"));  // a surrogate
    // A complete four-byte sequence, U+1F3B5, is accepted.
    EXPECT_TRUE(validVersion("\xf0\x9f\x8e\xb5"));
    EXPECT_TRUE(validComponent("Lyra Music-canary"));
    EXPECT_FALSE(validComponent("a\x01"));
    EXPECT_FALSE(validComponent("nul"));
    // The reserved name is what stands before the first dot, in either letter case. Cutting at the
    // last dot would leave PRN.txt and miss it.
    EXPECT_FALSE(validComponent("PRN.txt.zip"));
    EXPECT_TRUE(validComponent("prn1"));
}

TEST(PrepareRequest, CanonicalPaths) {
    for (const char* good : {"/", "/a", "/a b/c.json"})
        EXPECT_TRUE(requireCanonical(good).has_value()) << good;
    // The last entry passes its length, 4, because a plain literal would end at the zero byte and
    // become the valid path /a.
    for (const std::string& bad : std::vector<std::string>{"", "a/b", "//a", "/a/", "/a//b", "/a/./b", "/a/../b", "/.", std::string("/a\0b", 4)})
        EXPECT_EQ(requireCanonical(bad).error(), Error::InvalidUpdatePath) << bad;
}

TEST(PrepareRequest, NamesAndHome) {
    EXPECT_EQ(requestFileName(prepare_test::kTransaction), ".ferrowick-prepare-" + prepare_test::kTransaction + ".json");
    // The prefix ends in a dash, so a channel or arch that merely begins with the same letters
    // does not match.
    EXPECT_EQ(artifactNamePrefix("dev", "macos", "arm64"), "dev-macos-arm64-");

    platform::EnvironmentMap environment;
    // With no HOME in the map there is no root to build, and that has an error of its own.
    EXPECT_EQ(identifierRoot(environment, "x").error(), Error::MissingUpdateHome);
    environment.set("HOME", "/Users/me/../you/");
    // The home is normalised before it is extended: ".." takes away "me" and the trailing slash
    // does not become a double one.
    EXPECT_EQ(*identifierRoot(environment, "com.example.lyra"), "/Users/you/Library/Application Support/com.example.lyra");
}

TEST(PrepareRequest, ReadFileCap) {
    testing_support::TempDir dir;
    testing_support::writeFile(dir / "doc", std::string(100, 'x'));
    platform::UniqueFd folder = dir.open();
    auto& io = platform::IoContext::process();
    // The cap is inclusive: 100 bytes pass a cap of 100, and a cap of 99 gives an error instead of
    // a shortened text.
    EXPECT_EQ(readFile(io, folder.get(), "doc", 100)->size(), 100u);
    EXPECT_EQ(readFile(io, folder.get(), "doc", 99).error(), Error::UpdateDocumentTooLarge);
    ::symlink("doc", (dir / "link").c_str());
    // The link points at the same 100-byte file that was just read under this cap, so the refusal
    // can only come from the link itself. Which error it gives is left open.
    EXPECT_FALSE(readFile(io, folder.get(), "link", 100).has_value());
    testing_support::makeDirs(dir / "sub");
    EXPECT_EQ(readFile(io, folder.get(), "sub", 100).error(), Error::NotRegularFile);
}

}  // namespace
