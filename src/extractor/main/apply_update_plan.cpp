/*
 * Reads the update plan and derives from it the names and paths the rest of the update uses.
 * Parsing checks only the document's form; which payload keys belong to which schema is checked
 * when the payload path is asked for. The other helpers build text without touching the disk.
 */
#include "extractor/main/apply_update_plan.h"

#include "base/hex.h"
#include "base/lexical_path.h"
#include "extractor/prepare_update/prepared_record.h"

namespace extractor {

using base::Error;
using base::Result;

std::string_view applyUpdatePhaseText(ApplyUpdatePhase phase) {
    switch (phase) {
    case ApplyUpdatePhase::Validating: return "validating";
    case ApplyUpdatePhase::WaitingForParent: return "waiting_for_parent";
    case ApplyUpdatePhase::Extracting: return "extracting";
    case ApplyUpdatePhase::ValidatingPayload: return "validating_payload";
    case ApplyUpdatePhase::Swapping: return "swapping";
    case ApplyUpdatePhase::Integrating: return "integrating";
    case ApplyUpdatePhase::Launching: return "launching";
    case ApplyUpdatePhase::Complete: return "complete";
    }
    return "validating";
}

Result<ApplyUpdatePlan> parseApplyUpdatePlan(std::string_view text) {
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Reject;
    options.maxBytes = kApplyUpdatePlanMaxBytes;
    // An oversized text gets the same error that the plan loader gives for an oversized file.
    options.tooLarge = Error::InvalidUpdatePlan;
    ApplyUpdatePlan plan;
    TRY(base::json::read(text, plan, options));
    return plan;
}

Result<std::string> applyUpdatePlanName(std::string_view transactionId) {
    if (!prepare_update::isTransactionId(transactionId))
        return base::fail(Error::InvalidUpdatePlan);
    // The lock code recognises plans by this same prefix and suffix, so a change here must be made
    // there too, or an uninstall would overlook running updates.
    return ".ferrowick-update-" + std::string(transactionId) + ".json";
}

Result<std::string> applyUpdateResultName(std::string_view transactionId) {
    if (!prepare_update::isTransactionId(transactionId))
        return base::fail(Error::InvalidUpdatePlan);
    return ".ferrowick-update-" + std::string(transactionId) + ".result.json";
}

// The returned view points into the plan, which must outlive it.
Result<std::string_view> applyUpdatePayloadPath(const ApplyUpdatePlan& plan) {
    if (plan.schema_version == 1) {
        // A missing retained_tar_path stays an empty string, so absent and empty are refused
        // alike. Keys of the other schema are refused too, which leaves exactly one payload per
        // plan.
        if (plan.staging_path || plan.recipe_path || plan.recipe_sha256 || plan.retained_tar_path.empty())
            return base::fail(Error::InvalidUpdatePlan);
        return std::string_view(plan.retained_tar_path);
    }
    if (plan.schema_version == 2) {
        if (!plan.retained_tar_path.empty() || !plan.staging_path || !plan.recipe_sha256 ||
            !base::isDigestText(*plan.recipe_sha256) || !plan.recipe_path)
            return base::fail(Error::InvalidUpdatePlan);
        return std::string_view(*plan.recipe_path);
    }
    return base::fail(Error::InvalidUpdatePlan);
}

std::string applyUpdatePayloadName(const ApplyUpdatePlan& plan) {
    // Any schema other than 2 gets the archive name here; unknown schemas are refused only by
    // applyUpdatePayloadPath.
    if (plan.schema_version == 2)
        return prepare_update::recipeFileName(plan.hash);
    return prepare_update::retainedArchiveName(plan.hash);
}

std::string joinApplyUpdatePath(std::string_view path, std::string_view name) {
    std::string out(path);
    // "/a" and "b" give "/a/b", while "/" and "b" give "/b" without a doubled slash.
    if (out.empty() || out.back() != '/')
        out += '/';
    out += name;
    return out;
}

std::string applyUpdateStagePath(const ApplyUpdatePlan& plan) {
    if (plan.schema_version == 2)
        return plan.staging_path.value_or(std::string());
    // For "/x/App.app" this is "/x/App.app.update-<id>", a sibling of the bundle.
    return plan.app_bundle_path + ".update-" + plan.transaction_id;
}

std::string applyUpdateSelfExtractionPath(const ApplyUpdatePlan& plan) {
    return joinApplyUpdatePath(plan.channel_root, kApplyUpdateSelfExtractionFolder);
}

std::string applyUpdateBundleResourcePath(std::string_view bundlePath, std::string_view fileName) {
    return std::string(bundlePath) + "/Contents/Resources/" + std::string(fileName);
}

std::optional<std::string_view> applyUpdateLexicalParent(std::string_view path) {
    if (base::lastComponent(path).empty())
        return std::nullopt;
    std::string_view parent = base::parentPath(path);
    // An empty parent is turned into nullopt, so callers never get an empty path to work on.
    if (parent.empty())
        return std::nullopt;
    return parent;
}

}  // namespace extractor
