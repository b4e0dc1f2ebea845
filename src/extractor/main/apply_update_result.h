// The end of an update application run: the result document the application reads, the removal
// of a failed update's payload state, the relaunch of the previous application where that is
// safe, the removal of the helper copy, and the tail of a successful run.
//
// The result document (ApplyUpdateResult) is one JSON object written beside the plan with the
// atomic file write, mode 0666, members in this order: schema_version (1), transaction_id,
// success, phase, message, identifier, channel, version, hash; two-space indented, no line break
// after the closing brace.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "extractor/main/apply_update_plan.h"

namespace extractor {

inline constexpr std::string_view kApplyUpdateSuccessMessage = "Update applied successfully.";

// The document's bytes.
base::Result<std::string> composeApplyUpdateResult(const ApplyUpdatePlan& plan, bool success,
                                                   ApplyUpdatePhase phase, std::string_view message);

base::Result<void> publishApplyUpdateResult(const ApplyUpdatePlan& plan, bool success, ApplyUpdatePhase phase,
                                            std::string_view message);

// Deletes this update's payload state from the self-extraction folder; only for a failure while
// extracting or validating the payload.
base::Result<void> cleanupInvalidApplyUpdatePayloadState(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase);

// Starts the previous application again when that is safe; failures are written as warnings.
void recoverApplyUpdateFailure(const ApplyUpdatePlan& plan, ApplyUpdatePhase phase, bool swapStarted,
                               base::Error error);

// Deletes the helper copy; a failure is written as a warning.
void cleanupApplyUpdateHelper(std::string_view helperPath);

// Steps 1 to 6 after a failed transaction; returns error.
base::Error finishFailedApplyUpdate(const ApplyUpdatePlan& plan, std::string_view planPath,
                                    std::string_view helperPath, const ApplyUpdateRunState& state, base::Error error);

// The tail after a successful transaction that kept the old bundle at previousBundle.
base::Result<void> finishSuccessfulApplyUpdate(const ApplyUpdatePlan& plan, std::string_view planPath,
                                               std::string_view helperPath, std::string_view previousBundle,
                                               ApplyUpdateRunState& state);

}  // namespace extractor
