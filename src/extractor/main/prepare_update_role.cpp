/*
 * Fetches the I/O context and environment at call time, so setProcessContext must run first for
 * preparation to see HOME-like variables.
 */
#include "extractor/main/prepare_update_role.h"

#include <memory_resource>

#include "extractor/main/process_state.h"
#include "extractor/prepare_update/run.h"

namespace extractor {

base::Result<void> runPrepareUpdate(std::string_view requestPath) {
    return prepare_update::run(std::pmr::get_default_resource(), processIo(), processEnvironment(), requestPath);
}

}  // namespace extractor
