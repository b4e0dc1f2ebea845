/*
 * Closes an update run once the transaction has failed or succeeded. Both endings publish the JSON
 * result first, then clean up state on disk, and delete the helper copy and the plan file last.
 * The failing path uses the phase reached and whether the swap began to decide which payload files
 * go and whether the old application is started again. The succeeding path sweeps leftovers of any
 * build, drops the previous bundle and retries a result that could not be written. Cleanup trouble
 * becomes a warning on the diagnostic output and does not change the value returned.
 */
#include "extractor/main/apply_update_result.h"

#include <fcntl.h>

#include "base/diagnostics.h"
#include "base/json_writer.h"
#include "base/lexical_path.h"
#include "extractor/main/apply_update_transaction.h"
#include "extractor/main/apply_update_validate.h"
#include "extractor/main/process_state.h"
#include "extractor/prepare_update/prepared_record.h"
#include "platform/folder_listing.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

constexpr std::uint32_t kResultMode = 0666;
constexpr std::string_view kRecordName = prepare_update::kPreparedRecordFileName;

// The text brings its own separator, usually ": ", because "error.<name>" is appended directly
// after it.
void warnWithError(std::string_view text, Error error) {
    base::writeDiagnostic(std::string(text) + "error." + std::string(base::name(error)) + "\n");
}

bool isLowerHexId(std::string_view text) { return prepare_update::isTransactionId(text); }

// Names of this build's payload state besides the payload itself (H the hash, T any transaction
// id): H.tar.previous, H.tar.T.partial, .H.T.tar.zst and .H.T.tar.zst.partial.
bool isBuildLeftover(std::string_view name, std::string_view hash) {
    std::string h(hash);
    if (name == h + ".tar.previous")
        return true;
    std::string tarPrefix = h + ".tar.";
    // The exact length keeps prefix, id and suffix from overlapping and leaves no room for extra
    // text. With the hash "ab" the prefix "ab.tar." has 7 characters, so a match has 7 + 32 + 8 =
    // 47.
    if (name.starts_with(tarPrefix) && name.ends_with(".partial") &&
        name.size() == tarPrefix.size() + 32 + std::string_view(".partial").size())
        return isLowerHexId(name.substr(tarPrefix.size(), 32));
    std::string dotPrefix = "." + h + ".";
    // The minimum length keeps the second substr below within the name, since a start past the end
    // throws. A name of exactly that length gives an empty rest, which matches neither ending.
    if (name.starts_with(dotPrefix) && name.size() >= dotPrefix.size() + 32) {
        std::string_view id = name.substr(dotPrefix.size(), 32);
        std::string_view rest = name.substr(dotPrefix.size() + 32);
        return isLowerHexId(id) && (rest == ".tar.zst" || rest == ".tar.zst.partial");
    }
    return false;
}

// Looser than isBuildLeftover: the middle of a ".partial" name is not checked, and no name here
// tells which build a record belongs to. The caller must therefore compare the record with the
// plan before deleting it.
bool isRecordName(std::string_view name) {
    return name == kRecordName || name == std::string(kRecordName) + ".previous" ||
           (name.starts_with(std::string(kRecordName) + ".") && name.ends_with(".partial"));
}

// Only a failure to start the child is noticed; how it ends is not waited for.
void relaunch(const ApplyUpdatePlan& plan) {
    platform::ChildCommand open;
    open.program = applyUpdateOpenProgram();
    open.arguments = {plan.app_bundle_path};
    if (auto started = processIo().startDetachedChild(open); !started)
        warnWithError("Warning: Could not relaunch the previous application after update failure: ", started.error());
}

void deletePlan(std::string_view planPath) { (void)processIo().unlink(AT_FDCWD, planPath); }

// Sweeps stale update state from the self-extraction folder after a successful update.
void sweepCommittedState(const ApplyUpdatePlan& plan) {
    auto payload = applyUpdatePayloadPath(plan);
    // The lambda gives TRY a Result to return into, so a path, open or listing error ends the
    // sweep early and becomes the single warning after it. Files removed by then stay removed.
    Result<void> swept = [&]() -> Result<void> {
        if (!payload)
            return base::fail(payload.error());
        std::optional<std::string_view> folder = applyUpdateLexicalParent(*payload);
        if (!folder)
            return base::fail(Error::InvalidUpdatePath);
        std::string_view kept = base::lastComponent(*payload);
        platform::IoContext& io = processIo();
        platform::FolderListing listing(TRY(io.openDir(AT_FDCWD, *folder, platform::Follow::No)));
        for (;;) {
            std::string name(TRY(listing.next()));
            // An empty name marks the end of the folder.
            if (name.empty())
                return base::ok();
            // Tested before the suffixes, because the payload's own name may match one of them,
            // such as ".tar".
            if (name == kept)
                continue;
            // Matches by name alone, without the plan's hash, so leftovers of other builds go too.
            // That is wider than the cleanup after a failure, which keeps to this plan's build.
            bool candidate = name == kRecordName || name.starts_with(std::string(kRecordName) + ".") ||
                             name.ends_with(".tar") || name.ends_with(".recipe.json") ||
                             name.ends_with(".tar.previous") || name.ends_with(".tar.zst") ||
                             name.ends_with(".partial");
            if (!candidate)
                continue;
            auto status = io.stat(listing.fd(), name, platform::Follow::No);
            // A folder or link with a matching name is left in place. A failed stat passes this
            // test and is reported below as a failed removal, after which the loop goes on.
            if (status && status->kind != platform::FileKind::File) {
                base::writeDiagnostic("Warning: Refusing to remove non-file update state: " + name + "\n");
                continue;
            }
            auto removed = status ? io.unlink(listing.fd(), name) : Result<void>(base::fail(status.error()));
            if (!removed)
                warnWithError("Warning: Could not remove stale update state " + name + ": ", removed.error());
        }
    }();
    if (!swept)
        warnWithError("Warning: Could not clean stale committed update state: ", swept.error());
}

void removePreviousBundle(std::string_view previousBundle) {
    platform::IoContext& io = processIo();
    Result<void> removed = [&]() -> Result<void> {
        auto status = io.stat(AT_FDCWD, previousBundle, platform::Follow::No);
        if (!status) {
            // Nothing at the path, or a parent that is not a folder, counts as already removed.
            if (status.error() == Error::FileNotFound || status.error() == Error::NotDir)
                return base::ok();
            return base::fail(status.error());
        }
        // The stat does not follow links, so a link to a folder is refused here rather than having
        // its target deleted.
        if (status->kind != platform::FileKind::Directory)
            return base::fail(Error::InvalidUpdatePath);
        return platform::removeTree(io, AT_FDCWD, previousBundle);
    }();
    if (!removed)
        warnWithError("Warning: Could not remove previous application after update: ", removed.error());
}

}  // namespace

// The bytes must depend on the arguments alone. A later run composes the success result again and
// compares it with the file byte for byte to learn that an earlier run got this far; a timestamp,
// for example, would break that match.
Result<std::string> composeApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                             std::string_view message) {
    base::json::StringOutput output;
    base::json::Writer writer(output, base::json::Layout::Indented);
    TRY(writer.beginObject());
    TRY(writer.key("schema_version"));
    // The result's own version, which stays 1 even for a plan whose schema_version is 2.
    TRY(writer.unsignedInteger(1));
    TRY(writer.key("transaction_id"));
    TRY(writer.string(plan.transaction_id));
    TRY(writer.key("success"));
    TRY(writer.boolean(success));
    TRY(writer.key("phase"));
    TRY(writer.string(applyUpdatePhaseText(phase)));
    TRY(writer.key("message"));
    TRY(writer.string(message));
    TRY(writer.key("identifier"));
    TRY(writer.string(plan.identifier));
    TRY(writer.key("channel"));
    TRY(writer.string(plan.channel));
    TRY(writer.key("version"));
    TRY(writer.string(plan.version));
    TRY(writer.key("hash"));
    TRY(writer.string(plan.hash));
    TRY(writer.endObject());
    return output.take();
}

Result<void> publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                      std::string_view message) {
    // Composed before the folder is touched, so a failure here leaves an earlier result as it was.
    std::string document = TRY(composeApplyUpdateResult(plan, success, phase, message));
    platform::IoContext& io = processIo();
    std::optional<std::string_view> folder = applyUpdateLexicalParent(plan.result_path);
    if (!folder)
        return base::fail(Error::InvalidUpdatePath);
    platform::UniqueFd dir = TRY(io.openDir(AT_FDCWD, *folder, platform::Follow::No));
    return platform::atomicWriteFile(io, dir.get(), base::lastComponent(plan.result_path), document, kResultMode);
}

Result<void> cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase) {
    // Later failures do not put the payload in doubt: one while waiting for the parent, for
    // example, leaves these files in place.
    if (phase != ApplyUpdatePhase::Extracting && phase != ApplyUpdatePhase::ValidatingPayload)
        return base::ok();
    std::string_view payload = TRY(applyUpdatePayloadPath(plan));
    if (payload.empty())
        return base::fail(Error::InvalidUpdatePath);
    std::optional<std::string_view> folder = applyUpdateLexicalParent(payload);
    if (!folder)
        return base::fail(Error::InvalidUpdatePath);
    std::string folderPath(*folder);
    std::string_view payloadName = base::lastComponent(payload);
    platform::IoContext& io = processIo();
    platform::FolderListing listing(TRY(io.openDir(AT_FDCWD, folderPath, platform::Follow::No)));
    for (;;) {
        std::string name(TRY(listing.next()));
        if (name.empty())
            return base::ok();
        auto status = io.stat(listing.fd(), name, platform::Follow::No);
        // Entries that cannot be examined or are not plain files are passed over without a
        // warning.
        if (!status || status->kind != platform::FileKind::File)
            continue;
        // Unlike the sweep after a success, this deletes the payload itself and spares files of
        // other builds. The order matters for cost: the record is compared with the plan only when
        // the name is a record's.
        bool ours = name == payloadName || isBuildLeftover(name, plan.hash) ||
                    (isRecordName(name) && applyUpdatePreparedStateMatchesPlan(folderPath, name, plan));
        if (!ours)
            continue;
        // A file that cannot be deleted does not stop the loop, so the returned error covers only
        // the paths and the listing.
        if (auto removed = io.unlink(listing.fd(), name); !removed)
            warnWithError("Warning: Could not invalidate failed update state " + name + ": ", removed.error());
    }
}

void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool swapStarted, Error error) {
    // After a failed rollback the bundle path may not hold a usable old bundle, so nothing is
    // started.
    if (phase == ApplyUpdatePhase::Complete || error == Error::UpdateRollbackFailed)
        return;
    // In an uninterrupted run the swap begins only after the wait for the parent, so there is no
    // second wait here.
    if (swapStarted) {
        relaunch(plan);
        return;
    }
    // These phases come before the wait for the parent. A failure in WaitingForParent is the wait
    // itself failing, so the parent may still be running and no relaunch is tried.
    if (phase != ApplyUpdatePhase::Validating && phase != ApplyUpdatePhase::Extracting &&
        phase != ApplyUpdatePhase::ValidatingPayload)
        return;
    if (auto waited = waitForApplyUpdateParent(plan.parent_pid); !waited) {
        warnWithError("Warning: Could not safely relaunch the previous application after update failure: ",
                      waited.error());
        return;
    }
    relaunch(plan);
}

void cleanupApplyUpdateHelper(std::string_view helperPath) {
    if (auto removed = processIo().unlink(AT_FDCWD, helperPath); !removed)
        warnWithError("Warning: Could not remove update helper: ", removed.error());
}

Error finishFailedApplyUpdate(const ApplyUpdatePlan& plan, std::string_view planPath, std::string_view helperPath,
                              const ApplyUpdateRunState& state, Error error) {
    // Published before the relaunch below, so the application can find the result when it starts.
    // The message is the error's name.
    if (auto published = publishApplyUpdateResult(plan, false, state.phase, base::name(error)); !published)
        warnWithError("ERROR: Could not publish update failure result: ", published.error());
    if (auto cleaned = cleanupInvalidApplyUpdatePayloadState(plan, state.phase); !cleaned)
        warnWithError("Warning: Could not invalidate failed update payload: ", cleaned.error());
    recoverApplyUpdateFailure(plan, state.phase, state.swapStarted, error);
    cleanupApplyUpdateHelper(helperPath);
    deletePlan(planPath);
    // The transaction's error is returned even when one of the steps above failed.
    return error;
}

Result<void> finishSuccessfulApplyUpdate(const ApplyUpdatePlan& plan, std::string_view planPath,
                                         std::string_view helperPath, std::string_view previousBundle,
                                         ApplyUpdateRunState& state) {
    // Set before publishing because the phase is written into the result, and a later run
    // recognises success only with Complete.
    state.phase = ApplyUpdatePhase::Complete;
    // Must come before the old bundle is removed. If the run is killed during that removal, the
    // next one finds this result and neither integrates, launches nor needs the old bundle again.
    auto published = publishApplyUpdateResult(plan, true, state.phase, kApplyUpdateSuccessMessage);
    if (!published)
        warnWithError("Warning: Will retry update result publication after cleanup: ", published.error());
    sweepCommittedState(plan);
    removePreviousBundle(previousBundle);
    if (!published) {
        // The cleanup has freed disk space by now, so a write that failed for lack of it can
        // succeed.
        auto retried = publishApplyUpdateResult(plan, true, state.phase, kApplyUpdateSuccessMessage);
        if (!retried) {
            (void)processIo().unlink(AT_FDCWD, helperPath);
            deletePlan(planPath);
            // The new bundle stays installed; this error says only that the result could not be
            // written.
            return base::fail(retried.error());
        }
    }
    cleanupApplyUpdateHelper(helperPath);
    deletePlan(planPath);
    return base::ok();
}

}  // namespace extractor
