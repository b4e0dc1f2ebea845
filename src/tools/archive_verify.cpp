// archive-verify RECIPE.json ROOT
//
// Reads an archive recipe and checks that the folder ROOT is exactly the tree it describes.
// Prints "verified" and exits 0, or prints the error's name and exits 1.
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <memory_resource>
#include <string>

#include "base/error.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "platform/io_context.h"

namespace {

// Reads at most maxBytes bytes: the document's own size rule then judges a longer file.
base::Result<std::string> readPrefix(platform::IoContext& io, int fd, std::size_t maxBytes) {
    std::string out;
    std::uint8_t chunk[65536];
    while (out.size() < maxBytes) {
        std::size_t wanted = std::min(sizeof chunk, maxBytes - out.size());
        std::size_t n = TRY(io.read(fd, std::span(chunk, wanted)));
        if (n == 0)
            break;
        out.append(reinterpret_cast<const char*>(chunk), n);
    }
    return out;
}

base::Result<void> run(const char* recipePath, const char* rootPath) {
    auto& io = platform::IoContext::process();
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();
    platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, recipePath, platform::Follow::Yes));
    // One byte over the limit is enough for parse to refuse the document as too large.
    std::string text = TRY(readPrefix(io, file.get(), archive_recipe::kMaxRecipeTextBytes + 1));
    archive_recipe::Owned owned = TRY(archive_recipe::parse(allocator, text));
    platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, rootPath, platform::Follow::Yes));
    // Given the Owned, verification skips validating again what parse has just validated.
    return archive_recipe::verifyTree(allocator, io, owned, root.get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: archive-verify RECIPE.json ROOT\n");
        return 2;
    }
    auto verified = run(argv[1], argv[2]);
    if (!verified) {
        std::printf("error: %s\n", std::string(base::name(verified.error())).c_str());
        return 1;
    }
    std::printf("verified\n");
    return 0;
}
