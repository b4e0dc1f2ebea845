// The self-extraction install: the role of the extractor inside a self-extracting application
// bundle. Reads HOME from the process environment.
#pragma once

#include "base/result.h"

namespace extractor {

base::Result<void> runSelfExtractionInstall();

}  // namespace extractor
