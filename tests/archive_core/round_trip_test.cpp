// Archives from independent writers (GNU tar in its ustar, gnu, pax and posix formats, Python's
// tarfile in its three formats), made at test time: index, extract, rebuild from the extracted
// tree byte for byte, verify the tree, then change the tree and expect the named error.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <memory>

#include "base/sha256.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "index_helpers.h"
#include "platform/byte_writer.h"

namespace {

using base::Error;
using testing_support::runShell;

// The source tree: long names and long link names, hard links, relative symbolic links into
// folders and in chains, empty files and folders, a file of exactly 512 bytes, one larger than
// the indexer's 64 KiB chunk, non-ASCII names and assorted modes.
const char* kMakeTree = R"(set -e
mkdir -p app/dir/sub app/emptydir
L1=long-component-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa
L2=long-component-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb
mkdir -p app/$L1/$L2
printf 'hello\n' > app/a.txt
: > app/empty
head -c 512 /dev/urandom > app/block512
head -c 70001 /dev/urandom > app/dir/big.bin
printf 'deep' > app/dir/sub/deep.txt
printf 'far' > app/$L1/$L2/file-with-a-rather-long-name-too.txt
printf 'caf\xc3\xa9' > 'app/caf'$'\xc3\xa9''.txt'
chmod 755 app/dir/big.bin
chmod 600 app/empty
chmod 750 app/dir/sub
ln app/a.txt app/hard
ln -s a.txt app/rel
ln -s dir/sub app/intodir
ln -s rel app/chain
ln -s ../../a.txt app/dir/sub/up
ln -s $L1/$L2/file-with-a-rather-long-name-too.txt app/longlink
)";

enum class Order { Recursive, FoldersLast };

struct Writer {
    const char* name;
    const char* tool;    // "gnu" or "python"
    const char* format;  // GNU tar --format, or tarfile's format constant
    Order order;
    bool longLinks;      // the format can store link names over 100 bytes
};

const Writer kWriters[] = {
    {"gnu_ustar", "gnu", "ustar", Order::Recursive, false},
    {"gnu_gnu", "gnu", "gnu", Order::FoldersLast, true},
    {"gnu_pax", "gnu", "pax", Order::Recursive, true},
    {"gnu_posix_folders_last", "gnu", "posix", Order::FoldersLast, true},
    {"python_ustar", "python", "USTAR_FORMAT", Order::FoldersLast, false},
    {"python_gnu", "python", "GNU_FORMAT", Order::Recursive, true},
    {"python_pax", "python", "PAX_FORMAT", Order::FoldersLast, true},
};

class RoundTrip : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        const Writer& w = GetParam();
        ASSERT_EQ(runShell("cd '" + m_dir.path() + "' && bash -c '" + escape(kMakeTree) + "'"), 0);
        // Member lists: recursive order with the root folder's own member, or every file and link
        // before every folder and no root member.
        std::string exclude = w.longLinks ? "" : " | grep -v '^app/longlink$'";
        std::string list = w.order == Order::Recursive
                               ? "find app" + exclude
                               : "{ find app -mindepth 1 ! -type d; find app -mindepth 1 -type d | sort -r; }" + exclude;
        ASSERT_EQ(runShell("cd '" + m_dir.path() + "' && (" + list + ") > list"), 0);
        std::string make;
        if (std::string(w.tool) == "gnu") {
            make = "tar --format=" + std::string(w.format) + " --no-recursion -cf archive.tar -T list";
        } else {
            make = "python3 -c 'import sys, tarfile\n"
                   "with tarfile.open(\"archive.tar\", \"w\", format=tarfile." + std::string(w.format) + ") as t:\n"
                   "    for name in open(\"list\", \"rb\").read().split(b\"\\n\"):\n"
                   "        if name: t.add(name.decode(\"utf-8\", \"surrogateescape\"), recursive=False)\n'";
        }
        ASSERT_EQ(runShell("cd '" + m_dir.path() + "' && " + make), 0);
        // The source tree then matches the archive, so it can be verified too.
        if (!w.longLinks) {
            ASSERT_EQ(runShell("rm '" + m_dir.path() + "/app/longlink'"), 0);
        }
        m_archive = testing_support::readFile(m_dir / "archive.tar");
        ASSERT_GT(m_archive.size(), 1024u);
    }

    static std::string escape(std::string_view text) {
        std::string out;
        for (char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }

    platform::UniqueFd openRoot(const std::string& parent) {
        return platform::UniqueFd(::open((parent + "/app").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    base::Result<void> verify(const archive_recipe::ArchiveRecipe& recipe, const std::string& parent) {
        platform::UniqueFd root = openRoot(parent);
        return archive_recipe::verifyTree(std::pmr::get_default_resource(), platform::IoContext::process(), recipe,
                                          root.get());
    }

    static std::string text(const archive_recipe::ArchiveRecipe& recipe) {
        platform::MemoryWriter writer;
        EXPECT_TRUE(archive_recipe::stringifyRecipe(recipe, writer));
        EXPECT_TRUE(writer.flush());
        return writer.take();
    }

    testing_support::TempDir m_dir;
    std::string m_archive;
};

TEST_P(RoundTrip, IndexExtractRebuildVerify) {
    auto indexed = tar_test::indexBytes(m_archive);
    ASSERT_TRUE(indexed) << tar_test::errorName(indexed);

    tar_test::Sandbox box;
    auto extracted = tar_test::indexBytes(m_archive, m_archive.size(), &box.target());
    ASSERT_TRUE(extracted) << tar_test::errorName(extracted);
    const archive_recipe::ArchiveRecipe& recipe = extracted->recipe();
    EXPECT_EQ(text(indexed->recipe()), text(recipe));
    EXPECT_EQ(recipe.archive_sha256, base::Sha256::digestText(m_archive));
    EXPECT_EQ(recipe.root, "app");
    std::size_t expectedEntries = GetParam().longLinks ? 18u : 17u;
    EXPECT_EQ(recipe.entries.size(), expectedEntries);

    // The rebuilt archive is the original, byte for byte.
    platform::MemoryWriter rebuilt;
    ASSERT_TRUE(archive_recipe::reconstruct(std::pmr::get_default_resource(), platform::IoContext::process(), recipe,
                                            box.target().root_dir.get(), rebuilt));
    ASSERT_TRUE(rebuilt.flush());
    EXPECT_TRUE(rebuilt.data() == m_archive) << "rebuilt " << rebuilt.data().size() << " bytes of " << m_archive.size();

    // The source tree itself rebuilds the same archive too.
    auto fromSource = verify(recipe, m_dir.path());
    EXPECT_TRUE(fromSource) << base::name(fromSource.error());
    auto fromExtraction = verify(recipe, box.path("dest"));
    EXPECT_TRUE(fromExtraction) << base::name(fromExtraction.error());

    struct Mutation {
        const char* shell;
        std::optional<Error> error;
    } mutations[] = {
        {"printf H | dd of=a.txt bs=1 conv=notrunc status=none", Error::FileHashMismatch},
        {"printf x >> dir/big.bin", Error::FileSizeMismatch},
        {"chmod 700 dir/big.bin && chmod 700 dir", std::nullopt},  // modes are not compared
        {"mkdir emptydir/extra", Error::UnexpectedStagedPath},
        {"mkdir EXTRA", Error::UnexpectedStagedPath},
        {"rm hard && cp a.txt hard", Error::StagedHardlinkTargetMismatch},
        {"rm hard && printf 'other\\n' > hard", Error::FileHashMismatch},
        {"rm intodir && ln -s dir/sub/ intodir", Error::StagedLinkTargetMismatch},
        {"rm rel && ln -s empty rel", Error::StagedLinkTargetMismatch},
        {"rm rel && cp a.txt rel", Error::StagedEntryTypeMismatch},
        {"rmdir emptydir && touch emptydir", Error::StagedEntryTypeMismatch},
        {"cp dir/sub/deep.txt deep.copy && rm dir/sub/deep.txt && ln -s ../../deep.copy dir/sub/deep.txt",
         Error::SymLinkLoop},
        {"rmdir emptydir", Error::FileNotFound},
        {"rm dir/sub/up", Error::FileNotFound},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.shell);
        testing_support::TempDir copy;
        ASSERT_EQ(runShell("cp -a '" + box.path("dest/app") + "' '" + copy.path() + "/app' && chmod -R u+w '" +
                           copy.path() + "' && cd '" + copy.path() + "/app' && " + m.shell),
                  0);
        auto result = verify(recipe, copy.path());
        if (m.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(base::name(result.error()), base::name(*m.error));
        } else {
            EXPECT_TRUE(result) << base::name(result.error());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, RoundTrip, ::testing::ValuesIn(kWriters),
                         [](const ::testing::TestParamInfo<Writer>& param) { return std::string(param.param.name); });

}  // namespace
