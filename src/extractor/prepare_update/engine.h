// The update-preparation engine: what one run knows once its request, paths and lock have been
// checked (run.h), and the operations on the working stage, the prepared stage, the target's
// recipe file and the prepared-update record.
//
// The run sets the engine up while holding the preparation lock and keeps the two folder handles
// open for the engine's whole life; the engine never closes them. All of this runs on the main
// thread.
//
// The working stage ("<bundle>.prepare-<transaction id>" next to the installed bundle) exists
// only while workingStage is set; clearStage removes it after a failure. The prepared stage
// ("<bundle>.prepared-<hash>") is created only by renaming a finished and checked working stage
// without replacing anything, so nothing half-built ever carries the prepared name.
//
// Our own stale state never blocks later updates: where a record of another build, or the
// prepared stage, recipe and record of the target, fail their checks while every name involved is
// exactly one this system forms, the stage (only a real folder of that exact name), the recipe
// file and the record are deleted, one warning line goes to standard error, and the run goes on.
// A record of the installed build is never deleted there.
// A record that names unexpected paths is InvalidPreparedUpdate; only the record itself is then
// deleted, never what it names.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/prepare_update/prepared_record.h"
#include "extractor/prepare_update/request.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace prepare_update {

enum class VerifyTree : std::uint8_t { No, Yes };

// Writes the record as its exact bytes, or a recipe as the recipe writer's text, into the
// self-extraction folder through an atomic replacement with mode 0600. Something at the target
// name that is not a regular file is InvalidUpdatePath; a status error other than FileNotFound is
// returned as it is.
base::Result<void> atomicJson(platform::IoContext& io, int selfExtractionDir, const ApplyUpdatePreparedRecord& record);
base::Result<void> atomicJson(platform::IoContext& io, int selfExtractionDir, std::string_view name,
                              const archive_recipe::ArchiveRecipe& recipe);

struct EngineSetup {
    std::pmr::memory_resource* allocator = nullptr;
    platform::IoContext* io = nullptr;
    PrepareUpdateRequest request;
    std::string appParentPath;  // the folder holding the installed bundle
    std::string bundleName;     // the installed bundle's folder name
    int selfExtractionDir = -1;
    int appParentDir = -1;
};

class Engine {
public:
    explicit Engine(EngineSetup setup);

    // Checks the stage stageName (below the app parent): it holds exactly one entry, a real folder
    // named like recipe.root (InvalidUpdateStage); with VerifyTree::Yes that folder is verified
    // against the recipe; its identity has the request's identifier and channel, a well-formed
    // hash and version (InvalidUpdateIdentity); "Contents/MacOS/launcher" is a regular file.
    // Returns the staged identity; the caller compares hash and version.
    base::Result<extractor::PrepareIdentityView> stageIdentityAt(const archive_recipe::ArchiveRecipe& recipe,
                                                                 std::string_view stageName, VerifyTree verify);

    // Removes this run's working stage when the run created it and it is a real folder; clears the
    // flag when that worked. Errors are ignored.
    void clearStage();

    // The record of the target: the recipe file's digest (RecipeTooLarge over 128 MiB) and the
    // request's values.
    base::Result<ApplyUpdatePreparedRecord> prepared();

    // Deletes every retained archive ("<hash>.tar", a regular file) in the self-extraction folder
    // but the installed build's. The first error stops the pruning and is returned.
    base::Result<void> pruneObsoleteArchives();

    // Removes a record of a build that is neither installed nor the target, with its stage and
    // recipe, after checking that they are what the record says.
    base::Result<void> invalidateObsoleteRecord();

    // Reuses the target's prepared stage when it exists and verifies: writes the record, prunes,
    // and returns true (the run is done). False: the stage has to be built.
    base::Result<bool> reusePrepared();

    // Fills the working stage with the target build, by the patch chain or, failing that, by the
    // full download, and checks it; returns the target's recipe.
    base::Result<archive_recipe::Owned> buildWorkingStage();

    // Writes the recipe file, renames the working stage to the prepared stage without replacing,
    // writes the record and prunes obsolete archives (a pruning failure is only reported).
    base::Result<void> commit(const archive_recipe::ArchiveRecipe& recipe);

    // The delta chain from the installed build to the target, extracting into the working stage.
    // UnverifiableUpdatePatch, before anything is touched, when the request has no tar_sha256.
    base::Result<archive_recipe::Owned> patchChain();

    // The full download's consumer: decompresses and indexes the body into the working stage.
    struct FullDownloadContext {
        Engine* engine = nullptr;
        int workingStageDir = -1;
        std::optional<archive_recipe::Owned> recipe;
        base::Result<void> consume(platform::ByteReader& body);
    };
    // Fetches the request's artifact_file into the open working stage; returns its recipe.
    base::Result<archive_recipe::Owned> fullDownload(int workingStageDir);

    const PrepareUpdateRequest& request() const { return m_request; }
    const std::string& workingStageName() const { return m_workingStageName; }
    const std::string& preparedStageName() const { return m_preparedStageName; }
    const std::string& workingStagePath() const { return m_workingStagePath; }
    const std::string& preparedStagePath() const { return m_preparedStagePath; }
    bool workingStageExists() const { return m_workingStage; }

private:
    // The deletion of stale state described at the top of this file.
    base::Result<void> discardStale(std::string_view stageName, std::string_view recipeName, base::Error why);
    // Whether the record file reads, leniently, as naming the installed build (request's base_hash).
    bool recordNamesInstalledBuild();
    // The record path a record of hash must carry.
    std::string recipePathFor(std::string_view hash) const;

    std::pmr::memory_resource* m_allocator;
    platform::IoContext& m_io;
    PrepareUpdateRequest m_request;
    std::string m_appParentPath;
    std::string m_bundleName;
    std::string m_workingStageName;
    std::string m_workingStagePath;
    std::string m_preparedStageName;
    std::string m_preparedStagePath;
    int m_selfExtractionDir;
    int m_appParentDir;
    bool m_workingStage = false;
};

// "<bundle>.prepare-<transaction id>": a run's working stage.
std::string workingStageName(std::string_view bundleName, std::string_view transactionId);

// "Delta preparation unavailable (<Error>); streaming the full update.\n"
std::string fallbackLine(base::Error error);

// ".patch-<transaction id>-<step>.partial": the file a patch step downloads into, in the
// self-extraction folder.
std::string patchTemporaryName(std::string_view transactionId, int step);
// Whether name is exactly that form for some transaction id (32 characters "0"-"9" or "a"-"f")
// and a step the chain can reach (0 to 63, in decimal without leading zeros).
bool isPatchTemporaryName(std::string_view name);

}  // namespace prepare_update
