// archive-roundtrip ARCHIVE.tar.zst DESTINATION
//
// Streams a Zstandard-compressed tar archive through the indexer into DESTINATION, writes the
// archive recipe beside the extracted root folder (ROOT.recipe.json), verifies the extracted tree
// against the recipe, rebuilds the archive from the tree into ROOT.rebuilt.tar and prints the
// SHA-256 of the rebuilt bytes next to the recipe's. Exit status 0 when everything matched.
#include <fcntl.h>

#include <cstdio>
#include <memory_resource>
#include <string>

#include "base/error.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "extractor/archive_recipe/zstd_reader.h"
#include "platform/byte_reader.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

namespace {

using base::Result;

// What run hands to main once its steps have succeeded. Differing hashes still give a filled
// Summary, not an error; main judges them.
struct Summary {
    std::size_t entries = 0;
    std::size_t spans = 0;
    std::uint64_t archiveSize = 0;
    std::string recipeSha256;
    std::string rebuiltSha256;
};

// Extracts, records, verifies, rebuilds and hashes in that order, each step building on the ones
// before. TRY returns the first error at once, and run itself removes nothing that was written by
// then.
Result<Summary> run(const char* archivePath, const char* destinationPath) {
    auto& io = platform::IoContext::process();
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();

    platform::UniqueFd archive = TRY(io.openRead(AT_FDCWD, archivePath, platform::Follow::Yes));
    platform::UniqueFd destination = TRY(io.openDir(AT_FDCWD, destinationPath, platform::Follow::Yes));
    // Reads through a descriptor that archive still owns, so archive must stay open until
    // indexStream has finished.
    platform::FileReader compressed(io, archive.get());
    auto decoder = TRY(archive_recipe::ZstdReader::create(compressed));

    // Nothing here sets target.root_dir: the indexer fills it in, and verifyTree and reconstruct
    // work on it later, so target must outlive both calls.
    archive_recipe::ExtractTarget target;
    target.io = &io;
    target.destination_dir = destination.get();
    auto indexed = archive_recipe::indexStream(allocator, *decoder, {}, &target);
    if (!indexed) {
        // The decoder knows why a read failed; the indexer only says that one did.
        if (decoder->lastError())
            return base::fail(*decoder->lastError());
        return base::fail(indexed.error());
    }
    const archive_recipe::ArchiveRecipe& recipe = indexed->recipe();

    platform::MemoryWriter recipeText;
    TRY(archive_recipe::stringifyRecipe(recipe, recipeText));
    TRY(recipeText.flush());
    std::string root(recipe.root);
    // A root named "app" gives "app.recipe.json". It is written before the tree is checked, so a
    // failed verification leaves the recipe in the destination.
    TRY(platform::atomicWriteFile(io, destination.get(), root + ".recipe.json", std::string_view(recipeText.data())));

    TRY(archive_recipe::verifyTree(allocator, io, recipe, target.root_dir.get()));

    platform::UniqueFd rebuilt = TRY(io.createFile(destination.get(), root + ".rebuilt.tar", 0644,
                                                   platform::CreateMode::Truncate));
    platform::FileWriter writer(rebuilt.get());
    TRY(archive_recipe::reconstruct(allocator, io, recipe, target.root_dir.get(), writer));
    // The file is read back below through another descriptor; bytes still held by writer would be
    // missing from its size and its hash.
    TRY(writer.flush());

    // A separate open has its own file offset, starting at 0, whereas the offset of rebuilt has
    // moved with the writes.
    platform::UniqueFd check = TRY(io.openRead(destination.get(), root + ".rebuilt.tar"));
    platform::FileStat status = TRY(io.fstat(check.get()));
    Summary summary;
    summary.entries = recipe.entries.size();
    summary.spans = recipe.spans.size();
    summary.archiveSize = recipe.archive_size;
    summary.recipeSha256 = std::string(recipe.archive_sha256);
    // The length comes from the file rather than from recipe.archive_size, so surplus bytes at the
    // end are hashed too and show as a difference.
    summary.rebuiltSha256 = TRY(archive_recipe::hashFile(io, check.get(), status.size));
    return summary;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive-roundtrip ARCHIVE.tar.zst DESTINATION\n");
        return 2;
    }
    auto summary = run(argv[1], argv[2]);
    if (!summary) {
        std::fprintf(stderr, "error: %s\n", std::string(base::name(summary.error())).c_str());
        return 1;
    }
    std::printf("entries: %zu, spans: %zu, archive size: %llu bytes\n", summary->entries, summary->spans,
                static_cast<unsigned long long>(summary->archiveSize));
    std::printf("recipe archive_sha256: %s\n", summary->recipeSha256.c_str());
    std::printf("rebuilt archive sha256: %s\n", summary->rebuiltSha256.c_str());
    // The hashes are compared as text. A mismatch exits with 1, like an error from run, but only
    // after both hashes have been printed.
    bool same = summary->recipeSha256 == summary->rebuiltSha256;
    std::printf("%s\n", same ? "rebuilt archive is byte-identical" : "rebuilt archive DIFFERS");
    return same ? 0 : 1;
}
