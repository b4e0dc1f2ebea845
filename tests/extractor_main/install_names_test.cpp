/*
 * Checks the rules for names used in install paths and the making of the folder chain
 * home/Library/Application Support/identifier/channel. The name tests are plain tables; the folder
 * tests share a fixture that gives each one a fresh temporary folder with no home in it. They
 * cover creating and reopening the chain, refusing bad names, and refusing files or links that
 * stand in its way. Which error comes back matters: bad names and obstacles below home give
 * InvalidUninstallLocation, while a home that is itself a link gives SymLinkLoop.
 */
#include "extractor/main/install_names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using base::Error;
using testing_support::TempDir;

platform::IoContext& io() { return platform::IoContext::process(); }

TEST(InstallNames, SafeComponent) {
    struct Row {
        std::string_view text;
        bool safe;
    };
    // Dots are refused only as the exact names "." and "..", so "..." and ".hidden" pass. Bytes
    // above 0x7f pass too, as in the UTF-8 row. The row with a NUL byte needs its explicit length
    // 3; without it the view would end at "a", which is a good name.
    const Row rows[] = {
        {"", false},           {".", false},         {"..", false},         {"...", true},
        {"My App", true},      {"Caf\xc3\xa9", true}, {".hidden", true},    {"a\tb", false},
        {"a/b", false},        {"a\\b", false},      {"a\x7f", false},      {std::string_view("a\0b", 3), false},
        {"\x1f", false},       {"com.example.app", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.text));
        EXPECT_EQ(extractor::isSafeMacosComponent(row.text), row.safe);
    }
}

TEST(InstallNames, BuildChannel) {
    for (std::string_view channel : {"stable", "canary", "dev"})
        EXPECT_TRUE(extractor::isBuildChannel(channel)) << channel;
    // The match is exact: "dev " and "stable\n" would pass a test that looked only at the
    // beginning.
    for (std::string_view other : {"Stable", "beta", "", "dev ", "stable\n"})
        EXPECT_FALSE(extractor::isBuildChannel(other)) << other;
}

// home() and support() only build paths. Each test decides what exists there before the call.
class InstallFolders : public testing::Test {
protected:
    TempDir m_dir;
    std::string home() const { return m_dir / "home"; }
    std::string support() const { return home() + "/Library/Application Support"; }
};

TEST_F(InstallFolders, RequirePlainDirectory) {
    testing_support::makeDirs(m_dir / "folder");
    testing_support::writeFile(m_dir / "file", "x");
    // The relative target is resolved from the link's own folder, so the link leads to a real
    // directory. Its refusal below is thus due to its being a link, not to a missing target.
    ASSERT_EQ(::symlink("folder", (m_dir / "link").c_str()), 0);

    EXPECT_TRUE(extractor::requirePlainDirectory(io(), m_dir / "folder"));
    EXPECT_EQ(extractor::requirePlainDirectory(io(), m_dir / "link").error(), Error::InvalidUninstallLocation);
    EXPECT_EQ(extractor::requirePlainDirectory(io(), m_dir / "file").error(), Error::InvalidUninstallLocation);
    // A missing folder keeps its own error, so a caller can tell it from something of the wrong
    // kind.
    EXPECT_EQ(extractor::requirePlainDirectory(io(), m_dir / "missing").error(), Error::FileNotFound);
}

TEST_F(InstallFolders, CreatesTheChannelRootAndReopensIt) {
    auto first = extractor::ensureMacosInstallRoot(io(), home(), "com.example.lyra", "stable");
    ASSERT_TRUE(first) << base::name(first.error());
    auto second = extractor::ensureMacosInstallRoot(io(), home(), "com.example.lyra", "stable");
    ASSERT_TRUE(second) << base::name(second.error());

    struct stat a {}, b {}, expected {};
    ASSERT_EQ(::fstat(first->get(), &a), 0);
    ASSERT_EQ(::fstat(second->get(), &b), 0);
    ASSERT_EQ(::stat((support() + "/com.example.lyra/stable").c_str(), &expected), 0);
    // Equal inode numbers show that both descriptors refer to the channel root itself, not to a
    // parent, and that the second call opened the same folder again.
    EXPECT_EQ(a.st_ino, expected.st_ino);
    EXPECT_EQ(b.st_ino, expected.st_ino);
}

TEST_F(InstallFolders, RefusesBadNamesBeforeCreatingAnything) {
    struct Row {
        std::string home;
        std::string identifier;
        std::string channel;
    };
    // The first two rows have a bad home, the next two a bad identifier and the last two a bad
    // channel.
    const Row rows[] = {
        {"", "id", "stable"},
        {"relative/home", "id", "stable"},
        {home(), "..", "stable"},
        {home(), "a/b", "stable"},
        {home(), "id", ""},
        {home(), "id", "dev\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.home + " | " + row.identifier + " | " + row.channel);
        auto result = extractor::ensureMacosInstallRoot(io(), row.home, row.identifier, row.channel);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::InvalidUninstallLocation);
        // In the last four rows home itself is usable, so its absence shows that identifier and
        // channel are checked before the first folder is made.
        EXPECT_FALSE(testing_support::exists(home()));
    }
}

// Something other than a plain folder stands at one step of the chain.
TEST_F(InstallFolders, FilesAndLinksInTheWay) {
    struct Row {
        const char* name;
        std::string path;  // below home
        bool link;         // a link to a real folder, else a file
    };
    const Row rows[] = {
        {"Library is a file", "Library", false},
        {"Application Support is a link", "Library/Application Support", true},
        {"identifier folder is a file", "Library/Application Support/id", false},
        {"channel root is a link", "Library/Application Support/id/dev", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row keeps one row's obstacle out of the next row's chain.
        TempDir dir;
        std::string homePath = dir / "home";
        std::string target = homePath + "/" + row.path;
        // Only the parents of the obstacle are made. For "Library/Application Support" that is
        // home/Library, so the call meets the obstacle as the next step.
        testing_support::makeDirs(target.substr(0, target.rfind('/')));
        if (row.link) {
            testing_support::makeDirs(dir / "elsewhere");
            ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), target.c_str()), 0);
        } else {
            testing_support::writeFile(target, "x");
        }
        auto result = extractor::ensureMacosInstallRoot(io(), homePath, "id", "dev");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), Error::InvalidUninstallLocation);
        // If the Application Support link were followed, the identifier folder would appear in its
        // target.
        EXPECT_FALSE(testing_support::exists(dir / "elsewhere/id"));
    }
}

// However it is written, a home that is a link is refused and nothing is made through it.
TEST_F(InstallFolders, HomeThatIsALinkKeepsTheOpenError) {
    testing_support::makeDirs(m_dir / "real-home");
    ASSERT_EQ(::symlink((m_dir / "real-home").c_str(), home().c_str()), 0);
    // A trailing slash or "/." makes ordinary path lookup follow the link to its folder, so these
    // spellings could slip past a check made on the last component alone.
    for (const std::string& spelling : {home(), home() + "/", home() + "//", home() + "/."}) {
        SCOPED_TRACE(spelling);
        auto result = extractor::ensureMacosInstallRoot(io(), spelling, "id", "dev");
        ASSERT_FALSE(result);
        // Not mapped to InvalidUninstallLocation.
        EXPECT_EQ(result.error(), Error::SymLinkLoop);
        EXPECT_FALSE(testing_support::exists(m_dir / "real-home/Library"));
    }
}

TEST_F(InstallFolders, MissingHomeIsCreated) {
    // Nothing exists below the temporary folder yet, so the call has to make home and the four
    // folders below it. The trailing slash must not get in the way.
    auto result = extractor::ensureMacosInstallRoot(io(), home() + "/", "id", "canary");
    ASSERT_TRUE(result) << base::name(result.error());
    EXPECT_TRUE(testing_support::exists(support() + "/id/canary"));
}

}  // namespace
