// The refresh command: records the installed bundle's current version in the uninstall manifest,
// keeping the nonce, the token and everything else it names.
#include "base/lexical_path.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manager.h"
#include "extractor/main/uninstall_manifest.h"

namespace extractor {

using base::Error;
using base::Result;

Result<void> refreshMacosUninstallMetadata() {
    platform::IoContext& io = processIo();

    std::string program = TRY(io.executablePath());
    if (base::lastComponent(program) != kMacosUninstallManagerName || program.find('/') == std::string::npos)
        return base::fail(Error::InvalidUninstallLocation);
    std::string channelRoot(base::parentPath(program));

    const MacosUninstallManifest recorded = TRY(
        loadAndValidateMacosManifest(io, channelRoot + "/" + std::string(kMacosUninstallManifestName), channelRoot));
    std::string version = TRY(readAndValidateInstalledMacosIdentity(io, recorded.app_bundle_path,
                                                                     recorded.identifier, recorded.channel));
    platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, channelRoot, platform::Follow::No));

    MacosUninstallManifest refreshed = recorded;
    refreshed.schema_version = 1;
    refreshed.version = version;
    refreshed.data_path_versions = {1};
    if (!refreshed.install_root_name)
        refreshed.install_root_name = std::string(base::lastComponent(channelRoot));
    TRY(writeMacosUninstallManifest(io, root.get(), refreshed));
    // Temporary files of an earlier write cut short would otherwise stay for ever.
    return platform::removeAtomicWriteLeftovers(io, root.get());
}

}  // namespace extractor
