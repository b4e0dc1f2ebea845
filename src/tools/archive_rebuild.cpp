// archive-rebuild RECIPE.json ROOT OUTPUT.tar
//
// Rebuilds the tar archive that a recipe describes from the tree ROOT (the archive's root folder)
// and writes it to OUTPUT.tar, which must not exist yet. Prints the rebuilt archive's size and
// SHA-256 and exits 0, or prints the error's name and exits 1.
#include <fcntl.h>

#include <cstdio>
#include <memory_resource>
#include <string>

#include "base/error.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

namespace {

base::Result<void> run(const char* recipePath, const char* rootPath, const char* outputPath) {
    auto& io = platform::IoContext::process();
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();
    platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, recipePath, platform::Follow::Yes));
    std::string text = TRY(platform::readAll(io, file.get(), archive_recipe::kMaxRecipeTextBytes));
    archive_recipe::Owned owned = TRY(archive_recipe::parse(allocator, text));
    platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, rootPath, platform::Follow::Yes));
    platform::UniqueFd output = TRY(io.createFile(AT_FDCWD, outputPath, 0644, platform::CreateMode::Exclusive));
    platform::FileWriter writer(output.get());
    TRY(archive_recipe::reconstruct(allocator, io, owned.recipe(), root.get(), writer));
    TRY(writer.flush());
    std::printf("%llu bytes, sha256 %s\n", static_cast<unsigned long long>(owned.recipe().archive_size),
                std::string(owned.recipe().archive_sha256).c_str());
    return base::ok();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: archive-rebuild RECIPE.json ROOT OUTPUT.tar\n");
        return 2;
    }
    auto rebuilt = run(argv[1], argv[2], argv[3]);
    if (!rebuilt) {
        std::printf("error: %s\n", std::string(base::name(rebuilt.error())).c_str());
        return 1;
    }
    return 0;
}
