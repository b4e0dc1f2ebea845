/*
 * Uses file locks on update plans to keep an uninstall and an update apart. Both sides go through
 * the same non-blocking lock call, so whichever comes second fails at once instead of waiting. The
 * lock lives as long as the open handle.
 */
#include "extractor/main/apply_update_lock.h"

#include <string>

#include "extractor/prepare_update/prepared_record.h"

namespace extractor {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kPlanPrefix = ".ferrowick-update-";
constexpr std::string_view kPlanSuffix = ".json";

}  // namespace

Result<void> lockApplyUpdatePlan(platform::IoContext& io, int planFd) {
    if (!TRY(io.tryLockExclusive(planFd)))
        return base::fail(Error::InstallationBusy);
    return base::ok();
}

bool isApplyUpdatePlanName(std::string_view name) {
    if (!name.starts_with(kPlanPrefix) || !name.ends_with(kPlanSuffix))
        return false;
    // The prefix ends in "-", which the suffix doesn't contain, so the two can't overlap and both
    // cuts stay within the name.
    name.remove_prefix(kPlanPrefix.size());
    name.remove_suffix(kPlanSuffix.size());
    return prepare_update::isTransactionId(name);
}

Result<std::vector<platform::UniqueFd>> holdApplyUpdatePlans(platform::IoContext& io, int channelRootFd) {
    std::vector<platform::UniqueFd> held;
    for (const std::string& name : TRY(platform::listNames(io, channelRootFd, isApplyUpdatePlanName))) {
        // Only regular files are plans; anything else under such a name is left alone.
        auto status = io.stat(channelRootFd, name, platform::Follow::No);
        if (!status && status.error() == Error::FileNotFound)
            continue;
        if (!status)
            return base::fail(status.error());
        if (status->kind != platform::FileKind::File)
            continue;
        auto plan = io.openRead(channelRootFd, name, platform::Follow::No);
        // The file can vanish or become a symlink between the stat and this open.
        if (!plan && (plan.error() == Error::FileNotFound || plan.error() == Error::SymLinkLoop))
            continue;  // an update that ended meanwhile, or no longer a plan
        if (!plan)
            return base::fail(plan.error());
        // A busy plan ends the whole call; the handles gathered so far close with the vector,
        // which gives their locks back.
        TRY(lockApplyUpdatePlan(io, plan->get()));
        held.push_back(std::move(*plan));
    }
    return held;
}

}  // namespace extractor
