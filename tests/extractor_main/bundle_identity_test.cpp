/*
 * Checks how bundle identity documents are parsed and how the identity of an installed macOS
 * bundle is read from disk. The first tests give JSON text straight to the parser, through one
 * reader function per view, and compare the result as text. The later tests write a version.json
 * into a bundle below a temporary folder and pass the bundle's path on, together with an expected
 * identifier and channel. One full document serves both groups, so the defaults of the fixture
 * have to agree with its values.
 */
#include "extractor/main/bundle_identity.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using base::Error;
using namespace extractor;
using testing_support::TempDir;

// Turns a parse result into plain text, "ok" or the error's name. The instantiations for different
// views share the signature of Reader, which lets one table hold them although the view types
// differ.
template <class View>
std::string outcome(std::string_view text) {
    auto view = parseBundleIdentity<View>(text);
    return view ? "ok" : std::string(base::name(view.error()));
}

using Reader = std::string (*)(std::string_view);

// The two raw literals are joined into one string, and the comma that ends the first keeps the
// result a single valid object. ReturnsTheVersion expects this version, and the default arguments
// of read() repeat this identifier and channel, so a change here has to be made there too.
const std::string kFull =
    R"({"identifier":"com.example.lyra","name":"Lyra","displayName":"Lyra Music","channel":"stable",)"
    R"("version":"1.2.3","hash":"abc123","baseUrl":"https://updates.example/"})";

// Every view against the documents that tell the views apart.
TEST(BundleIdentityViews, TableOfDocuments) {
    struct Row {
        const char* view;
        Reader read;
        std::string document;
        std::string expected;
    };
    // A view judges just the fields it uses. In one installed row "x" occurs twice and "name" is a
    // number, yet the parse is ok, while a second "identifier" is DuplicateField even with an
    // equal value. An absent required field is MissingField, but null or a number in its place is
    // UnexpectedToken. Text after the closing brace is a SyntaxError; a closing brace that never
    // comes is UnexpectedEndOfInput.
    const Row rows[] = {
        {"installed", &outcome<InstalledIdentityView>, kFull, "ok"},
        {"installed", &outcome<InstalledIdentityView>, R"({"identifier":"i","channel":"dev"})", "MissingField"},
        {"installed", &outcome<InstalledIdentityView>, R"({"identifier":"i","version":null,"channel":"dev"})",
         "UnexpectedToken"},
        {"installed", &outcome<InstalledIdentityView>, R"({"identifier":"i","version":7,"channel":"dev"})",
         "UnexpectedToken"},
        {"installed", &outcome<InstalledIdentityView>,
         R"({"identifier":"i","identifier":"i","version":"1","channel":"dev"})", "DuplicateField"},
        {"installed", &outcome<InstalledIdentityView>,
         R"({"x":1,"identifier":"i","x":[{}],"version":"1","channel":"dev","name":5})", "ok"},
        {"installed", &outcome<InstalledIdentityView>, R"(["identifier","version","channel"])", "UnexpectedToken"},
        {"installed", &outcome<InstalledIdentityView>, R"({"identifier":"i","version":"1","channel":"dev"} x)",
         "SyntaxError"},
        {"installed", &outcome<InstalledIdentityView>, R"({"identifier":"i","version":"1","channel":"dev")",
         "UnexpectedEndOfInput"},

        // The manifest check needs neither version nor name, so their values do not matter.
        {"manifest check", &outcome<ManifestCheckIdentityView>, R"({"identifier":"i","channel":"dev","version":3})",
         "ok"},
        {"manifest check", &outcome<ManifestCheckIdentityView>, R"({"identifier":"i","version":"1"})",
         "MissingField"},

        {"apply-side", &outcome<ApplyUpdateIdentityView>, kFull, "ok"},
        {"apply-side", &outcome<ApplyUpdateIdentityView>,
         R"({"identifier":"i","version":"1","channel":"dev","name":"N","displayName":null})", "ok"},
        {"apply-side", &outcome<ApplyUpdateIdentityView>, R"({"identifier":"i","version":"1","channel":"dev"})",
         "MissingField"},
        {"apply-side", &outcome<ApplyUpdateIdentityView>,
         R"({"identifier":"i","version":"1","channel":"dev","name":"N","displayName":false})", "UnexpectedToken"},

        {"bootstrap", &outcome<BootstrapIdentityView>,
         R"({"identifier":"i","name":"N","channel":"dev","version":"1","displayName":null,"hash":null})", "ok"},
        {"bootstrap", &outcome<BootstrapIdentityView>, R"({"identifier":"i","channel":"dev","version":"1"})",
         "MissingField"},
        {"bootstrap", &outcome<BootstrapIdentityView>,
         R"({"identifier":"i","name":"N","channel":"dev","version":"1","hash":1})", "UnexpectedToken"},

        // The staged check requires a display name and refuses null for it.
        {"staged", &outcome<StagedIdentityView>, kFull, "ok"},
        {"staged", &outcome<StagedIdentityView>,
         R"({"identifier":"i","version":"1","channel":"dev","hash":"h","displayName":null})", "UnexpectedToken"},
        {"staged", &outcome<StagedIdentityView>,
         R"({"identifier":"i","version":"1","channel":"dev","displayName":"D"})", "MissingField"},

        {"prepare", &outcome<PrepareIdentityView>,
         R"({"identifier":"i","channel":"dev","version":"1","hash":"h","name":null,"baseUrl":null})", "ok"},
        {"prepare", &outcome<PrepareIdentityView>, R"({"identifier":"i","channel":"dev","version":"1","name":"N"})",
         "MissingField"},
        {"prepare", &outcome<PrepareIdentityView>,
         R"({"identifier":"i","channel":"dev","version":"1","hash":"h","baseUrl":{}})", "UnexpectedToken"},
    };
    for (const Row& row : rows) {
        // The rows share one assertion, so the trace is what tells which view and document failed.
        SCOPED_TRACE(std::string(row.view) + ": " + row.document);
        EXPECT_EQ(row.read(row.document), row.expected);
    }
}

TEST(BundleIdentityViews, ValuesAreUnescapedAndOptionalsKeepNull) {
    auto view = parseBundleIdentity<PrepareIdentityView>(
        R"({"identifier":"com.example\/lyra","channel":"dev","version":"2\u00e9","hash":"h","displayName":null})");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->identifier, "com.example/lyra");
    EXPECT_EQ(view->version, "2\xc3\xa9");
    EXPECT_FALSE(view->name.has_value());
    EXPECT_FALSE(view->displayName.has_value());
    EXPECT_FALSE(view->baseUrl.has_value());
}

TEST(BundleIdentityViews, SizeCap) {
    std::string body = R"({"identifier":"i","channel":"dev","version":"1","hash":"h"})";
    // Trailing spaces are legal JSON whitespace, so the padding changes the size and not the
    // meaning. The subtraction is unsigned, so the body has to stay within the cap or the count
    // would wrap.
    std::string exact = body + std::string(kBundleIdentityMaxBytes - body.size(), ' ');
    EXPECT_TRUE(parseBundleIdentity<PrepareIdentityView>(exact));
    EXPECT_EQ(parseBundleIdentity<PrepareIdentityView>(exact + " ").error(), Error::StreamTooLong);
    // The second argument replaces the error for an oversized document, so a caller can report one
    // of its own; without it the same text gives StreamTooLong.
    EXPECT_EQ(parseBundleIdentity<PrepareIdentityView>(exact + " ", Error::UpdateDocumentTooLarge).error(),
              Error::UpdateDocumentTooLarge);
}

// The two UTF-8 bytes of an accented letter pass, so bytes above 0x7f are not refused as such. The
// control characters newline (0x0a) and DEL (0x7f) are refused even as the last character.
TEST(BundleIdentityViews, PlainDisplayText) {
    EXPECT_TRUE(isPlainDisplayText("Lyra Music"));
    EXPECT_TRUE(isPlainDisplayText("Caf\xc3\xa9"));
    EXPECT_FALSE(isPlainDisplayText(""));
    EXPECT_FALSE(isPlainDisplayText("Lyra\n"));
    EXPECT_FALSE(isPlainDisplayText("Lyra\x7f"));
}

class InstalledIdentity : public testing::Test {
protected:
    // Makes <name>/Contents/Resources/version.json below the temporary folder.
    std::string makeBundle(const std::string& name, std::string_view document) {
        std::string bundle = m_dir / name;
        testing_support::makeDirs(bundle + "/Contents/Resources");
        testing_support::writeFile(bundle + "/Contents/Resources/version.json", document);
        return bundle;
    }
    // The defaults match kFull, so a test that passes only a path sees failures caused by the path
    // or document it chose, not by the expected values.
    base::Result<std::string> read(const std::string& path, std::string_view identifier = "com.example.lyra",
                                   std::string_view channel = "stable") {
        return readAndValidateInstalledMacosIdentity(platform::IoContext::process(), path, identifier, channel);
    }

    // GoogleTest builds a new fixture object for each test, so the bundles of one test do not
    // appear in another.
    TempDir m_dir;
};

TEST_F(InstalledIdentity, ReturnsTheVersion) {
    std::string bundle = makeBundle("Lyra.app", kFull);
    auto version = read(bundle);
    ASSERT_TRUE(version) << base::name(version.error());
    EXPECT_EQ(*version, "1.2.3");
}

// The form of the path is judged before its existence: "app" was never made, yet it gives
// InvalidInstalledIdentity, whereas the well-formed Missing.app gets as far as FileNotFound.
TEST_F(InstalledIdentity, BundlePathRules) {
    std::string bundle = makeBundle("Lyra.app", kFull);
    // Both extra bundles hold a valid document. A refusal of Lyra.App therefore comes from its
    // suffix, which is compared with regard to case.
    makeBundle(".app", kFull);
    makeBundle("Lyra.App", kFull);
    struct Row {
        std::string path;
        Error expected;
    };
    const Row rows[] = {
        {"Lyra.app", Error::InvalidInstalledIdentity},                  // relative
        {"/", Error::InvalidInstalledIdentity},
        {"///", Error::InvalidInstalledIdentity},
        {bundle + "/", Error::InvalidInstalledIdentity},                // trailing "/" is not resolved form
        {m_dir / "./Lyra.app", Error::InvalidInstalledIdentity},
        {m_dir / "x/../Lyra.app", Error::InvalidInstalledIdentity},
        {m_dir.path() + "//Lyra.app", Error::InvalidInstalledIdentity},
        {m_dir / "Lyra.App", Error::InvalidInstalledIdentity},
        {m_dir / "app", Error::InvalidInstalledIdentity},
        {m_dir / "Missing.app", Error::FileNotFound},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto result = read(row.path);
        // A row that unexpectedly succeeds ends the whole test here, because there would be no
        // error to compare on the next line.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }
    // ".app" alone is a bundle name.
    EXPECT_TRUE(read(m_dir / ".app"));
}

TEST_F(InstalledIdentity, WhatStandsAtTheBundleAndDocumentPaths) {
    std::string real = makeBundle("Real.app", kFull);
    // The link leads to a bundle that holds a valid document, so the refusal is for the link
    // itself.
    ASSERT_EQ(::symlink(real.c_str(), (m_dir / "Link.app").c_str()), 0);
    testing_support::writeFile(m_dir / "File.app", kFull);

    // Here the folders are real and only the last part of the path is a link, again to a valid
    // document. The expected SymLinkLoop shows that the link is not followed.
    std::string linked = m_dir / "Linked.app";
    testing_support::makeDirs(linked + "/Contents/Resources");
    ASSERT_EQ(::symlink((real + "/Contents/Resources/version.json").c_str(),
                        (linked + "/Contents/Resources/version.json").c_str()),
              0);
    // The bundle folder exists, so FileNotFound is about the document this time, unlike
    // Missing.app in BundlePathRules.
    std::string empty = m_dir / "Empty.app";
    testing_support::makeDirs(empty + "/Contents/Resources");
    // The last folder made is version.json itself, so the name exists but cannot be read as a
    // file.
    std::string folder = m_dir / "Folder.app";
    testing_support::makeDirs(folder + "/Contents/Resources/version.json");

    struct Row {
        std::string path;
        Error expected;
    };
    const Row rows[] = {
        {m_dir / "Link.app", Error::InvalidInstalledIdentity},
        {m_dir / "File.app", Error::InvalidInstalledIdentity},
        {linked, Error::SymLinkLoop},
        {empty, Error::FileNotFound},
        {folder, Error::IsDir},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        auto result = read(row.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }
}

TEST_F(InstalledIdentity, DocumentChecks) {
    struct Row {
        const char* name;
        std::string document;
        Error expected;
    };
    // A document that parses but holds unwanted values is InvalidInstalledIdentity, while errors
    // of parsing and size come back under their own names. The last row is one byte over the cap
    // and all spaces; StreamTooLong shows that the size decides before the syntax does.
    const Row rows[] = {
        {"empty version", R"({"identifier":"com.example.lyra","version":"","channel":"stable"})",
         Error::InvalidInstalledIdentity},
        {"other identifier", R"({"identifier":"com.example.other","version":"1","channel":"stable"})",
         Error::InvalidInstalledIdentity},
        {"other channel", R"({"identifier":"com.example.lyra","version":"1","channel":"dev"})",
         Error::InvalidInstalledIdentity},
        {"identifier in other case", R"({"identifier":"com.example.Lyra","version":"1","channel":"stable"})",
         Error::InvalidInstalledIdentity},
        {"repeated identifier",
         R"({"identifier":"com.example.lyra","identifier":"com.example.lyra","version":"1","channel":"stable"})",
         Error::DuplicateField},
        {"version as a number", R"({"identifier":"com.example.lyra","version":1,"channel":"stable"})",
         Error::UnexpectedToken},
        {"not JSON", "version 1.2.3", Error::SyntaxError},
        {"over the cap", std::string(kBundleIdentityMaxBytes + 1, ' '), Error::StreamTooLong},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A folder for each row keeps the document of an earlier row from being read in its place.
        TempDir dir;
        std::string bundle = dir / "Lyra.app";
        testing_support::makeDirs(bundle + "/Contents/Resources");
        testing_support::writeFile(bundle + "/Contents/Resources/version.json", row.document);
        auto result = read(bundle);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), row.expected);
    }
}

TEST_F(InstalledIdentity, DocumentOfExactlyTheCapIsRead) {
    std::string body = R"({"identifier":"com.example.lyra","version":"9","channel":"stable"})";
    // Newlines fill the file up to the cap. With the row in DocumentChecks that is one byte
    // longer, this fixes the limit as inclusive.
    std::string bundle = makeBundle("Lyra.app", body + std::string(kBundleIdentityMaxBytes - body.size(), '\n'));
    auto version = read(bundle);
    ASSERT_TRUE(version) << base::name(version.error());
    EXPECT_EQ(*version, "9");
}

}  // namespace
