// The refresh command: records the installed bundle's current version in the uninstall manifest,
// keeping the nonce, the token and everything else it names. It reads and rewrites the manifest
// under the channel root's lock (installation_lock.h).
#include "base/lexical_path.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/installation_lock.h"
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

    const std::string manifestPath = channelRoot + "/" + std::string(kMacosUninstallManifestName);
    // The manifest is proved before the lock, so that no lock file is made where no installation is.
    TRY(loadAndValidateMacosManifest(io, manifestPath, channelRoot));
    platform::UniqueFd root = TRY(io.openDir(AT_FDCWD, channelRoot, platform::Follow::No));
    // Held from the read to the write: an install or uninstall in between would be undone.
    platform::UniqueFd lock = TRY(takeInstallationLock(io, root.get(), kLongInstallationLockWait));
    const MacosUninstallManifest recorded = TRY(loadAndValidateMacosManifest(io, manifestPath, channelRoot));
    std::string version = TRY(readAndValidateInstalledMacosIdentity(io, recorded.app_bundle_path,
                                                                     recorded.identifier, recorded.channel));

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
