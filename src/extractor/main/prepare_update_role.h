// Update preparation as a role of the extractor: hands the request path, the process-wide I/O
// context and the environment to the update-preparation module.
#pragma once

#include <string_view>

#include "base/result.h"

namespace extractor {

base::Result<void> runPrepareUpdate(std::string_view requestPath);

}  // namespace extractor
