// Validation of an update plan before anything is changed: every value, every path, the installed
// identity, the uninstall manifest, the prepared-update record of a schema 2 plan, and the proof
// that this process runs as the helper copy named after the plan's transaction id.
//
// Absolute paths from the plan must already be in lexical normal form; each must stand at the one
// place the channel root and the identity allow; each file or folder the update touches must be a
// physical child of its parent: of the expected kind, not a symbolic link, and with a real path
// equal to the parent's real path plus its own name. Everything runs on the main thread through
// the process-wide I/O context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/main/apply_update_plan.h"
#include "platform/io_context.h"

namespace extractor {

enum class ApplyUpdateChildKind : std::uint8_t { RegularFile, Folder };

// Steps 1 to 12 of validation; sets planVerified and resultVerified in state as they are proved.
//
// With committed set (an earlier run of this plan was killed after its exchange), every check
// stays but those the committed swap itself breaks: the prepared stage may be gone and the
// prepared-update record need not match (the stage was consumed and the success sweep removes
// the record). In their place the stage, when present, must be a folder child of the bundle's
// parent and the old bundle left in it a folder child of the stage. Schema 2: the bundle at the
// bundle path must pass proveApplyUpdateBundle; its display name is returned in newDisplayName
// (its tree is checked against the recipe by the transaction). Schema 1: the bundle path is
// proved by the transaction once it has compared it with the retained tar's tree, so that a
// bundle path that is not that tree is replaced as in a first run rather than refused here.
base::Result<ValidatedApplyUpdateContext> validateApplyUpdatePlanAndPaths(
    std::string_view planPath, const ApplyUpdatePlan& plan, ApplyUpdateRunState& state,
    const CommittedApplyUpdateSwap* committed = nullptr);

// Steps 1 to 4 of validation (the plan's values, the channel root below the identifier root,
// the plan file in it) and the install location rule of step 8, checked alone: a channel root
// where the channel root's lock may be taken. Changes nothing.
base::Result<void> checkApplyUpdateChannelRoot(std::string_view planPath, const ApplyUpdatePlan& plan);

// Proves that bundle, a child of folder, is a complete bundle of the planned build: its
// Contents, Resources, version.json, Contents/MacOS, launcher and bundle resource "uninstall" are
// physical children of the right kind, and version.json names the plan's identifier, version,
// channel and hash with a plain display name (InvalidUpdateIdentity). Returns the display name.
base::Result<std::string> proveApplyUpdateBundle(const ApplyUpdatePlan& plan, std::string_view folder,
                                                 std::string_view bundle);

// The running executable's path, once proved to be the helper copy for transactionId.
base::Result<std::string> validateApplyUpdateHelper(std::string_view transactionId);

// A non-empty absolute path without a zero byte that equals its lexical normal form.
base::Result<void> requireResolvedApplyUpdatePath(std::string_view path);

base::Result<void> requirePhysicalApplyUpdateChild(std::string_view parent, std::string_view child,
                                                   ApplyUpdateChildKind kind);

// The path is a folder, not a symbolic link to one.
base::Result<void> requireApplyUpdateDirectory(std::string_view path);

// HOME/Library/Application Support/<identifier> (HOME in lexical normal form).
base::Result<std::string> expectedApplyUpdateChannelRoot(std::string_view identifier, std::string_view channel);

base::Result<CurrentApplyUpdateIdentity> currentApplyUpdateIdentity(std::string_view bundlePath,
                                                                    std::string_view identifier,
                                                                    std::string_view channel);
base::Result<std::string> legacyApplyUpdateDisplayName(std::string_view bundlePath, std::string_view identifier,
                                                       std::string_view channel);

// The apply-side channel root name rule.
bool applyUpdateRootMatchesIdentity(std::string_view rootName, std::string_view channel, std::string_view name,
                                    std::optional<std::string_view> displayName);

// True when folder/fileName reads as a prepared-update record that names exactly this plan's
// build and payload; every failure reads as false.
bool applyUpdatePreparedStateMatchesPlan(std::string_view folder, std::string_view fileName,
                                         const ApplyUpdatePlan& plan);

base::Result<std::string> getEnvOwned(std::string_view name);

// The checks that must pass before a failed, unvalidated run may relaunch the application.
base::Result<void> checkApplyUpdateRelaunchGate(const ApplyUpdatePlan& plan);

// Steps 1 to 3 of the transaction shared with recovery: the pid as a signed process id and the
// wait of at most 1200 checks 100 ms apart.
base::Result<void> waitForApplyUpdateParent(std::uint32_t parentPid);

}  // namespace extractor
