// An update in progress, as other programs see it: every update application run holds an
// exclusive lock (flock) on its plan file from the moment it has read the plan until it ends, the
// file's deletion at its end included. A second run of the same plan finds the lock taken and
// ends with InstallationBusy before it changes anything, and an uninstall does not run beside an
// update (holdApplyUpdatePlans). The lock goes with the process, so a killed run's rerun finds
// the plan free.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace extractor {

// Takes the plan's lock through the plan file's open handle; InstallationBusy when another run
// (or an uninstall) holds it.
base::Result<void> lockApplyUpdatePlan(platform::IoContext& io, int planFd);

// ".ferrowick-update-" followed by a transaction id and ".json".
bool isApplyUpdatePlanName(std::string_view name);

// For an uninstall holding the channel root's lock: takes the lock of every plan file in the
// channel root and keeps them until the handles close, so that an update application started
// meanwhile finds its plan taken and changes nothing. InstallationBusy when an update
// application holds one.
base::Result<std::vector<platform::UniqueFd>> holdApplyUpdatePlans(platform::IoContext& io, int channelRootFd);

}  // namespace extractor
