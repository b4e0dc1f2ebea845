#include "extractor/main/apply_update_transaction.h"

#include <fcntl.h>

#include <array>

#include "base/diagnostics.h"
#include "base/lexical_path.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "extractor/main/apply_update_result.h"
#include "extractor/main/apply_update_validate.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/installation_lock.h"
#include "extractor/main/payload_tar.h"
#include "extractor/main/process_state.h"
#include "extractor/main/tree_compare.h"
#include "extractor/main/uninstall_manifest.h"
#include "extractor/prepare_update/prepared_record.h"
#include "platform/folder_listing.h"
#include "platform/system_paths.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kRecipeMaxBytes = 0x8000000;

constexpr std::array<std::string_view, 5> kExecutables = {
    "bin/launcher", "bin/brackenfen", "bin/bspatch", "bin/bsdiff", "bin/vorn-zstd",
};

void warnWithError(std::string_view text, Error error) {
    base::writeDiagnostic(std::string(text) + "error." + std::string(base::name(error)) + "\n");
}

bool isMissing(Error error) { return error == Error::FileNotFound || error == Error::NotDir; }

// The one folder the stage holds, named like a bundle.
Result<std::string> stagedBundleName(platform::IoContext& io, std::string_view stage) {
    platform::UniqueFd folder = TRY(io.openDir(AT_FDCWD, stage, platform::Follow::No));
    platform::FolderListing listing(std::move(folder));
    std::string name;
    int count = 0;
    for (;;) {
        std::string_view entry = TRY(listing.next());
        if (entry.empty())
            break;
        if (++count > 1)
            return base::fail(Error::InvalidUpdateArchive);
        name = std::string(entry);
    }
    if (count != 1 || name.size() < 4 || !name.ends_with(".app"))
        return base::fail(Error::InvalidUpdateArchive);
    auto status = io.stat(listing.fd(), name, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUpdateArchive);
    return name;
}

Result<void> extractRetainedTar(platform::IoContext& io, const ApplyUpdatePlan& plan, std::string_view stage) {
    platform::UniqueFd tar = TRY(io.openRead(AT_FDCWD, plan.retained_tar_path, platform::Follow::No));
    platform::FileStat status = TRY(io.fstat(tar.get()));
    if (status.kind != platform::FileKind::File)
        return base::fail(Error::Streaming);
    platform::UniqueFd stageDir = TRY(io.openDir(AT_FDCWD, stage, platform::Follow::No));
    return extractPayloadTar(io, tar.get(), stageDir.get());
}

// The plan's recipe, once its bytes are proved to be the ones the plan names.
Result<archive_recipe::Owned> readPlanRecipe(platform::IoContext& io, const ApplyUpdatePlan& plan) {
    if (!plan.recipe_path)
        return base::fail(Error::InvalidUpdatePlan);
    std::string text;
    {
        platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, *plan.recipe_path, platform::Follow::No));
        platform::FileStat status = TRY(io.fstat(file.get()));
        if (status.kind != platform::FileKind::File)
            return base::fail(Error::InvalidUpdatePath);
        text = TRY(platform::readAll(io, file.get(), kRecipeMaxBytes));
    }
    if (!plan.recipe_sha256)
        return base::fail(Error::InvalidUpdatePlan);
    if (base::Sha256::digestText(text) != *plan.recipe_sha256)
        return base::fail(Error::UpdateRecipeHashMismatch);
    return archive_recipe::parse(std::pmr::get_default_resource(), text);
}

Result<void> verifyFolder(platform::IoContext& io, const archive_recipe::Owned& recipe, std::string_view folder) {
    platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, folder, platform::Follow::No));
    return archive_recipe::verifyTree(std::pmr::get_default_resource(), io, recipe, root.get());
}

Result<void> verifyPreparedStage(platform::IoContext& io, const ApplyUpdatePlan& plan, std::string_view bundleName,
                                 std::string_view stagedBundle) {
    archive_recipe::Owned recipe = TRY(readPlanRecipe(io, plan));
    if (recipe.recipe().root != bundleName)
        return base::fail(Error::InvalidUpdateIdentity);
    return verifyFolder(io, recipe, stagedBundle);
}

// The bundle at the bundle path after a committed exchange of a prepared stage. Its name may
// differ from the recipe's root: the killed run matched the root to the stage's bundle.
Result<void> verifyInstalledBundle(platform::IoContext& io, const ApplyUpdatePlan& plan) {
    archive_recipe::Owned recipe = TRY(readPlanRecipe(io, plan));
    return verifyFolder(io, recipe, plan.app_bundle_path);
}

// Whether the staged bundle and the bundle at the bundle path are the same tree.
Result<bool> stagedBundleIsInstalled(platform::IoContext& io, std::string_view stagedBundle,
                                     std::string_view bundle) {
    platform::UniqueFd staged = TRY(io.openDir(AT_FDCWD, stagedBundle, platform::Follow::No));
    platform::UniqueFd installed = TRY(io.openDir(AT_FDCWD, bundle, platform::Follow::No));
    return sameTree(io, staged.get(), installed.get());
}

// Installs the uninstall manager and manifest for the bundle under the channel root's lock, which
// every writer of the manifest holds: a metadata refresh that read the manifest before cannot write
// it back over this one. The root is proved a channel root before its lock file is made. The lock
// is taken into lock unless it is held there already, and stays held; lockMissed tells that the
// wait for it ran out, and then nothing was written.
Result<void> installIntegrationLocked(platform::IoContext& io, const ApplyUpdatePlan& plan, std::string_view bundle,
                                      const MacosInstallIdentity& identity, platform::UniqueFd& lock,
                                      bool& lockMissed) {
    MacosInstallRoot root = TRY(openMacosInstallRoot(io, plan.channel_root, identity));
    if (!lock) {
        auto taken = takeInstallationLock(io, root.folder.get(), kLongInstallationLockWait);
        if (!taken) {
            lockMissed = true;
            return base::fail(taken.error());
        }
        lock = std::move(*taken);
    }
    return installMacosUninstallManagerInRoot(io, root, bundle, bundle, identity);
}

void reportExecutables(platform::IoContext& io, std::string_view stagedBundle) {
    base::writeDiagnostic("DEBUG: fixExecutablePermissions called with dir: " + std::string(stagedBundle) + "\n");
    base::writeDiagnostic("DEBUG: Processing executables list...\n");
    for (std::string_view entry : kExecutables) {
        std::string path = joinApplyUpdatePath(stagedBundle, entry);
        auto file = io.openRead(AT_FDCWD, path, platform::Follow::No);
        if (!file)
            continue;
        file->reset();
        // Changing a mode would break the bundle's code signature; files keep the modes they have.
        base::writeDiagnostic("DEBUG: Skipping chmod on macOS app bundle to preserve code signature: " + path +
                              "\n");
    }
    base::writeDiagnostic("DEBUG: Done with executables list\n");
    base::writeDiagnostic("DEBUG: fixExecutablePermissions completed successfully\n");
}

void removeQuarantine(platform::IoContext& io, std::string_view stagedBundle) {
    base::writeDiagnostic("Removing quarantine attributes from: " + std::string(stagedBundle) + "\n");
    platform::ChildCommand command;
    command.program = "xattr";
    command.arguments = {"-r", "-d", "com.apple.quarantine", std::string(stagedBundle)};
    if (auto path = processEnvironment().get("PATH"))
        command.searchPath = std::string(*path);
    auto pid = io.startChild(command);
    if (!pid) {
        warnWithError("Warning: Failed to run xattr to remove quarantine: ", pid.error());
        return;
    }
    auto ended = io.waitChild(*pid);
    if (!ended) {
        warnWithError("Warning: Failed to wait for xattr: ", ended.error());
        return;
    }
    if (ended->kind == platform::ChildExit::Kind::Exited && ended->value == 0) {
        base::writeDiagnostic("Successfully removed quarantine attributes\n");
    } else if (ended->kind == platform::ChildExit::Kind::Exited) {
        base::writeDiagnostic("Warning: xattr returned exit code " + std::to_string(ended->value) +
                              " (quarantine might not have been set)\n");
    } else {
        base::writeDiagnostic("Warning: xattr process terminated unexpectedly\n");
    }
}

// Puts the old bundle, kept at oldBundle, back at the bundle path. A folder at the bundle path is
// exchanged with it and then deleted, so the bundle path is never empty; with nothing there the
// old bundle is renamed straight back. moved tells whether the old bundle reached the bundle path.
Result<void> restoreOldBundle(platform::IoContext& io, std::string_view bundle, std::string_view oldBundle,
                              bool& moved) {
    moved = false;
    auto status = io.stat(AT_FDCWD, bundle, platform::Follow::No);
    if (!status) {
        if (!isMissing(status.error()))
            return base::fail(status.error());
        TRY(io.renameNoReplace(AT_FDCWD, oldBundle, AT_FDCWD, bundle));
        moved = true;
        return base::ok();
    }
    if (status->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUpdatePath);
    TRY(io.exchange(AT_FDCWD, oldBundle, AT_FDCWD, bundle));
    moved = true;
    return platform::removeTree(io, AT_FDCWD, oldBundle);
}

enum class Rollback : std::uint8_t { Swap, Integration, Launch };

struct Transaction {
    platform::IoContext& io;
    const ApplyUpdatePlan& plan;
    std::string_view displayName;
    std::string_view rootName;
    bool manifestPresent;
    std::string stage;
    std::string stagedBundle;
    std::string previous;
    std::string newDisplayName;
    // The channel root's lock for the integration: taken once, held through the integration's
    // rollback and released before the launch, when the launched application registers itself.
    platform::UniqueFd integrationLock;
    // The integration could not wait for the lock any longer: it has written nothing.
    bool integrationLockMissed = false;

    // Removes the stage; a prepared stage takes its record and recipe with it.
    void removeStage() {
        removePlainApplyUpdateDirectoryIfPresent(stage);
        if (plan.schema_version == 2)
            forgetApplyUpdatePreparedState(plan);
    }

    Result<std::string> fail(Error error) {
        removeStage();
        return base::fail(error);
    }

    Result<std::string> rollback(Rollback kind, Error cause) {
        std::string_view oldBundle = kind == Rollback::Swap ? std::string_view(stagedBundle) : previous;
        bool moved = false;
        auto restored = restoreOldBundle(io, plan.app_bundle_path, oldBundle, moved);
        if (!restored) {
            std::string_view what = kind == Rollback::Swap          ? "swap"
                                    : kind == Rollback::Integration ? "integration"
                                                                    : "launch";
            warnWithError("ERROR: Update rollback failed after " + std::string(what) + " error: ", restored.error());
            // A failed swap rollback can leave the old bundle inside the stage: it is set aside as
            // the previous bundle, and when even that fails the stage is kept with it.
            if (kind == Rollback::Swap && !moved &&
                !io.renameNoReplace(AT_FDCWD, stagedBundle, AT_FDCWD, previous))
                return base::fail(Error::UpdateRollbackFailed);
            removeStage();
            return base::fail(Error::UpdateRollbackFailed);
        }
        if (kind != Rollback::Swap && !integrationLockMissed) {
            std::string_view name = manifestPresent ? displayName : std::string_view(newDisplayName);
            if (auto reinstalled = integrate(identity(name, std::nullopt)); !reinstalled)
                warnWithError("Warning: Could not restore previous uninstall integration: ", reinstalled.error());
        }
        integrationLock.reset();
        removeStage();
        return base::fail(cause);
    }

    Result<void> integrate(const MacosInstallIdentity& id) {
        return installIntegrationLocked(io, plan, plan.app_bundle_path, id, integrationLock, integrationLockMissed);
    }

    // A copy of the old build aside goes back to the bundle path before the first run starts from
    // it, so that the old build is never lost to the stage or the swap.
    Result<void> putOldBuildBack(const std::string& oldBuild) {
        if (auto restored = restoreApplyUpdateOldBuild(plan, oldBuild); !restored) {
            warnWithError("ERROR: Could not put the previous application back: ", restored.error());
            return base::fail(Error::UpdateRollbackFailed);
        }
        return base::ok();
    }

    MacosInstallIdentity identity(std::string_view name, std::optional<std::string_view> hash) const {
        MacosInstallIdentity id;
        id.identifier = plan.identifier;
        id.name = std::string(name);
        id.channel = plan.channel;
        if (hash)
            id.hash = std::string(*hash);
        id.install_root_name = std::string(rootName);
        return id;
    }

    Result<std::string> swap(ApplyUpdateRunState& state) {
        state.swapStarted = true;
        state.phase = ApplyUpdatePhase::Swapping;
        const std::string& bundle = plan.app_bundle_path;
        auto exists = [&](std::string_view path) -> Result<bool> {
            auto status = io.stat(AT_FDCWD, path, platform::Follow::No);
            if (status)
                return true;
            if (status.error() == Error::FileNotFound)
                return false;
            return base::fail(status.error());
        };
        auto bundleExists = exists(bundle);
        if (!bundleExists)
            return fail(bundleExists.error());
        auto previousExists = exists(previous);
        if (!previousExists)
            return fail(previousExists.error());
        if (!*bundleExists && !*previousExists)
            return fail(Error::UpdateTargetMissing);
        if (!*bundleExists) {
            // An earlier run stopped with the old bundle set aside: put it back first.
            auto status = io.stat(AT_FDCWD, previous, platform::Follow::No);
            if (!status || status->kind != platform::FileKind::Directory)
                return fail(Error::InvalidUpdatePath);
            if (auto moved = io.renameNoReplace(AT_FDCWD, previous, AT_FDCWD, bundle); !moved)
                return fail(moved.error());
        }
        auto stale = io.stat(AT_FDCWD, previous, platform::Follow::No);
        if (stale) {
            if (stale->kind != platform::FileKind::Directory)
                return fail(Error::InvalidUpdatePath);
            if (auto removed = platform::removeTree(io, AT_FDCWD, previous); !removed)
                return fail(removed.error());
        } else if (!isMissing(stale.error())) {
            return fail(stale.error());
        }
        std::optional<std::string_view> appParent = applyUpdateLexicalParent(bundle);
        if (auto child = requirePhysicalApplyUpdateChild(appParent.value_or(""), bundle, ApplyUpdateChildKind::Folder);
            !child)
            return fail(child.error());

        // The new bundle takes the bundle path in one step; the old one is then set aside.
        if (auto exchanged = io.exchange(AT_FDCWD, stagedBundle, AT_FDCWD, bundle); !exchanged)
            return fail(exchanged.error());
        if (auto moved = io.renameNoReplace(AT_FDCWD, stagedBundle, AT_FDCWD, previous); !moved)
            return rollback(Rollback::Swap, moved.error());
        return std::string();
    }

    // 2. A fresh update stage for the retained tar. A failure leaves the phase at validating.
    Result<void> freshUpdateStage() {
        auto status = io.stat(AT_FDCWD, stage, platform::Follow::No);
        if (status) {
            if (status->kind != platform::FileKind::Directory)
                return base::fail(Error::InvalidUpdatePath);
            TRY(platform::removeTree(io, AT_FDCWD, stage));
        } else if (!isMissing(status.error())) {
            return base::fail(status.error());
        }
        return io.makeDir(AT_FDCWD, stage, 0777);
    }

    // 3 to 5 for the retained tar: its bundle extracted into the fresh update stage.
    Result<void> extract(ApplyUpdateRunState& state) {
        state.phase = ApplyUpdatePhase::Extracting;
        TRY(extractRetainedTar(io, plan, stage));
        std::string name = TRY(stagedBundleName(io, stage));
        stagedBundle = joinApplyUpdatePath(stage, name);
        return base::ok();
    }

    Result<std::string> run(ApplyUpdateRunState& state) {
        const std::string& bundle = plan.app_bundle_path;
        // 1. Preconditions.
        std::optional<std::string_view> appParent = applyUpdateLexicalParent(bundle);
        if (!appParent)
            return base::fail(Error::InvalidUpdatePath);
        TRY(requireResolvedApplyUpdatePath(*appParent));
        TRY(requirePhysicalApplyUpdateChild(*appParent, bundle, ApplyUpdateChildKind::Folder));
        if (plan.schema_version == 2 && !plan.staging_path)
            return base::fail(Error::InvalidUpdatePlan);
        stage = applyUpdateStagePath(plan);
        previous = bundle + ".previous";
        if (std::optional<std::string> oldBuild = findApplyUpdateOldBuildAside(plan))
            TRY(putOldBuildBack(*oldBuild));

        // 2 to 5, schema 1: the retained tar's bundle in a fresh update stage.
        if (plan.schema_version == 1) {
            TRY(freshUpdateStage());
            if (auto extracted = extract(state); !extracted)
                return fail(extracted.error());
            return install(state);
        }

        // 3, 5, 6, schema 2: a prepared stage must hold one bundle, exactly what its recipe
        // describes.
        state.phase = ApplyUpdatePhase::Extracting;
        auto name = stagedBundleName(io, stage);
        if (!name)
            return fail(name.error());
        stagedBundle = joinApplyUpdatePath(stage, *name);
        if (auto verified = verifyPreparedStage(io, plan, *name, stagedBundle); !verified)
            return fail(verified.error());
        return install(state);
    }

    // Steps 7 to 14, once the stage holds the new bundle.
    Result<std::string> install(ApplyUpdateRunState& state) {
        // 7, 8.
        reportExecutables(io, stagedBundle);
        removeQuarantine(io, stagedBundle);

        // 9.
        state.phase = ApplyUpdatePhase::ValidatingPayload;
        auto checked = proveApplyUpdateBundle(plan, stage, stagedBundle);
        if (!checked)
            return fail(checked.error());
        newDisplayName = std::move(*checked);

        // 10.
        state.phase = ApplyUpdatePhase::WaitingForParent;
        if (auto waited = waitForApplyUpdateParent(plan.parent_pid); !waited)
            return fail(waited.error());

        // 11.
        TRY(swap(state));
        return complete(state, Launch::Start);
    }

    enum class Launch : std::uint8_t { Start, AlreadyStarted };

    // Steps 12 to 14, once the new bundle holds the bundle path and the old one is set aside.
    Result<std::string> complete(ApplyUpdateRunState& state, Launch launch) {
        const std::string& bundle = plan.app_bundle_path;
        // 12.
        state.phase = ApplyUpdatePhase::Integrating;
        if (auto integrated = integrate(identity(newDisplayName, plan.hash)); !integrated)
            return rollback(Rollback::Integration, integrated.error());
        integrationLock.reset();

        // 13.
        state.phase = ApplyUpdatePhase::Launching;
        if (launch == Launch::Start) {
            platform::ChildCommand open;
            open.program = applyUpdateOpenProgram();
            open.arguments = {bundle};
            if (auto launched = io.startDetachedChild(open); !launched)
                return rollback(Rollback::Launch, launched.error());
        }

        // 14.
        removePlainApplyUpdateDirectoryIfPresent(stage);
        return previous;
    }

    // Finishes what a run killed after its exchange left, with the same failure handling as the
    // uninterrupted run: nothing before the swap is done again, and the launch is skipped when the
    // killed run had already made it. The bundle at the bundle path must first prove to be the
    // new build. Schema 2: the recipe's tree, checked on it; a bundle that fails is rolled back
    // as after the exchange, the old bundle put back. Schema 1: the retained tar's tree, compared
    // with it (resumeFromRetainedTar).
    Result<std::string> resume(const CommittedApplyUpdateSwap& committed, ApplyUpdateRunState& state) {
        Launch launch = committed.launched ? Launch::AlreadyStarted : Launch::Start;
        switch (committed.step) {
        case CommittedApplyUpdateStep::OldBundleInStage:
            state.swapStarted = true;
            stagedBundle = committed.oldBundle;
            if (plan.schema_version == 2) {
                state.phase = ApplyUpdatePhase::ValidatingPayload;
                if (auto verified = verifyInstalledBundle(io, plan); !verified)
                    return rollback(Rollback::Swap, verified.error());
            }
            state.phase = ApplyUpdatePhase::Swapping;
            if (auto moved = io.renameNoReplace(AT_FDCWD, stagedBundle, AT_FDCWD, previous); !moved)
                return rollback(Rollback::Swap, moved.error());
            // The update stage is free now for the retained tar, whose tree proves the bundle.
            if (plan.schema_version == 1)
                return resumeFromRetainedTar(state, launch);
            return complete(state, launch);
        case CommittedApplyUpdateStep::OldBundleSetAside:
            if (plan.schema_version == 1)
                return resumeFromRetainedTar(state, launch);
            state.swapStarted = true;
            state.phase = ApplyUpdatePhase::ValidatingPayload;
            if (auto verified = verifyInstalledBundle(io, plan); !verified)
                return rollback(Rollback::Integration, verified.error());
            return complete(state, launch);
        case CommittedApplyUpdateStep::ResultPublished:
            // Integrated and launched already; the old bundle may be partly removed, so nothing
            // here may need it back.
            state.swapStarted = true;
            state.phase = ApplyUpdatePhase::Launching;
            removePlainApplyUpdateDirectoryIfPresent(stage);
            return previous;
        }
        return base::fail(Error::Unexpected);
    }

    // Schema 1, the old bundle set aside. A run of a retained tar has no update stage before it
    // extracts, so an old bundle set aside beside the plan's build does not prove this plan's
    // exchange, and the bundle path may have changed since one. The retained tar is extracted
    // again as a first run would: a bundle path holding exactly that tree finishes as a committed
    // swap; anything else is no new build of this plan, and the run goes on as a first run, whose
    // swap replaces it and deletes the stale "<bundle>.previous". A failure before the bundle path
    // is proved ends the update as a failure after the exchange does: the old bundle goes back
    // from "<bundle>.previous", so that the failure reported is also what is installed.
    Result<std::string> resumeFromRetainedTar(ApplyUpdateRunState& state, Launch launch) {
        auto unproved = [&](Error error) {
            state.swapStarted = true;
            return rollback(Rollback::Integration, error);
        };
        if (auto fresh = freshUpdateStage(); !fresh)
            return unproved(fresh.error());
        if (auto extracted = extract(state); !extracted)
            return unproved(extracted.error());
        auto same = stagedBundleIsInstalled(io, stagedBundle, plan.app_bundle_path);
        if (!same)
            return unproved(same.error());
        if (!*same) {
            // No new build of this plan: the old build goes back before the run goes on as a
            // first run.
            if (auto restored = putOldBuildBack(previous); !restored)
                return fail(restored.error());
            return install(state);
        }

        // 9, for the bundle that stays: validation left it to the comparison.
        state.phase = ApplyUpdatePhase::ValidatingPayload;
        std::optional<std::string_view> appParent = applyUpdateLexicalParent(plan.app_bundle_path);
        auto checked = proveApplyUpdateBundle(plan, appParent.value_or(""), plan.app_bundle_path);
        if (!checked)
            return unproved(checked.error());
        newDisplayName = std::move(*checked);
        state.swapStarted = true;
        state.phase = ApplyUpdatePhase::Swapping;
        return complete(state, launch);
    }
};

// A folder (not a link) whose version.json names the plan's identifier and channel and another
// build than the plan's: a bundle of the plan's own build beside the bundle path is a copy of
// the new build, not the old one, so it proves nothing about a swap.
bool holdsOldBundle(platform::IoContext& io, const ApplyUpdatePlan& plan, std::string_view path) {
    auto status = io.stat(AT_FDCWD, path, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return false;
    auto identity = readBundleIdentity<OldBundleIdentityView>(io, path);
    return identity && identity->identifier == plan.identifier && identity->channel == plan.channel &&
           identity->hash != plan.hash;
}

// What the stage holds, read without following a link. The exchange leaves the old build in the
// stage as its one bundle (HoldsOld) until it is set aside; the stage is then empty until it is
// removed after the launch (Missing). Anything else (a bundle of the plan's build, several
// entries, a file, a link, a folder that cannot be read) is a stage the exchange never emptied.
enum class StageState : std::uint8_t { Missing, Empty, HoldsOld, Other };

StageState classifyStage(platform::IoContext& io, const ApplyUpdatePlan& plan, std::string_view stage,
                         std::string& oldBundle) {
    if (stage.empty())
        return StageState::Other;
    auto status = io.stat(AT_FDCWD, stage, platform::Follow::No);
    if (!status)
        return status.error() == Error::FileNotFound ? StageState::Missing : StageState::Other;
    if (status->kind != platform::FileKind::Directory)
        return StageState::Other;
    auto folder = io.openDir(AT_FDCWD, stage, platform::Follow::No);
    if (!folder)
        return StageState::Other;
    platform::FolderListing listing(std::move(*folder));
    auto first = listing.next();
    if (!first)
        return StageState::Other;
    if (first->empty())
        return StageState::Empty;
    auto name = stagedBundleName(io, stage);
    if (!name)
        return StageState::Other;
    std::string path = joinApplyUpdatePath(stage, *name);
    if (!holdsOldBundle(io, plan, path))
        return StageState::Other;
    oldBundle = std::move(path);
    return StageState::HoldsOld;
}

// The result path holds exactly the success result of this plan.
bool holdsSuccessResult(platform::IoContext& io, const ApplyUpdatePlan& plan) {
    auto expected = composeApplyUpdateResult(plan, true, ApplyUpdatePhase::Complete, kApplyUpdateSuccessMessage);
    if (!expected)
        return false;
    auto file = io.openRead(AT_FDCWD, plan.result_path, platform::Follow::No);
    if (!file)
        return false;
    auto status = io.fstat(file->get());
    if (!status || status->kind != platform::FileKind::File)
        return false;
    auto text = platform::readAll(io, file->get(), expected->size());
    return text && *text == *expected;
}

// What a run cut short left beside the bundle path is looked at only by the helper copy of a plan
// whose bundle path is resolved and has a parent.
bool mayFinishInterruptedRun(const ApplyUpdatePlan& plan) {
    return requireResolvedApplyUpdatePath(plan.app_bundle_path) && applyUpdateLexicalParent(plan.app_bundle_path) &&
           validateApplyUpdateHelper(plan.transaction_id);
}

// The old build's one bundle in the stage, beside whatever else is there.
std::optional<std::string> oldBundleInStage(platform::IoContext& io, const ApplyUpdatePlan& plan,
                                            std::string_view stage) {
    auto folder = io.openDir(AT_FDCWD, stage, platform::Follow::No);
    if (!folder)
        return std::nullopt;
    platform::FolderListing listing(std::move(*folder));
    std::optional<std::string> found;
    for (;;) {
        auto entry = listing.next();
        if (!entry || entry->empty())
            break;
        if (entry->size() < 4 || !entry->ends_with(".app"))
            continue;
        std::string path = joinApplyUpdatePath(stage, *entry);
        if (!holdsOldBundle(io, plan, path))
            continue;
        if (found)
            return std::nullopt;  // which of them is the old build is not known
        found = std::move(path);
    }
    return found;
}

}  // namespace

std::optional<std::string> findApplyUpdateOldBuildAside(const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    const std::string& bundle = plan.app_bundle_path;
    if (!mayFinishInterruptedRun(plan))
        return std::nullopt;
    if (holdsOldBundle(io, plan, bundle) || holdsSuccessResult(io, plan))
        return std::nullopt;
    std::string previous = bundle + ".previous";
    if (holdsOldBundle(io, plan, previous))
        return previous;
    std::string stage = applyUpdateStagePath(plan);
    if (stage.empty())
        return std::nullopt;
    return oldBundleInStage(io, plan, stage);
}

Result<void> restoreApplyUpdateOldBuild(const ApplyUpdatePlan& plan, std::string_view oldBuild) {
    bool moved = false;
    return restoreOldBundle(processIo(), plan.app_bundle_path, oldBuild, moved);
}

void removePlainApplyUpdateDirectoryIfPresent(std::string_view path) {
    platform::IoContext& io = processIo();
    auto status = io.stat(AT_FDCWD, path, platform::Follow::No);
    if (status && status->kind == platform::FileKind::Directory)
        (void)platform::removeTree(io, AT_FDCWD, path);
}

std::string applyUpdateOpenProgram() {
    return platform::systemPath("/usr/bin/open", processEnvironment().get(platform::kSystemRootVariable));
}

std::string applyUpdateLauncherPath(std::string_view bundlePath) {
    return std::string(bundlePath) + "/Contents/MacOS/launcher";
}

Result<void> applyUpdatePlatformIntegration(std::string_view bundlePath, std::string_view name,
                                            const ApplyUpdatePlan& plan, std::optional<std::string_view> hash,
                                            std::string_view installRootName) {
    MacosInstallIdentity identity;
    identity.identifier = plan.identifier;
    identity.name = std::string(name);
    identity.channel = plan.channel;
    if (hash)
        identity.hash = std::string(*hash);
    identity.install_root_name = std::string(installRootName);
    platform::UniqueFd lock;
    bool lockMissed = false;
    return installIntegrationLocked(processIo(), plan, bundlePath, identity, lock, lockMissed);
}

void forgetApplyUpdatePreparedState(const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    std::string folder = applyUpdateSelfExtractionPath(plan);
    if (applyUpdatePreparedStateMatchesPlan(folder, prepare_update::kPreparedRecordFileName, plan))
        (void)io.unlink(AT_FDCWD, joinApplyUpdatePath(folder, prepare_update::kPreparedRecordFileName));
    if (plan.recipe_path && !plan.recipe_path->empty()) {
        auto status = io.stat(AT_FDCWD, *plan.recipe_path, platform::Follow::No);
        if (status && status->kind == platform::FileKind::File)
            (void)io.unlink(AT_FDCWD, *plan.recipe_path);
    }
}

std::optional<CommittedApplyUpdateSwap> findCommittedApplyUpdateSwap(const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    const std::string& bundle = plan.app_bundle_path;
    if (!mayFinishInterruptedRun(plan))
        return std::nullopt;
    // The new build holds the bundle path.
    auto status = io.stat(AT_FDCWD, bundle, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return std::nullopt;
    auto installed = readBundleIdentity<StagedIdentityView>(io, bundle);
    if (!installed || installed->identifier != plan.identifier || installed->channel != plan.channel ||
        installed->hash != plan.hash)
        return std::nullopt;

    CommittedApplyUpdateSwap committed;
    if (holdsSuccessResult(io, plan)) {
        committed.step = CommittedApplyUpdateStep::ResultPublished;
        committed.launched = true;
        return committed;
    }
    std::string stage = applyUpdateStagePath(plan);
    std::string oldInStage;
    StageState stageState = classifyStage(io, plan, stage, oldInStage);
    std::string previous = bundle + ".previous";
    auto previousStatus = io.stat(AT_FDCWD, previous, platform::Follow::No);
    if (previousStatus) {
        // Set aside by the exchange's run only once the stage had given up the old bundle.
        if (!holdsOldBundle(io, plan, previous) ||
            (stageState != StageState::Missing && stageState != StageState::Empty))
            return std::nullopt;
        // The stage is removed only after the launch: with the stage there, the killed run had
        // not got that far (or had only just started "open", which then brings the running
        // application forward rather than starting another).
        committed.step = CommittedApplyUpdateStep::OldBundleSetAside;
        committed.launched = stageState == StageState::Missing;
        return committed;
    }
    if (previousStatus.error() != Error::FileNotFound || stageState != StageState::HoldsOld)
        return std::nullopt;
    committed.step = CommittedApplyUpdateStep::OldBundleInStage;
    committed.oldBundle = std::move(oldInStage);
    return committed;
}

Result<std::string> finishCommittedApplyUpdateSwap(const ApplyUpdatePlan& plan,
                                                   const ValidatedApplyUpdateContext& context,
                                                   const CommittedApplyUpdateSwap& committed,
                                                   ApplyUpdateRunState& state) {
    Transaction transaction{processIo(),
                            plan,
                            context.displayName,
                            context.rootName,
                            context.manifestPresent,
                            applyUpdateStagePath(plan),
                            {},
                            plan.app_bundle_path + ".previous",
                            context.newDisplayName,
                            {},
                            false};
    return transaction.resume(committed, state);
}

Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan, std::string_view displayName,
                                                  std::string_view rootName, bool manifestPresent,
                                                  ApplyUpdateRunState& state) {
    Transaction transaction{processIo(), plan, displayName, rootName, manifestPresent, {}, {}, {}, {}, {}, false};
    return transaction.run(state);
}

}  // namespace extractor
