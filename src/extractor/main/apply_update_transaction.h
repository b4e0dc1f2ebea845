// The update transaction: builds or verifies the new bundle in a stage folder next to the
// installed one, prepares it, checks it is a complete bundle of the planned build, waits for the
// application to exit, swaps the bundles, re-installs the uninstall integration and launches the
// new bundle. Every step after the swap has begun can be undone.
//
// The swap exchanges the staged bundle with the installed one in one step and only then moves the
// old bundle aside to "<bundle>.previous", so the bundle path holds a complete bundle at every
// instant; the rollbacks exchange back the same way.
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

// Deletes the folder's tree when path is a folder (not a link); every failure is ignored.
void removePlainApplyUpdateDirectoryIfPresent(std::string_view path);

// "/usr/bin/open" below MACOS_SYSTEM_ROOT of the process's environment map.
std::string applyUpdateOpenProgram();

// bundle/Contents/MacOS/launcher.
std::string applyUpdateLauncherPath(std::string_view bundlePath);

// Installs the uninstall manager and manifest for bundlePath in the plan's channel root.
base::Result<void> applyUpdatePlatformIntegration(std::string_view bundlePath, std::string_view name,
                                                  const ApplyUpdatePlan& plan, std::optional<std::string_view> hash,
                                                  std::string_view installRootName);

// Deletes the record and recipe file of a schema 2 plan whose prepared stage is gone, so that a
// later preparation does not trust a record naming a missing stage. The record goes only when it
// names this plan's build and stage.
void forgetApplyUpdatePreparedState(const ApplyUpdatePlan& plan);

}  // namespace extractor
