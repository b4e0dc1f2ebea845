// The update transaction: builds or verifies the new bundle in a stage folder next to the
// installed one, prepares it, checks it is a complete bundle of the planned build, waits for the
// application to exit, swaps the bundles, re-installs the uninstall integration and launches the
// new bundle. Every step after the swap has begun can be undone.
//
// The swap exchanges the staged bundle with the installed one in one step and only then moves the
// old bundle aside to "<bundle>.previous", so the bundle path holds a complete bundle at every
// instant; the rollbacks exchange back the same way.
//
// The exchange is the update's commit point: a run of the same plan after a kill past it finishes
// the update (findCommittedApplyUpdateSwap, finishCommittedApplyUpdateSwap) instead of starting
// over from a stage that no longer holds the new bundle. Only evidence of this plan's exchange
// counts, and success is never reported for a bundle path that does not hold the new build.
//
// Progress is reported through the run state's phase and swapStarted, which the caller reads
// after a failure. On success the path of the kept previous bundle is returned for the caller to
// delete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/main/apply_update_plan.h"

namespace extractor {

base::Result<std::string> performApplyUpdateTransaction(const ApplyUpdatePlan& plan, std::string_view displayName,
                                                        std::string_view rootName, bool manifestPresent,
                                                        ApplyUpdateRunState& state);

// Recognises, without changing anything, a run of this plan killed after its exchange, the
// update's commit point: only for the helper copy, when the bundle path is a folder whose
// version.json names the plan's identifier, channel and hash, and
//  - the result path already holds this plan's success result (ResultPublished; the old bundle
//    may then be partly or wholly removed); or
//  - the stage no longer holds a bundle of the plan's build, as the exchange leaves it: with no
//    "<bundle>.previous", the stage holds the old bundle as its one ".app" folder
//    (OldBundleInStage); with "<bundle>.previous" holding the old bundle, the stage is empty or,
//    after the launch, gone (OldBundleSetAside). The old bundle is a folder whose version.json
//    names the identifier and channel but not the plan's hash.
// A stage in any other state (holding the plan's build, several entries, the old bundle while
// "<bundle>.previous" exists too, not a folder, unreadable) means the exchange never happened:
// the run is a first run. A schema 1 run leaves no stage before it extracts, so its committed
// states are checked again by the transaction (finishCommittedApplyUpdateSwap).
std::optional<CommittedApplyUpdateSwap> findCommittedApplyUpdateSwap(const ApplyUpdatePlan& plan);

// Finishes a committed swap that validation accepted: sets the old bundle aside, integrates and
// launches as the transaction does (each only where the killed run had not), removes what is
// left of the stage, and returns the previous bundle path like the transaction. Failures roll
// back as the transaction's do. ResultPublished aside, the bundle at the bundle path must first
// prove to be the new build:
//  - schema 2: the plan's recipe (its digest checked) describes its tree exactly. A bundle that
//    fails is rolled back as after the exchange (the old bundle put back, the previous
//    integration re-installed where it may have been replaced), with the phase validating
//    payload and swapStarted set, so that the caller relaunches the old bundle;
//  - schema 1: the old bundle is set aside, the retained tar is extracted into a fresh update
//    stage and its bundle compared with the bundle path (sameTree). The same tree finishes the
//    committed swap; another tree was no new build of this plan, and the run goes on as a first
//    run from the executables report on: it proves the staged bundle, waits for the application,
//    swaps (deleting the stale "<bundle>.previous") and launches. A failure to extract or compare
//    is handled as the first run's (stage removed, phase extracting).
base::Result<std::string> finishCommittedApplyUpdateSwap(const ApplyUpdatePlan& plan,
                                                         const ValidatedApplyUpdateContext& context,
                                                         const CommittedApplyUpdateSwap& committed,
                                                         ApplyUpdateRunState& state);

// Where a copy of the old build waits aside while the bundle path holds no old build, as a run cut
// short after its exchange leaves it: at "<bundle>.previous", or as the one bundle of the old
// build in the stage (other entries there aside). Nothing when the bundle path holds a bundle of
// the plan's identifier and channel but another build (the installed one; a copy aside is then a
// stale leftover) or when this plan's success result is written (the new build was proved and
// the old one may be partly removed). Only for the helper copy. A run that ends without proving
// the new build puts this copy back (restoreApplyUpdateOldBuild) before it reports its failure,
// and a first run does so before it starts: no run deletes the only copy of the old build while
// the bundle path holds no proved new build.
std::optional<std::string> findApplyUpdateOldBuildAside(const ApplyUpdatePlan& plan);

// Puts the old build at oldBuild back at the bundle path in one exchange and deletes what it
// displaced.
base::Result<void> restoreApplyUpdateOldBuild(const ApplyUpdatePlan& plan, std::string_view oldBuild);

// Deletes the folder's tree when path is a folder (not a link); every failure is ignored.
void removePlainApplyUpdateDirectoryIfPresent(std::string_view path);

// "/usr/bin/open" below MACOS_SYSTEM_ROOT of the process's environment map.
std::string applyUpdateOpenProgram();

// bundle/Contents/MacOS/launcher.
std::string applyUpdateLauncherPath(std::string_view bundlePath);

// Installs the uninstall manager and manifest for bundlePath in the plan's channel root, under the
// channel root's lock (installation_lock.h), waiting for it up to kLongInstallationLockWait.
base::Result<void> applyUpdatePlatformIntegration(std::string_view bundlePath, std::string_view name,
                                                  const ApplyUpdatePlan& plan, std::optional<std::string_view> hash,
                                                  std::string_view installRootName);

// Deletes the record and recipe file of a schema 2 plan whose prepared stage is gone, so that a
// later preparation does not trust a record naming a missing stage. The record goes only when it
// names this plan's build and stage.
void forgetApplyUpdatePreparedState(const ApplyUpdatePlan& plan);

}  // namespace extractor
