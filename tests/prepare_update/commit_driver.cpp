// commit-driver CHANNEL_ROOT BUNDLE_PATH HASH VERSION RECIPE_FILE
//
// Commits the working stage "<bundle>.prepare-<transaction>" (made by the test) as the prepared
// stage of HASH, exactly as a preparation run does after building it, so that tests can kill the
// commit at each step that changes the disk and see what a rerun finds.
#include <fcntl.h>

#include <cstdio>
#include <memory_resource>
#include <string>

#include "base/lexical_path.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/prepare_update/engine.h"
#include "install_layout.h"
#include "platform/io_context.h"

namespace {

base::Result<void> commit(char** argv) {
    auto& io = platform::IoContext::process();
    prepare_update::PrepareUpdateRequest request;
    request.schema_version = 1;
    request.transaction_id = prepare_test::kTransaction;
    request.identifier = prepare_test::kIdentifier;
    request.channel = "stable";
    request.platform = "macos";
    request.arch = "arm64";
    request.base_hash = "b1";
    request.channel_root = argv[1];
    request.app_bundle_path = argv[2];
    request.hash = argv[3];
    request.version = argv[4];
    request.artifact_file = "stable-macos-arm64-b2.tar.zst";

    platform::UniqueFd selfExtraction =
        TRY(io.openDir(AT_FDCWD, request.channel_root + "/self-extraction", platform::Follow::No));
    platform::UniqueFd appParent = TRY(io.openDir(AT_FDCWD, base::parentPath(request.app_bundle_path)));
    platform::UniqueFd recipeFile = TRY(io.openRead(AT_FDCWD, argv[5]));
    std::string text = TRY(platform::readAll(io, recipeFile.get(), 1 << 26));
    archive_recipe::Owned recipe = TRY(archive_recipe::parse(std::pmr::get_default_resource(), text));

    prepare_update::EngineSetup setup;
    setup.allocator = std::pmr::get_default_resource();
    setup.io = &io;
    setup.appParentPath = std::string(base::parentPath(request.app_bundle_path));
    setup.bundleName = std::string(base::lastComponent(request.app_bundle_path));
    setup.request = std::move(request);
    setup.selfExtractionDir = selfExtraction.get();
    setup.appParentDir = appParent.get();
    prepare_update::Engine engine(std::move(setup));
    return engine.commit(recipe.recipe());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6)
        return 2;
    auto done = commit(argv);
    if (!done) {
        std::fprintf(stderr, "error: %.*s\n", static_cast<int>(base::name(done.error()).size()),
                     base::name(done.error()).data());
        return 1;
    }
    return 0;
}
