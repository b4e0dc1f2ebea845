/*
 * Checks the uninstall manifest and its installer against real files in a temporary folder. The
 * fixture lays out a home folder with a channel root and a separate app bundle; tests compose a
 * manifest, put it on disk, load it back and compare the outcome, flattened to a string, with the
 * expected one. The rules on root names, app paths and locations are also tested directly through
 * tables. The later tests run the installer and inspect what it leaves in the root, two of them
 * through I/O contexts that make one rename fail or record transfer sizes. Several tests change
 * the same files step by step, so their statements and table rows depend on order.
 */
#include "extractor/main/uninstall_manifest.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_dir.h"

namespace {

using base::Error;
using namespace extractor;
using testing_support::TempDir;

// Serves both as the recorded identifier and as the folder name above the channel root. The
// location check compares the two, so the fixture's layout has to use this same constant.
const std::string kIdentifier = "com.example.lyra";

// Turns a result into "ok" or the name of its error, so that a table needs just one expected
// string and a mismatch prints the actual error.
std::string outcome(const base::Result<void>& result) {
    return result ? "ok" : std::string(base::name(result.error()));
}
// Drops the value of a success; tests that need the value keep the result itself. For a result
// without a value, overload resolution prefers the plain function above.
template <class T>
std::string outcome(const base::Result<T>& result) {
    return result ? "ok" : std::string(base::name(result.error()));
}

// SHA-256 as computed by Python's hashlib over the same NUL-separated parts.
std::string pythonToken(const TempDir& dir, const std::vector<std::string>& parts) {
    // The surrogateescape handler turns arguments that were not valid UTF-8 back into their
    // original bytes. A NUL follows each part, the last one included, and the empty end keeps a
    // newline out of the output, so the file can be compared with a token directly.
    std::string command = "python3 -c 'import hashlib,sys; "
                          "print(hashlib.sha256(b\"\".join(a.encode(\"utf-8\",\"surrogateescape\")+b\"\\0\" "
                          "for a in sys.argv[1:])).hexdigest(), end=\"\")'";
    // Single quotes protect spaces and non-ASCII bytes from the shell, but a part must not itself
    // contain a single quote.
    for (const std::string& part : parts)
        command += " '" + part + "'";
    // The slash operator binds tighter than plus, so the path is built before the quotes are
    // joined to it.
    command += " > '" + dir / "python-token" + "'";
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function that
    // returns void.
    EXPECT_EQ(testing_support::runShell(command), 0);
    return testing_support::readFile(dir / "python-token");
}

// Builds the identity file of a bundle. The arguments are pasted in without escaping, so they must
// not contain quotes or backslashes.
std::string versionJson(std::string_view identifier, std::string_view channel, std::string_view version = "2.4.0") {
    return R"({"identifier":")" + std::string(identifier) + R"(","name":"Lyra","channel":")" + std::string(channel) +
           R"(","version":")" + std::string(version) + R"(","hash":"abc"})";
}

// A home folder with an installation's channel root and an installed bundle outside it.
class UninstallManifest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, and with it a new temporary folder, so
    // changes made to these files do not carry over into the next test.
    void SetUp() override {
        home = dir / "home";
        // The order of these components matters: the location rule finds the home folder by going
        // up from the channel folder through the identifier, "Application Support" and "Library".
        root = home + "/Library/Application Support/" + kIdentifier + "/stable";
        app = dir / "Applications/Lyra.app";
        testing_support::makeDirs(root);
        testing_support::makeDirs(app + "/Contents/Resources");
        // Agrees with validManifest() in identifier and channel. The reader compares the recorded
        // bundle with the manifest, so a change on one side alone makes the load fail.
        testing_support::writeFile(app + "/Contents/Resources/version.json", versionJson(kIdentifier, "stable"));
        // The source mode 0700 differs on purpose from the 0755 expected of the installed copy, so
        // the end-to-end test can tell a mode that was set from one that was copied.
        testing_support::writeFile(app + "/Contents/Resources/uninstall", "#!/bin/sh\necho manager copy\n", 0700);
    }

    // Returns a new manifest that passes the reader's checks for this fixture's root; tests alter
    // their own copy.
    MacosUninstallManifest validManifest() const {
        MacosUninstallManifest m;
        m.schema_version = 1;
        m.install_nonce = "00112233445566778899aabbccddeeff";
        m.identifier = kIdentifier;
        m.name = "Lyra";
        m.channel = "stable";
        m.version = "2.4.0";
        m.app_bundle_path = app;
        // The token covers the nonce, identifier, channel and bundle path, so those four must be
        // set before this line. Whoever edits one of them later has to compute the token again.
        m.app_path_token = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
        m.data_path_versions = {1};
        m.install_root_name = "stable";
        return m;
    }

    std::string manifestPath() const { return root + "/" + std::string(kMacosUninstallManifestName); }

    // Takes raw text rather than a manifest, so tests can store content that the composer would
    // not produce.
    void writeManifestText(const std::string& text) const { testing_support::writeFile(manifestPath(), text); }

    // Reads the file and checks it against the fixture's root; only the outcome is kept.
    std::string load() const {
        return outcome(loadAndValidateMacosManifest(platform::IoContext::process(), manifestPath(), root));
    }

    // The last field has no value: the root folder "stable" already matches the channel, so the
    // installer needs no separate root name to accept it.
    MacosInstallIdentity identity() const { return {kIdentifier, "Lyra", "stable", "abc", std::nullopt}; }

    TempDir dir;
    std::string home, root, app;
};

// Without separators, both calls in the last check would hash the same text, "abcd/e.app"; with
// them the first part ends after "ab" in one and after "a" in the other.
TEST(AppPathToken, MatchesAnIndependentDigest) {
    TempDir dir;
    // The upper-case nonce shows that its letters are hashed as given, not folded to lower case.
    // The space and the two-byte character in the path test the raw bytes.
    const std::vector<std::string> parts = {"00112233445566778899AABBCCDDEEFF", "com.example.lyra", "canary",
                                            "/Applications/Lyra Canary \xc3\xa9.app"};
    std::string token = macosAppPathToken(parts[0], parts[1], parts[2], parts[3]);
    EXPECT_EQ(token, pythonToken(dir, parts));
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The separators keep parts from sliding into each other.
    EXPECT_NE(macosAppPathToken("ab", "c", "d", "/e.app"), macosAppPathToken("a", "bc", "d", "/e.app"));
}

TEST_F(UninstallManifest, WrittenFormByteForByte) {
    MacosUninstallManifest m = validManifest();
    // The quote and the tab must come out escaped, while the two UTF-8 bytes of the last character
    // are written unchanged.
    m.name = "Lyra \"Beta\"\t\xc3\xa9";
    m.app_bundle_path = "/Applications/Lyra.app";
    // A fixed filler keeps the expected text constant. The composer writes the token as it stands;
    // comparing it with the other fields is left to the reader.
    m.app_path_token = std::string(64, 'a');
    auto text = composeMacosUninstallManifest(m);
    ASSERT_TRUE(text);
    // Fixes key order, two-space indentation and the missing newline at the end.
    EXPECT_EQ(*text,
              "{\n"
              "  \"schema_version\": 1,\n"
              "  \"install_nonce\": \"00112233445566778899aabbccddeeff\",\n"
              "  \"identifier\": \"com.example.lyra\",\n"
              "  \"name\": \"Lyra \\\"Beta\\\"\\t\xc3\xa9\",\n"
              "  \"channel\": \"stable\",\n"
              "  \"version\": \"2.4.0\",\n"
              "  \"app_bundle_path\": \"/Applications/Lyra.app\",\n"
              "  \"app_path_token\": \"" + std::string(64, 'a') + "\",\n"
              "  \"data_path_versions\": [\n"
              "    1\n"
              "  ],\n"
              "  \"install_root_name\": \"stable\"\n"
              "}");
    // An absent root name keeps its key and is written as null. The reader accepts both this form
    // and a manifest without the key.
    m.install_root_name.reset();
    EXPECT_TRUE(composeMacosUninstallManifest(m)->ends_with("  \"install_root_name\": null\n}"));

    // Written in place, created with mode 0666 under the file-creation mask: never writable by
    // other users unless the mask allows it.
    auto rootFd = platform::IoContext::process().openDir(AT_FDCWD, root);
    ASSERT_TRUE(rootFd);
    struct stat st{};
    // The three masks lead to modes 0644, 0666 and 0600. The file is removed at the end of each
    // round because a creation mode has no effect on a file that already exists.
    for (mode_t mask : {022, 0, 077}) {
        // The mask belongs to the whole process, so the old value is put back before the checks
        // run.
        mode_t oldMask = ::umask(mask);
        ASSERT_TRUE(writeMacosUninstallManifest(platform::IoContext::process(), rootFd->get(), m));
        ::umask(oldMask);
        EXPECT_EQ(testing_support::readFile(manifestPath()), *composeMacosUninstallManifest(m));
        ASSERT_EQ(::stat(manifestPath().c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits that st_mode also carries.
        EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
        ::unlink(manifestPath().c_str());
    }
}

// Each row changes one thing in a valid manifest (the token is recomputed unless the row is about
// the token) and names the exact outcome.
TEST_F(UninstallManifest, ReaderChecksInOrder) {
    using Edit = std::function<void(MacosUninstallManifest&)>;
    using TextEdit = std::function<void(std::string&)>;
    // Makes an edit that swaps the first occurrence of one text for another. Both strings are
    // captured by value, since the returned function outlives this call's parameters.
    auto replace = [](std::string from, std::string to) -> TextEdit {
        return [from, to](std::string& text) {
            // If the text is not there, the row would silently test an unchanged manifest; the
            // assertion reports that, though it leaves only this inner function.
            auto at = text.find(from);
            ASSERT_NE(at, std::string::npos) << from;
            text.replace(at, from.size(), to);
        };
    };
    struct Row {
        const char* name;
        // Runs on the manifest's fields before the token is computed and the text composed.
        Edit edit;
        // Runs on the composed JSON, for shapes that the struct cannot express, such as repeated
        // keys or wrong value types.
        TextEdit textEdit;
        // True leaves the token from validManifest() or from the row's own edit in place, so that
        // the token check itself is what fails.
        bool keepToken;
        std::string expected;
    };
    // Whitespace after the object is accepted, as the row at the size cap shows, so the refusal of
    // this padding comes from its size alone.
    const std::string bigPad(65536, ' ');
    // The rows run from accepted forms through parse errors and field rules to location, path and
    // token. Repeats matter only for known keys: "more" appears twice and is skipped, while a
    // second "name" gives DuplicateField. An integer may also come as text, so "1.0" is read as
    // schema 1.
    const Row rows[] = {
        {"valid", {}, {}, false, "ok"},
        {"unknown keys skipped", {}, replace("{\n", R"({"extra": {"a": [1, null]}, "more": 5, "more": "x",)"),
         false, "ok"},
        {"integer as text", {}, replace("\"schema_version\": 1", "\"schema_version\": \"1.0\""), false, "ok"},
        {"no install_root_name", [](auto& m) { m.install_root_name.reset(); }, {}, false, "ok"},
        {"install_root_name missing entirely", {},
         replace(",\n  \"install_root_name\": \"stable\"", ""), false, "ok"},
        {"root named after channel wins over root name", [](auto& m) { m.install_root_name = "elsewhere"; }, {},
         false, "ok"},
        {"upper-case nonce with its own token",
         [](auto& m) { m.install_nonce = "00112233445566778899AABBCCDDEEFF"; }, {}, false, "ok"},
        {"at the size cap", {},
         [](std::string& t) { t.append(std::string(kMacosUninstallManifestMaxBytes - t.size(), '\n')); }, false,
         "ok"},

        {"over the size cap", {}, [&](std::string& t) { t += bigPad; }, false, "StreamTooLong"},
        {"not an object", {}, [](std::string& t) { t = "[" + t + "]"; }, false, "UnexpectedToken"},
        {"number for a string", {}, replace("\"name\": \"Lyra\"", "\"name\": 7"), false, "UnexpectedToken"},
        {"null for a required string", {}, replace("\"version\": \"2.4.0\"", "\"version\": null"), false,
         "UnexpectedToken"},
        {"repeated key", {}, replace("\"name\": \"Lyra\",", "\"name\": \"Lyra\", \"name\": \"Lyra\","), false,
         "DuplicateField"},
        {"missing key", {}, replace("\"version\": \"2.4.0\",", ""), false, "MissingField"},
        {"text after the object", {}, [](std::string& t) { t += " x"; }, false, "SyntaxError"},
        {"negative schema", {}, replace("\"schema_version\": 1", "\"schema_version\": -1"), false, "Overflow"},

        {"schema 2", [](auto& m) { m.schema_version = 2; }, {}, false, "InvalidUninstallManifest"},
        {"short nonce", [](auto& m) { m.install_nonce.pop_back(); }, {}, false, "InvalidUninstallManifest"},
        {"nonce not hex", [](auto& m) { m.install_nonce[5] = 'g'; }, {}, false, "InvalidUninstallManifest"},
        {"identifier unsafe", [](auto& m) { m.identifier = ".."; }, {}, false, "InvalidUninstallManifest"},
        {"channel unknown", [](auto& m) { m.channel = "beta"; }, {}, false, "InvalidUninstallManifest"},
        {"name empty", [](auto& m) { m.name = ""; }, {}, false, "InvalidUninstallManifest"},
        {"name with DEL", [](auto& m) { m.name = "Ly\x7f"; }, {}, false, "InvalidUninstallManifest"},
        {"empty install_root_name in a root named after the channel",
         [](auto& m) {
             // The folder "stable" matches the channel, and that is enough: neither an empty root
             // name nor a display name unlike the folder changes the result.
             m.install_root_name = "";
             m.name = "stable2";
         },
         {}, false, "ok"},
        {"version empty", [](auto& m) { m.version = ""; }, {}, false, "InvalidUninstallManifest"},
        {"two data versions", [](auto& m) { m.data_path_versions = {1, 1}; }, {}, false,
         "InvalidUninstallManifest"},
        {"data version 2", [](auto& m) { m.data_path_versions = {2}; }, {}, false, "InvalidUninstallManifest"},
        {"no data versions", [](auto& m) { m.data_path_versions = {}; }, {}, false, "InvalidUninstallManifest"},

        // Field rules pass; the folder above the root is not the recorded identifier's.
        {"identifier of another root", [](auto& m) { m.identifier = "com.example.other"; }, {}, false,
         "InvalidUninstallLocation"},

        {"app path trailing slash", [](auto& m) { m.app_bundle_path += "/"; }, {}, false,
         "InvalidUninstallManifest"},
        {"app path dot component",
         [this](auto& m) { m.app_bundle_path = dir / "Applications/./Lyra.app"; }, {}, false,
         "InvalidUninstallManifest"},
        {"app path only .app", [this](auto& m) { m.app_bundle_path = dir / ".app"; }, {}, false,
         "InvalidUninstallManifest"},
        {"app path is an ancestor of the root", [this](auto& m) { m.app_bundle_path = dir.path(); }, {}, false,
         "InvalidUninstallManifest"},

        {"token upper case", [](auto& m) {
             // The cast keeps toupper within its defined range where char is signed. Unlike the
             // nonce, which may be upper case, the token must match in case too.
             for (char& c : m.app_path_token)
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }, {}, true, "InvalidUninstallManifest"},
        {"token last digit changed", [](auto& m) { m.app_path_token.back() ^= 1; }, {}, true,
         "InvalidUninstallManifest"},
        {"token of another path", [this](auto& m) { m.app_bundle_path = dir / "Applications/Other.app"; }, {},
         true, "InvalidUninstallManifest"},
        {"token one byte short", [](auto& m) { m.app_path_token.pop_back(); }, {}, true,
         "InvalidUninstallManifest"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MacosUninstallManifest m = validManifest();
        // Most rows leave one or both edits empty, and calling an empty std::function throws,
        // hence the test before each call.
        if (row.edit)
            row.edit(m);
        // Without a fresh token, a row that changes the nonce, identifier, channel or path could
        // fail on the token and hide the rule it is meant to test.
        if (!row.keepToken)
            m.app_path_token = macosAppPathToken(m.install_nonce, m.identifier, m.channel, m.app_bundle_path);
        // Composing must succeed for the invalid rows as well, because the field rules are applied
        // when reading, not when writing.
        std::string text = *composeMacosUninstallManifest(m);
        if (row.textEdit)
            row.textEdit(text);
        writeManifestText(text);
        EXPECT_EQ(load(), row.expected);
    }
}

TEST_F(UninstallManifest, RecordedBundleMustNotContradictTheManifest) {
    // Writes the same valid manifest before each load, so the state of the bundle on disk is the
    // only thing that varies between checks.
    auto check = [&] {
        writeManifestText(*composeMacosUninstallManifest(validManifest()));
        return load();
    };
    EXPECT_EQ(check(), "ok");

    testing_support::writeFile(app + "/Contents/Resources/version.json", versionJson("com.example.other", "stable"));
    EXPECT_EQ(check(), "InvalidUninstallManifest");
    testing_support::writeFile(app + "/Contents/Resources/version.json", versionJson(kIdentifier, "dev"));
    EXPECT_EQ(check(), "InvalidUninstallManifest");

    // Unreadable or malformed identities say nothing against the manifest.
    testing_support::writeFile(app + "/Contents/Resources/version.json", "{not json");
    EXPECT_EQ(check(), "ok");
    // The identifier differs here too, but the object lacks the other fields, so it counts as
    // malformed and not as a contradiction.
    testing_support::writeFile(app + "/Contents/Resources/version.json", R"({"identifier":"x"})");
    EXPECT_EQ(check(), "ok");
    // Opening a named pipe for reading normally blocks until a writer appears, so a reader that
    // did not guard against this would hang the test here.
    testing_support::runShell("rm '" + app + "/Contents/Resources/version.json' && mkfifo '" + app +
                              "/Contents/Resources/version.json'");
    EXPECT_EQ(check(), "ok") << "a named pipe is not waited on";

    // Gone, or a link where the bundle was.
    testing_support::runShell("rm -rf '" + app + "'");
    // A bundle that no longer exists is accepted; the next two checks show that something else in
    // its place is not.
    EXPECT_EQ(check(), "ok");
    testing_support::makeDirs(dir / "Elsewhere.app");
    // The link leads to an existing folder, so the refusal is due to the link itself and not to a
    // missing target.
    ASSERT_EQ(::symlink((dir / "Elsewhere.app").c_str(), app.c_str()), 0);
    EXPECT_EQ(check(), "InvalidUninstallManifest");
    ::unlink(app.c_str());
    testing_support::writeFile(app, "a file");
    EXPECT_EQ(check(), "InvalidUninstallManifest");

    // A manifest path that is a link is not followed.
    ::unlink(app.c_str());
    ::rename(manifestPath().c_str(), (root + "/real.json").c_str());
    // The manifest behind the link is valid and the bundle is gone, a state accepted above, so
    // only the link can cause the error.
    ASSERT_EQ(::symlink((root + "/real.json").c_str(), manifestPath().c_str()), 0);
    EXPECT_EQ(load(), "SymLinkLoop");
}

TEST(RootNameRule, Rows) {
    struct Row {
        const char* root;
        const char* channel;
        const char* name;
        // Absent and empty are different: with no value the folder is compared with the name,
        // while an empty value is compared as it is and so refuses the folder "Lyra".
        std::optional<std::string_view> rootName;
        bool expected;
    };
    // A folder named after the channel passes whatever the root name says. Otherwise the root name
    // decides if there is one, and the name if not. A trailing slash is ignored, but ".." is
    // refused even when the name is the same, and so are roots without a last component.
    const Row rows[] = {
        {"/h/Library/Application Support/id/stable", "stable", "Lyra", "other", true},
        {"/h/Library/Application Support/id/stable/", "stable", "Lyra", std::nullopt, true},
        {"/h/Library/Application Support/id/Lyra", "stable", "Lyra", std::nullopt, true},
        {"/h/Library/Application Support/id/Lyra", "stable", "Lyra", "Lyra Beta", false},
        {"/h/Library/Application Support/id/Lyra Beta", "stable", "Lyra", "Lyra Beta", true},
        {"/h/Library/Application Support/id/Lyra", "stable", "Lyra", "", false},
        {"/h/Library/Application Support/id/..", "stable", "..", std::nullopt, false},
        {"/", "stable", "Lyra", std::nullopt, false},
        {"", "stable", "", std::nullopt, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.root) + " / " + row.name);
        EXPECT_EQ(macosRootMatchesInstallIdentity(row.root, row.channel, row.name, row.rootName), row.expected);
    }
}

TEST(AppPathRule, Rows) {
    const std::string root = "/h/Library/Application Support/id/stable";
    struct Row {
        std::string path;
        bool ok;
    };
    // The path must be absolute, already in normal form, and end in a lower-case ".app" with
    // something before it. It is not tidied up first: a doubled slash or a trailing one is enough
    // to refuse it.
    const Row rows[] = {
        {"/Applications/Lyra.app", true},
        {"/x.app", true},
        {"/Applications/.app", false},
        {"/Applications/Lyra.app/", false},
        {"/Applications/./Lyra.app", false},
        {"/Applications//Lyra.app", false},
        {"/Applications/../Lyra.app", false},
        {"Applications/Lyra.app", false},
        {"/", false},
        {"", false},
        {"/Applications/Lyra.App", false},
        {root + "/Lyra.app", true},  // inside the root is allowed; the root inside the app is not
        {"/h/Library/Application Support/id/stable.app", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(outcome(validateRecordedMacosAppPath(row.path, root)), row.ok ? "ok" : "InvalidUninstallManifest");
    }
    // The bundle may not contain the root or be equal to it. The comparison goes by whole
    // components, so "/h/Lyra.app" does not contain "/h/Lyra.apps/x" although the characters are a
    // prefix.
    EXPECT_EQ(outcome(validateRecordedMacosAppPath("/h/Lyra.app", "/h/Lyra.app/Library/Application Support/id/s")),
              "InvalidUninstallManifest");
    EXPECT_EQ(outcome(validateRecordedMacosAppPath("/h/Lyra.app", "/h/Lyra.app")), "InvalidUninstallManifest");
    EXPECT_EQ(outcome(validateRecordedMacosAppPath("/h/Lyra.app", "/h/Lyra.apps/x")), "ok");
}

TEST_F(UninstallManifest, LocationRule) {
    auto& io = platform::IoContext::process();
    // Goes up four levels from the root to reach the home folder, then builds the caches and logs
    // folders from it with the same identifier and channel.
    auto paths = macosManagedPathsFromInstallRoot(io, root, kIdentifier, "stable");
    ASSERT_TRUE(paths);
    EXPECT_EQ(paths->home, home);
    EXPECT_EQ(paths->root, root);
    EXPECT_EQ(paths->caches, home + "/Library/Caches/" + kIdentifier + "/stable");
    EXPECT_EQ(paths->logs, home + "/Library/Logs/" + kIdentifier + "/stable");

    // Lexical forms are normalised first.
    auto messy = macosManagedPathsFromInstallRoot(io, home + "//Library/./Application Support/" + kIdentifier +
                                                          "/x/../stable/", kIdentifier, "stable");
    ASSERT_TRUE(messy);
    // The folder "x" is never created, so "x/.." has to be folded as text; looking the path up on
    // disk as written would fail.
    EXPECT_EQ(messy->root, root);

    struct Row {
        const char* name;
        std::string rootPath;
        std::string identifier;
        std::string channel;
        std::string expected;
    };
    // Begins and ends with a slash, so it joins directly onto a home path. Used without one, it
    // gives the row in which the home folder would be "/".
    const std::string support = "/Library/Application Support/";
    testing_support::makeDirs(dir / "home2/Library/Application Support/" + kIdentifier + "/stable");
    testing_support::writeFile(dir / "home2/Library/Application Support/" + kIdentifier + "/file", "");
    testing_support::makeDirs(dir / "real/Library/Application Support/" + kIdentifier + "/stable");
    testing_support::makeDirs(dir / "home3");
    // Here "Library" is a link to a complete and valid tree, so the shape of the path is right and
    // only the link stands against it.
    ASSERT_EQ(::symlink((dir / "real/Library").c_str(), (dir / "home3/Library").c_str()), 0);
    // The early rows fail on the text of the path, the later ones on what is on disk. A missing
    // root keeps its own error, FileNotFound. The last row reaches the same folders as the one
    // before it but without the link, which shows that the link alone made the difference.
    const Row rows[] = {
        {"relative", "home" + support + kIdentifier + "/stable", kIdentifier, "stable", "InvalidUninstallLocation"},
        {"empty", "", kIdentifier, "stable", "InvalidUninstallLocation"},
        {"identifier unsafe", root, "a/b", "stable", "InvalidUninstallLocation"},
        {"channel unsafe", root, kIdentifier, "", "InvalidUninstallLocation"},
        {"other identifier", root, "com.example.other", "stable", "InvalidUninstallLocation"},
        {"home would be /", support + kIdentifier + "/stable", kIdentifier, "stable", "InvalidUninstallLocation"},
        {"not Application Support", home + "/Library/Support/" + kIdentifier + "/stable", kIdentifier, "stable",
         "InvalidUninstallLocation"},
        {"root is the identifier folder", home + support + kIdentifier, kIdentifier, "stable",
         "InvalidUninstallLocation"},
        {"missing root", home + support + kIdentifier + "/canary", kIdentifier, "canary", "FileNotFound"},
        {"root is a file", dir / "home2" + support + kIdentifier + "/file", kIdentifier, "stable",
         "InvalidUninstallLocation"},
        {"Library is a link", dir / "home3" + support + kIdentifier + "/stable", kIdentifier, "stable",
         "InvalidUninstallLocation"},
        {"through the link's target", dir / "real" + support + kIdentifier + "/stable", kIdentifier, "stable",
         "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(macosManagedPathsFromInstallRoot(io, row.rootPath, row.identifier, row.channel)),
                  row.expected);
    }
}

// Standard error of one call, through a file.
template <class F>
std::string capturingStderr(const TempDir& dir, F&& body) {
    // Truncating the file makes each capture start empty. It lies outside the channel root, so it
    // does not disturb the tests that list or count the root's entries.
    int file = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Keeps a second descriptor for the real standard error, because the redirection closes the
    // original one. Swapping the descriptor itself catches output from any layer that writes to
    // it.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    return testing_support::readFile(dir / "stderr");
}

TEST_F(UninstallManifest, InstallAtTheDefaultRootEndToEnd) {
    auto& io = platform::IoContext::process();
    platform::EnvironmentMap environment;
    // The installer finds the home folder through this map, so the test does not touch the HOME of
    // the real process.
    environment.set("HOME", home);
    // Removes the root that SetUp made, so the installer has to create the whole chain of folders.
    // The bundle lies outside the home folder and stays.
    testing_support::runShell("rm -rf '" + home + "/Library'");

    // A fixed mask makes the modes checked below predictable: 0755 for the manager, and 0666 less
    // 022, which is 0644, for the manifest.
    mode_t oldMask = ::umask(022);
    base::Result<void> installed;
    std::string err = capturingStderr(dir, [&] { installed = installMacosUninstallManager(io, environment, app, app, identity()); });
    ::umask(oldMask);
    ASSERT_TRUE(installed) << base::name(installed.error());
    EXPECT_EQ(err, "Installed macOS uninstaller: " + root + "/uninstall\n");

    // The manager: a byte copy with mode 0755 (under the usual mask).
    EXPECT_EQ(testing_support::readFile(root + "/uninstall"),
              testing_support::readFile(app + "/Contents/Resources/uninstall"));
    struct stat st{};
    ASSERT_EQ(::stat((root + "/uninstall").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(manifestPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The manifest: read back, its token recomputed independently, and exactly the written form.
    auto manifest = loadAndValidateMacosManifest(io, manifestPath(), root);
    ASSERT_TRUE(manifest) << base::name(manifest.error());
    EXPECT_EQ(manifest->install_nonce.size(), 32u);
    // The installer writes the nonce in lower case, although the reader would accept upper-case
    // digits too.
    EXPECT_EQ(manifest->install_nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(manifest->version, "2.4.0");
    EXPECT_EQ(manifest->app_bundle_path, app);
    // The identity passed in had no root name, so the recorded value comes from the root folder
    // itself.
    EXPECT_EQ(manifest->install_root_name, "stable");
    EXPECT_EQ(manifest->app_path_token, pythonToken(dir, {manifest->install_nonce, kIdentifier, "stable", app}));
    // Composing the loaded manifest again must give the bytes on disk, so nothing is lost or
    // changed between writing and reading.
    EXPECT_EQ(testing_support::readFile(manifestPath()), *composeMacosUninstallManifest(*manifest));

    // A second install: a new nonce and token, nothing else left behind.
    ASSERT_TRUE(installMacosUninstallManager(io, environment, app, app, identity()));
    auto second = loadAndValidateMacosManifest(io, manifestPath(), root);
    ASSERT_TRUE(second);
    EXPECT_NE(second->install_nonce, manifest->install_nonce);
    EXPECT_NE(second->app_path_token, manifest->app_path_token);
    // The -A option lists hidden names too, so a temporary file starting with a dot would also
    // make the comparison fail.
    EXPECT_EQ(testing_support::runShell("test \"$(ls -A '" + root + "')\" = \"$(printf '.ferrowick-uninstall.json\\nuninstall')\""), 0);

    platform::EnvironmentMap noHome;
    EXPECT_EQ(outcome(installMacosUninstallManager(io, noHome, app, app, identity())), "EnvironmentVariableNotFound");
}

TEST_F(UninstallManifest, InstallAtRootRecordsRealPathsAndRootName) {
    auto& io = platform::IoContext::process();
    // A root named after the application, reached through a bundle path with a link in it.
    std::string named = home + "/Library/Application Support/" + kIdentifier + "/Lyra Beta";
    testing_support::makeDirs(named);
    ASSERT_EQ(::symlink((dir / "Applications").c_str(), (dir / "apps").c_str()), 0);
    MacosInstallIdentity id = identity();
    // The folder "Lyra Beta" is neither the channel "stable" nor the name "Lyra", so it is
    // accepted only because of this root name.
    id.install_root_name = "Lyra Beta";
    // The root is passed with a trailing slash, yet the message must show a single slash before
    // "uninstall".
    ASSERT_TRUE(capturingStderr(dir, [&] {
                    EXPECT_EQ(outcome(installMacosUninstallManagerAtRoot(io, named + "/", dir / "apps/Lyra.app",
                                                                         dir / "apps/Lyra.app", id)),
                              "ok");
                }).ends_with("Lyra Beta/uninstall\n"));
    auto manifest = loadAndValidateMacosManifest(io, named + "/" + std::string(kMacosUninstallManifestName), named);
    ASSERT_TRUE(manifest) << base::name(manifest.error());
    // The bundle was passed in through the "apps" link, but the manifest must record the path with
    // that link resolved.
    EXPECT_EQ(manifest->app_bundle_path, app);
    EXPECT_EQ(manifest->install_root_name, "Lyra Beta");
}

TEST_F(UninstallManifest, InstallFailures) {
    auto& io = platform::IoContext::process();
    struct Row {
        const char* name;
        std::function<void(MacosInstallIdentity&)> identityEdit;
        // Changes files before the installer runs. Only the identity file is restored after each
        // row; other changes stay for the rows that follow.
        std::function<void()> prepare;
        std::string expected;
    };
    const std::string manager = app + "/Contents/Resources/uninstall";
    // The last three rows build on each other: the first replaces the manager with a folder, the
    // next removes that folder, and the third puts a link at the free name. Moving one of them
    // breaks the others. "dev" gets past the identity check that stops "nightly" and fails on the
    // folder name instead.
    const Row rows[] = {
        {"identifier unsafe", [](auto& i) { i.identifier = "a/b"; }, {}, "InvalidInstallIdentity"},
        {"channel unknown", [](auto& i) { i.channel = "nightly"; }, {}, "InvalidInstallIdentity"},
        {"name with control byte", [](auto& i) { i.name = "Ly\nra"; }, {}, "InvalidInstallIdentity"},
        {"root named otherwise", [](auto& i) { i.channel = "dev"; }, {}, "InvalidInstallLocation"},
        {"installed identity of another channel", {},
         [&] { testing_support::writeFile(app + "/Contents/Resources/version.json", versionJson(kIdentifier, "dev")); },
         "InvalidInstalledIdentity"},
        {"manager is a folder", {},
         [&] {
             ::unlink(manager.c_str());
             testing_support::makeDirs(manager);
         },
         "InvalidUninstallManager"},
        {"manager missing", {}, [&] { ::rmdir(manager.c_str()); }, "FileNotFound"},
        {"manager is a link", {},
         [&] { ASSERT_EQ(::symlink("/bin/sh", manager.c_str()), 0); }, "SymLinkLoop"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MacosInstallIdentity id = identity();
        if (row.identityEdit)
            row.identityEdit(id);
        if (row.prepare)
            row.prepare();
        std::string err = capturingStderr(dir, [&] {
            EXPECT_EQ(outcome(installMacosUninstallManagerAtRoot(io, root, app, app, id)), row.expected);
        });
        // The success message must not appear when the installation failed.
        EXPECT_EQ(err, "");
        testing_support::writeFile(app + "/Contents/Resources/version.json", versionJson(kIdentifier, "stable"));
    }
    // Checked once after the loop: had any row left a manifest or a manager in the root, it would
    // still be there.
    EXPECT_FALSE(testing_support::exists(manifestPath()));
    EXPECT_FALSE(testing_support::exists(root + "/uninstall"));
}

// The manifest's rename fails: the new manager stays, the old manifest stays untouched, and no
// temporary file is left.
class FailingManifestRename : public platform::IoContext {
public:
    base::Result<void> rename(int oldDir, std::string_view oldPath, int newDir, std::string_view newPath) override {
        // Matches the bare file name, so it relies on the installer renaming relative to an open
        // folder. The manager's rename has another target and goes through to the real call.
        if (newPath == kMacosUninstallManifestName)
            return base::fail(Error::NoSpaceLeft);
        return IoContext::rename(oldDir, oldPath, newDir, newPath);
    }
};

TEST_F(UninstallManifest, FailedManifestWriteKeepsThePreviousOne) {
    // Any recognisable text will do, since the test only checks that it survives unchanged.
    writeManifestText("previous");
    FailingManifestRename io;
    std::string err = capturingStderr(dir, [&] {
        EXPECT_EQ(outcome(installMacosUninstallManagerAtRoot(io, root, app, app, identity())), "NoSpaceLeft");
    });
    // The manager is already in place at this point, but the message is held back until the
    // manifest has been written too.
    EXPECT_EQ(err, "");
    EXPECT_EQ(testing_support::readFile(manifestPath()), "previous");
    EXPECT_TRUE(testing_support::exists(root + "/uninstall"));
    // The two entries are the new manager and the old manifest; a leftover temporary file would be
    // a third. The unquoted substitution lets the shell drop any spaces that wc puts before the
    // number.
    EXPECT_EQ(testing_support::runShell("test $(ls -A '" + root + "' | wc -l) -eq 2"), 0);
}

// Records the sizes of reads from and writes to files below the channel root.
class RecordingIo : public platform::IoContext {
public:
    base::Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
        // Records the size of the buffer offered, not the number of bytes that arrive, so short
        // reads do not affect the limit checked later.
        reads.push_back(buffer.size());
        return IoContext::read(fd, buffer);
    }
    base::Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes) override {
        writes.push_back(bytes.size());
        return IoContext::writeAll(fd, bytes);
    }
    std::vector<std::size_t> reads, writes;
};

TEST_F(UninstallManifest, CopiesAndWritesInPagesOf4096Bytes) {
    // 10000 bytes take two full pages of 4096 and a rest of 1808, so the copy has to handle a last
    // partial page.
    testing_support::writeFile(app + "/Contents/Resources/uninstall", std::string(10000, 'm'), 0700);
    RecordingIo io;
    MacosInstallIdentity id = identity();
    // Pushes the manifest past one page but not past two, giving exactly two writes. The long name
    // does not affect the root check, because the folder matches the channel.
    id.name = std::string(5000, 'n');
    capturingStderr(dir, [&] { EXPECT_EQ(outcome(installMacosUninstallManagerAtRoot(io, root, app, app, id)), "ok"); });
    EXPECT_EQ(testing_support::readFile(root + "/uninstall"), std::string(10000, 'm'));
    for (std::size_t size : io.reads)
        EXPECT_LE(size, 4096u);
    // The manager's 10000 bytes, then the manifest of a little more than 5000.
    ASSERT_EQ(io.writes.size(), 5u);
    EXPECT_EQ(io.writes[0], 4096u);
    EXPECT_EQ(io.writes[1], 4096u);
    EXPECT_EQ(io.writes[2], 10000u - 2 * 4096u);
    EXPECT_EQ(io.writes[3], 4096u);
    // The last write is checked through the sum, because the manifest contains the temporary
    // folder's path and its length can vary between runs.
    EXPECT_EQ(io.writes[3] + io.writes[4], testing_support::readFile(manifestPath()).size());
}

}  // namespace
