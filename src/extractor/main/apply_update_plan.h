// The update plan and the state of one update application run.
//
// The installed application writes the plan (".ferrowick-update-<transaction id>.json") into its
// channel root, copies the extractor next to it as "ferrowick-update-<transaction id>" and starts
// that copy with "--apply-update". The plan is read strictly (unknown keys are UnknownField,
// repeated ones DuplicateField, missing ones MissingField, wrong types UnexpectedToken) from at
// most kApplyUpdatePlanMaxBytes. Nothing in it is trusted until validation has proved it.
//
// Schema 1 plans name a retained tar archive of the new bundle (retained_tar_path); schema 2 plans
// name a prepared stage next to the installed bundle (staging_path) with the recipe it must match
// (recipe_path, recipe_sha256), as update preparation left them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "base/result.h"

namespace extractor {

inline constexpr std::size_t kApplyUpdatePlanMaxBytes = 65536;
inline constexpr std::string_view kApplyUpdateSelfExtractionFolder = "self-extraction";
inline constexpr std::string_view kApplyUpdateHelperPrefix = "ferrowick-update-";

struct ApplyUpdatePlan {
    std::uint32_t schema_version = 0;
    std::string transaction_id;
    std::string identifier;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string version;
    std::string hash;
    std::string channel_root;
    std::string app_bundle_path;
    std::string result_path;
    std::uint32_t parent_pid = 0;
    std::string retained_tar_path;
    std::optional<std::string> staging_path;
    std::optional<std::string> recipe_path;
    std::optional<std::string> recipe_sha256;
};

// The phase reached, as the result document names it. The transaction walks them in the order
// extracting, validating payload, waiting for parent, swapping, integrating, launching.
enum class ApplyUpdatePhase : std::uint8_t {
    Validating = 0,
    WaitingForParent = 1,
    Extracting = 2,
    ValidatingPayload = 3,
    Swapping = 4,
    Integrating = 5,
    Launching = 6,
    Complete = 7,
};

std::string_view applyUpdatePhaseText(ApplyUpdatePhase phase);

// What a run has reached; read after a failure to choose the result and the recovery.
struct ApplyUpdateRunState {
    ApplyUpdatePhase phase = ApplyUpdatePhase::Validating;
    bool swapStarted = false;
    bool planVerified = false;    // the plan file is proved to be the one in the channel root
    bool resultVerified = false;  // the result path is proved and may be written
};

// What validation hands to the transaction.
struct ValidatedApplyUpdateContext {
    std::string displayName;  // the installation's name before the update
    std::string rootName;     // the channel root's last component
    bool manifestPresent = false;
    std::string newDisplayName;  // a committed swap: the display name of the build now installed
};

// How far an earlier run of the same plan got once its exchange had put the new build at the
// bundle path (the update's commit point) before it was killed.
enum class CommittedApplyUpdateStep : std::uint8_t {
    OldBundleInStage,   // the old bundle still waits in the stage to be set aside
    OldBundleSetAside,  // the old bundle is at "<bundle>.previous"; no success result yet
    ResultPublished,    // the success result is written; only the cleanup was left
};

struct CommittedApplyUpdateSwap {
    CommittedApplyUpdateStep step = CommittedApplyUpdateStep::OldBundleInStage;
    std::string oldBundle;  // OldBundleInStage: the old bundle's path inside the stage
    bool launched = false;  // the earlier run had already started the new build
};

// The installed bundle's name and display name.
struct CurrentApplyUpdateIdentity {
    std::string name;
    std::optional<std::string> displayName;
};

// The apply side's lenient view of the prepared-update record: keys it does not declare (such as
// artifact_file) are skipped.
struct ApplyUpdatePreparedRecord {
    std::uint32_t schema_version = 0;
    std::string identifier;
    std::string channel;
    std::string platform;
    std::string arch;
    std::string version;
    std::string hash;
    std::string retained_tar_path;
    std::optional<std::string> staging_path;
    std::optional<std::string> recipe_path;
    std::optional<std::string> recipe_sha256;
};

// Reads a plan document; the JSON reader's errors under their own names.
base::Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view text);


// ".ferrowick-update-<id>.json" and ".ferrowick-update-<id>.result.json"; InvalidUpdatePlan for an
// id that breaks the transaction id rule.
base::Result<std::string> applyUpdatePlanName(std::string_view transactionId);
base::Result<std::string> applyUpdateResultName(std::string_view transactionId);

// The payload the plan names (retained_tar_path for schema 1, recipe_path for schema 2) after the
// payload keys were checked against the schema (InvalidUpdatePlan).
base::Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& plan);

// "<hash>.tar" (schema 1) or "<hash>.recipe.json" (schema 2).
std::string applyUpdatePayloadName(const ApplyUpdatePlan& plan);

// The stage: schema 1, "<bundle>.update-<transaction id>"; schema 2, staging_path (empty when
// missing).
std::string applyUpdateStagePath(const ApplyUpdatePlan& plan);

// <channel root>/self-extraction.
std::string applyUpdateSelfExtractionPath(const ApplyUpdatePlan& plan);

// bundle/Contents/Resources/<fileName>.
std::string applyUpdateBundleResourcePath(std::string_view bundlePath, std::string_view fileName);

// path + "/" + name ("/" + name below the root).
std::string joinApplyUpdatePath(std::string_view path, std::string_view name);

// The lexical parent: nullopt for "/" and for a path without a component.
std::optional<std::string_view> applyUpdateLexicalParent(std::string_view path);

}  // namespace extractor

template <>
struct base::json::Record<extractor::ApplyUpdatePlan> {
    using P = extractor::ApplyUpdatePlan;
    static constexpr FieldDesc fields[] = {
        required<&P::schema_version>("schema_version"),
        required<&P::transaction_id>("transaction_id"),
        required<&P::identifier>("identifier"),
        required<&P::channel>("channel"),
        required<&P::platform>("platform"),
        required<&P::arch>("arch"),
        required<&P::version>("version"),
        required<&P::hash>("hash"),
        required<&P::channel_root>("channel_root"),
        required<&P::app_bundle_path>("app_bundle_path"),
        required<&P::result_path>("result_path"),
        required<&P::parent_pid>("parent_pid"),
        optional<&P::retained_tar_path>("retained_tar_path"),
        optional<&P::staging_path>("staging_path"),
        optional<&P::recipe_path>("recipe_path"),
        optional<&P::recipe_sha256>("recipe_sha256"),
    };
};

template <>
struct base::json::Record<extractor::ApplyUpdatePreparedRecord> {
    using R = extractor::ApplyUpdatePreparedRecord;
    static constexpr FieldDesc fields[] = {
        required<&R::schema_version>("schema_version"),
        required<&R::identifier>("identifier"),
        required<&R::channel>("channel"),
        required<&R::platform>("platform"),
        required<&R::arch>("arch"),
        required<&R::version>("version"),
        required<&R::hash>("hash"),
        optional<&R::retained_tar_path>("retained_tar_path"),
        optional<&R::staging_path>("staging_path"),
        optional<&R::recipe_path>("recipe_path"),
        optional<&R::recipe_sha256>("recipe_sha256"),
    };
};
