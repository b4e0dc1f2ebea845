// Roles that this build does not carry yet. The dispatch reaches each of them; each fails with
// RoleNotAvailable until its implementation replaces the definition here.
#include "extractor/main/uninstall_manager.h"

namespace extractor {

using base::Error;
using base::Result;

Result<MacosManagerCommand> parseMacosManagerCommand(std::span<const std::string>) {
    return base::fail(Error::RoleNotAvailable);
}

Result<void> uninstallMacos(bool, bool) { return base::fail(Error::RoleNotAvailable); }

Result<void> bootstrapMacosInstall(std::string_view) { return base::fail(Error::RoleNotAvailable); }

Result<void> refreshMacosUninstallMetadata() { return base::fail(Error::RoleNotAvailable); }

}  // namespace extractor
