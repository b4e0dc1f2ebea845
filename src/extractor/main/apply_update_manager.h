// Update application: the role of the helper copy that the installed application starts with an
// update plan.
#pragma once

#include <string_view>

#include "base/result.h"

namespace extractor {

base::Result<void> runApplyUpdateManager(std::string_view planPath);

}  // namespace extractor
