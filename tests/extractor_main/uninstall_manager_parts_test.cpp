// The uninstall manager's pieces inside one process: its grammar against the command it yields,
// the walk to an identifier folder, and the bootstrap command's reading of version.json.
#include "extractor/main/uninstall_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace {

using base::Error;
using extractor::MacosManagerCommand;
using testing_support::makeDirs;
using testing_support::TempDir;
using testing_support::writeFile;

platform::IoContext& io() { return platform::IoContext::process(); }

TEST(ManagerCommand, WhatEachAcceptedLineMeans) {
    using Kind = MacosManagerCommand::Kind;
    struct Row {
        std::vector<std::string> arguments;
        Kind kind;
        bool quiet;
        bool deleteData;
    };
    const Row rows[] = {
        {{}, Kind::Uninstall, false, false},
        {{"--uninstall"}, Kind::Uninstall, false, false},
        {{"--uninstall", "--quiet"}, Kind::Uninstall, true, false},
        {{"--uninstall", "--quiet", "--delete-data"}, Kind::Uninstall, true, true},
        {{"--quiet"}, Kind::Uninstall, true, false},
        {{"--quiet", "--delete-data"}, Kind::Uninstall, true, true},
        {{"--refresh-metadata", "--quiet"}, Kind::RefreshMetadata, false, false},
    };
    for (const Row& row : rows) {
        auto command = extractor::parseMacosManagerCommand(row.arguments);
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(command->kind, row.kind);
        EXPECT_EQ(command->quiet, row.quiet);
        EXPECT_EQ(command->deleteData, row.deleteData);
    }
    std::vector<std::string> bootstrap{"--bootstrap-install", "relative/ok here", "--quiet"};
    auto command = extractor::parseMacosManagerCommand(bootstrap);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->kind, Kind::BootstrapInstall);
    // The root is checked by the command, not the grammar.
    EXPECT_EQ(command->rootPath, "relative/ok here");
}

class ScopedIdentifierDir : public testing::Test {
protected:
    TempDir dir;
    std::string home = dir / "home";
    std::string id = home + "/Library/Caches/com.example.lyra";

    base::Result<platform::UniqueFd> open() {
        return extractor::openMacosScopedIdentifierDir(io(), home, "Caches", "com.example.lyra");
    }
};

TEST_F(ScopedIdentifierDir, OpensTheFolderOrFindsNone) {
    // Missing at each level: none, not an error.
    for (std::string level : {std::string(), std::string("/Library"), std::string("/Library/Caches")}) {
        SCOPED_TRACE("present up to home" + level);
        if (!level.empty())
            makeDirs(home + level);
        auto opened = open();
        ASSERT_TRUE(opened.has_value());
        EXPECT_FALSE(opened->valid());
    }
    makeDirs(id);
    writeFile(id + "/marker", "x");
    auto opened = open();
    ASSERT_TRUE(opened.has_value());
    ASSERT_TRUE(opened->valid());
    EXPECT_EQ(::faccessat(opened->get(), "marker", F_OK, 0), 0);
}

TEST_F(ScopedIdentifierDir, RefusesLinksAndFilesOnTheWay) {
    makeDirs(dir / "real/Caches/com.example.lyra");
    struct Row {
        const char* name;
        std::string path;  // replaced by a link to a real folder, or by a file
        bool link;
    };
    const Row rows[] = {
        {"Library a link", "/Library", true},
        {"area a link", "/Library/Caches", true},
        {"identifier a link", "/Library/Caches/com.example.lyra", true},
        {"identifier a file", "/Library/Caches/com.example.lyra", false},
        {"home a link", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing_support::runShell("rm -rf '" + home + "'");
        makeDirs(id);
        std::string path = home + row.path;
        testing_support::runShell("rm -rf '" + path + "'");
        if (row.link)
            ASSERT_EQ(::symlink((dir / "real").c_str(), path.c_str()), 0);
        else
            writeFile(path, "x");
        auto opened = open();
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), Error::InvalidUninstallLocation);
    }
}

TEST(BootstrapMetadata, ReadsTheDocument) {
    TempDir dir;
    const std::string path = dir / "version.json";
    writeFile(path, R"({"identifier":"com.example.lyra","name":"Lyra","channel":"dev","version":"1",)"
                    R"("displayName":"Lyra Lyrics","hash":"abc123","extra":{"x":[1,null]}})");
    auto metadata = extractor::readBootstrapMetadata(io(), path);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->identifier, "com.example.lyra");
    EXPECT_EQ(metadata->name, "Lyra Lyrics");
    EXPECT_EQ(metadata->channel, "dev");
    EXPECT_EQ(metadata->hash, "abc123");

    writeFile(path, R"({"identifier":"i","name":"Lyra","channel":"stable","version":"1","displayName":null,"hash":null})");
    metadata = extractor::readBootstrapMetadata(io(), path);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->name, "Lyra");
    EXPECT_EQ(metadata->hash, std::nullopt);
}

TEST(BootstrapMetadata, Refusals) {
    TempDir dir;
    const std::string path = dir / "version.json";
    auto doc = [](std::string members) {
        return R"({"identifier":"com.example.lyra","channel":"stable","version":"1")" + members + "}";
    };
    struct Row {
        const char* name;
        std::string text;
        Error error;
    };
    const Row rows[] = {
        {"empty display name", doc(R"(,"name":"Lyra","displayName":"")"), Error::InvalidInstalledIdentity},
        {"control byte in name", doc(R"(,"name":"Ly\tra")"), Error::InvalidInstalledIdentity},
        {"DEL in display name", doc(",\"name\":\"Lyra\",\"displayName\":\"a\x7f\""), Error::InvalidInstalledIdentity},
        {"hash not a component", doc(R"(,"name":"Lyra","hash":"a/b")"), Error::InvalidInstalledIdentity},
        {"hash empty", doc(R"(,"name":"Lyra","hash":"")"), Error::InvalidInstalledIdentity},
        {"empty version",
         R"({"identifier":"i","channel":"stable","version":"","name":"Lyra"})", Error::InvalidInstalledIdentity},
        {"identifier ..", R"({"identifier":"..","channel":"stable","version":"1","name":"Lyra"})",
         Error::InvalidInstalledIdentity},
        {"unknown channel", R"({"identifier":"i","channel":"Stable","version":"1","name":"Lyra"})",
         Error::InvalidInstalledIdentity},
        {"name missing", doc(""), Error::MissingField},
        {"name twice", doc(R"(,"name":"Lyra","name":"Lyra")"), Error::DuplicateField},
        {"number for a string", doc(R"(,"name":7)"), Error::UnexpectedToken},
        {"null name", doc(R"(,"name":null,"displayName":"Lyra")"), Error::UnexpectedToken},
        {"too long", doc(R"(,"name":"Lyra","pad":")" + std::string(1'048'576, 'x') + "\""), Error::StreamTooLong},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(path, row.text);
        auto metadata = extractor::readBootstrapMetadata(io(), path);
        ASSERT_FALSE(metadata.has_value());
        EXPECT_EQ(metadata.error(), row.error);
    }

    // The name is not looked at when a display name is given.
    writeFile(path, doc(R"(,"name":"","displayName":"Lyra")"));
    EXPECT_TRUE(extractor::readBootstrapMetadata(io(), path).has_value());

    // A link in the last component is not followed.
    ASSERT_EQ(::symlink("version.json", (dir / "link.json").c_str()), 0);
    auto linked = extractor::readBootstrapMetadata(io(), dir / "link.json");
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error(), Error::SymLinkLoop);
}

}  // namespace
