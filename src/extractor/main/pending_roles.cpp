// Roles that this build does not carry yet. The dispatch reaches each of them; each fails with
// RoleNotAvailable until its implementation replaces the definition here.
#include "extractor/main/apply_update_manager.h"

namespace extractor {

using base::Error;
using base::Result;

Result<void> runApplyUpdateManager(std::string_view) { return base::fail(Error::RoleNotAvailable); }

}  // namespace extractor
