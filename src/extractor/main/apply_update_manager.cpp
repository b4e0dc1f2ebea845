#include "extractor/main/apply_update_manager.h"

#include <fcntl.h>

#include "base/diagnostics.h"
#include "base/lexical_path.h"
#include "extractor/main/apply_update_lock.h"
#include "extractor/main/apply_update_plan.h"
#include "extractor/main/apply_update_result.h"
#include "extractor/main/apply_update_transaction.h"
#include "extractor/main/apply_update_validate.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/installation_lock.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manifest.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

void warnWithError(std::string_view text, Error error) {
    base::writeDiagnostic(std::string(text) + "error." + std::string(base::name(error)) + "\n");
}

// The plan and its file, kept open for the plan's lock (apply_update_lock.h).
struct LoadedPlan {
    ApplyUpdatePlan plan;
    platform::UniqueFd file;
};

Result<LoadedPlan> loadApplyUpdatePlan(std::string_view planPath) {
    platform::IoContext& io = processIo();
    TRY(requireResolvedApplyUpdatePath(planPath));
    auto kind = io.stat(AT_FDCWD, planPath, platform::Follow::No);
    if (!kind || kind->kind != platform::FileKind::File)
        return base::fail(Error::InvalidUpdatePath);
    LoadedPlan loaded;
    loaded.file = TRY(io.openRead(AT_FDCWD, planPath, platform::Follow::No));
    platform::FileStat status = TRY(io.fstat(loaded.file.get()));
    if (status.kind != platform::FileKind::File || status.size > kApplyUpdatePlanMaxBytes)
        return base::fail(Error::InvalidUpdatePlan);
    auto read = platform::readAll(io, loaded.file.get(), kApplyUpdatePlanMaxBytes);
    if (!read)
        return base::fail(read.error() == Error::StreamTooLong ? Error::InvalidUpdatePlan : read.error());
    loaded.plan = TRY(parseApplyUpdatePlan(*read));
    return loaded;
}

// No file of the installation is left to update: no bundle, none set aside, no payload folder and
// no uninstall manifest, as an uninstall leaves a channel root that other files keep in place.
bool installationRemoved(const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    auto gone = [&](const std::string& path) {
        auto status = io.stat(AT_FDCWD, path, platform::Follow::No);
        return !status && status.error() == Error::FileNotFound;
    };
    return gone(plan.app_bundle_path) && gone(plan.app_bundle_path + ".previous") &&
           gone(applyUpdateSelfExtractionPath(plan)) &&
           gone(joinApplyUpdatePath(plan.channel_root, kMacosUninstallManifestName));
}

// Waits until no other program works on the installation: the channel root's lock is taken and
// released at once. This run holds its plan's lock already, so from here on an uninstall stays
// out; one that ran before took the installation away, and nothing is done or written for it
// (FileNotFound for a channel root removed with it, UpdateTargetMissing for one that stays). A
// plan file no longer under its name was this plan's, finished by another run meanwhile. The lock
// file is made only in a channel root that the location rules of validation accept; a plan naming
// any other place fails validation as it always did.
Result<void> awaitOtherPrograms(std::string_view planPath, const LoadedPlan& loaded) {
    platform::IoContext& io = processIo();
    const ApplyUpdatePlan& plan = loaded.plan;
    if (!checkApplyUpdateChannelRoot(planPath, plan))
        return base::ok();
    {
        platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, plan.channel_root, platform::Follow::No));
        platform::UniqueFd lock = TRY(takeInstallationLock(io, root.get(), kLongInstallationLockWait));
    }
    platform::FileStat held = TRY(io.fstat(loaded.file.get()));
    auto named = io.stat(AT_FDCWD, planPath, platform::Follow::No);
    if (!named || named->device != held.device || named->inode != held.inode)
        return base::fail(Error::FileNotFound);
    if (installationRemoved(plan))
        return base::fail(Error::UpdateTargetMissing);
    return base::ok();
}

// An earlier run that stopped after moving the installed bundle aside, before the new one took its
// place, leaves no bundle and a "<bundle>.previous" folder. Validation needs the bundle, so that
// bundle is moved back first: only by the helper copy, only when the bundle path is empty and the
// previous folder is a real folder whose version.json names the plan's identifier and channel.
void restoreInterruptedSwap(const ApplyUpdatePlan& plan) {
    platform::IoContext& io = processIo();
    const std::string& bundle = plan.app_bundle_path;
    if (!requireResolvedApplyUpdatePath(bundle) || !applyUpdateLexicalParent(bundle) || !bundle.ends_with(".app"))
        return;
    if (!validateApplyUpdateHelper(plan.transaction_id))
        return;
    auto present = io.stat(AT_FDCWD, bundle, platform::Follow::No);
    if (present || present.error() != Error::FileNotFound)
        return;
    std::string previous = bundle + ".previous";
    auto status = io.stat(AT_FDCWD, previous, platform::Follow::No);
    if (!status || status->kind != platform::FileKind::Directory)
        return;
    auto identity = readBundleIdentity<ManifestCheckIdentityView>(io, previous);
    if (!identity || identity->identifier != plan.identifier || identity->channel != plan.channel)
        return;
    (void)io.renameNoReplace(AT_FDCWD, previous, AT_FDCWD, bundle);
}

Error failValidation(std::string_view planPath, const ApplyUpdatePlan& plan, const ApplyUpdateRunState& state,
                     Error error) {
    auto helper = validateApplyUpdateHelper(plan.transaction_id);
    if (!helper)
        return error;
    // A run cut short after its exchange left the old build aside; a failure puts it back, so
    // that the failure reported is what is installed.
    if (std::optional<std::string> oldBuild = findApplyUpdateOldBuildAside(plan)) {
        if (auto restored = restoreApplyUpdateOldBuild(plan, *oldBuild); !restored) {
            warnWithError("ERROR: Update rollback failed after validation error: ", restored.error());
            error = Error::UpdateRollbackFailed;
        } else if (std::string stage = applyUpdateStagePath(plan); !stage.empty()) {
            // A stage that held the old build, or that the exchange emptied, belongs to no update
            // any more; one that still holds a build stays.
            if (applyUpdateLexicalParent(*oldBuild) == stage)
                removePlainApplyUpdateDirectoryIfPresent(stage);
            else
                (void)processIo().removeDir(AT_FDCWD, stage);
        }
    }
    cleanupApplyUpdateHelper(*helper);
    if (state.resultVerified) {
        if (auto published = publishApplyUpdateResult(plan, false, ApplyUpdatePhase::Validating, base::name(error));
            !published)
            warnWithError("ERROR: Could not publish update validation failure result: ", published.error());
    }
    if (state.planVerified) {
        if (auto removed = processIo().unlink(AT_FDCWD, planPath); !removed)
            warnWithError("Warning: Could not remove rejected update plan: ", removed.error());
    }
    if (auto gate = checkApplyUpdateRelaunchGate(plan); !gate) {
        warnWithError("Warning: Refusing to relaunch an unvalidated update target: ", gate.error());
        return error;
    }
    recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, error);
    return error;
}

}  // namespace

Result<void> runApplyUpdateManager(std::string_view planPath) {
    LoadedPlan loaded = TRY(loadApplyUpdatePlan(planPath));
    const ApplyUpdatePlan& plan = loaded.plan;
    // One run of a plan at a time: another run of it changes nothing.
    TRY(lockApplyUpdatePlan(processIo(), loaded.file.get()));
    TRY(awaitOtherPrograms(planPath, loaded));
    restoreInterruptedSwap(plan);
    // A run of this plan killed after its exchange left the new build installed: this run
    // finishes that update rather than starting another.
    std::optional<CommittedApplyUpdateSwap> committed = findCommittedApplyUpdateSwap(plan);

    ApplyUpdateRunState state;
    auto context = validateApplyUpdatePlanAndPaths(planPath, plan, state, committed ? &*committed : nullptr);
    if (!context)
        return base::fail(failValidation(planPath, plan, state, context.error()));

    auto helper = validateApplyUpdateHelper(plan.transaction_id);
    if (!helper) {
        (void)publishApplyUpdateResult(plan, false, ApplyUpdatePhase::Validating, base::name(helper.error()));
        if (auto cleaned = cleanupInvalidApplyUpdatePayloadState(plan, ApplyUpdatePhase::Validating); !cleaned)
            warnWithError("Warning: Could not invalidate failed update payload: ", cleaned.error());
        recoverApplyUpdateFailure(plan, ApplyUpdatePhase::Validating, false, helper.error());
        (void)processIo().unlink(AT_FDCWD, planPath);
        return base::fail(helper.error());
    }

    auto previous = committed ? finishCommittedApplyUpdateSwap(plan, *context, *committed, state)
                              : performApplyUpdateTransaction(plan, context->displayName, context->rootName,
                                                              context->manifestPresent, state);
    if (!previous)
        return base::fail(finishFailedApplyUpdate(plan, planPath, *helper, state, previous.error()));
    return finishSuccessfulApplyUpdate(plan, planPath, *helper, *previous, state);
}

}  // namespace extractor
