// The bootstrap command: registers the installation of the bundle that carries this manager at a
// channel root the application names.
#include "base/lexical_path.h"
#include "extractor/main/bootstrap_trace.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/install_names.h"
#include "extractor/main/installation_lock.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manager.h"
#include "extractor/main/uninstall_manifest.h"

namespace extractor {

using base::Error;
using base::Result;
using platform::Follow;
using platform::IoContext;

namespace {

// The bundle around the running manager, which must be the real file
// <bundle>.app/Contents/Resources/uninstall.
Result<std::string> bundleOfRunningManager(IoContext& io) {
    std::string program = TRY(io.executablePath());
    // The file name is compared first, so a program started under another name is refused before
    // any file is opened.
    if (base::lastComponent(program) != kMacosUninstallManagerName)
        return base::fail(Error::InvalidUninstallLocation);
    {
        // The open does not follow a symbolic link in the last component, and the kind is read
        // from the open descriptor, so the check covers the very file that was opened.
        platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, program, Follow::No));
        platform::FileStat st = TRY(io.fstat(file.get()));
        if (st.kind != platform::FileKind::File)
            return base::fail(Error::InvalidUninstallLocation);
    }
    // Catches what the open above cannot: a symbolic link in one of the parent folders makes the
    // real path differ from the program path.
    std::string real = TRY(io.realPath(program));
    if (real != program)
        return base::fail(Error::InvalidUninstallLocation);

    // Three steps up from /Applications/Demo.app/Contents/Resources/uninstall give
    // .../Contents/Resources, .../Contents and /Applications/Demo.app. These are views into
    // program, so the bundle path must be copied before it is returned.
    std::string_view resources = base::parentPath(program);
    std::string_view contents = base::parentPath(resources);
    std::string_view bundle = base::parentPath(contents);
    if (base::lastComponent(resources) != "Resources" || base::lastComponent(contents) != "Contents")
        return base::fail(Error::InvalidUninstallLocation);
    std::string_view bundleName = base::lastComponent(bundle);
    if (bundleName.size() < 4 || !bundleName.ends_with(".app"))
        return base::fail(Error::InvalidUninstallLocation);
    auto st = io.stat(AT_FDCWD, bundle, Follow::No);
    // A missing bundle folder counts as a wrong location; other stat errors are passed on
    // unchanged so that the real cause is reported.
    if (!st) {
        if (st.error() == Error::FileNotFound)
            return base::fail(Error::InvalidUninstallLocation);
        return base::fail(st.error());
    }
    if (st->kind != platform::FileKind::Directory)
        return base::fail(Error::InvalidUninstallLocation);
    return std::string(bundle);
}

}  // namespace

Result<BootstrapMetadata> readBootstrapMetadata(IoContext& io, std::string_view path) {
    platform::UniqueFd file = TRY(io.openRead(AT_FDCWD, path, Follow::No));
    std::string text = TRY(platform::readAll(io, file.get(), kBundleIdentityMaxBytes));
    BootstrapIdentityView view = TRY(parseBundleIdentity<BootstrapIdentityView>(text));

    BootstrapMetadata metadata;
    // A display name takes precedence over the plain name, even an empty one, which the check
    // below then refuses.
    metadata.name = view.displayName ? std::move(*view.displayName) : std::move(view.name);
    // The identifier, channel and hash are tested before they are moved out of view. The version
    // must be present but is not returned; a hash may be absent, yet one that is given must be a
    // safe component.
    if (!isPlainDisplayText(metadata.name) || view.version.empty() || !isSafeMacosComponent(view.identifier) ||
        !isBuildChannel(view.channel) || (view.hash && !isSafeMacosComponent(*view.hash)))
        return base::fail(Error::InvalidInstalledIdentity);
    metadata.identifier = std::move(view.identifier);
    metadata.channel = std::move(view.channel);
    metadata.hash = std::move(view.hash);
    return metadata;
}

// Checks the bundle, the spelling of the root path and the metadata before the root is opened, so
// a failure in those leaves the root untouched. Each phase is announced before its work starts,
// because a failure report names the phase last set.
Result<void> bootstrapMacosInstall(std::string_view rootPath) {
    IoContext& io = processIo();

    bootstrapTrace("macos: validate bundled manager");
    std::string bundle = TRY(bundleOfRunningManager(io));

    bootstrapTrace("macos: validate requested root");
    // The empty test must come first, since front() needs at least one character. A path such as
    // /data/x/../stable is refused because its normal form, /data/stable, differs from it.
    if (rootPath.empty() || rootPath.front() != '/' || base::lexicalNormalForm(rootPath) != rootPath)
        return base::fail(Error::InvalidUninstallLocation);

    bootstrapTrace("macos: read version metadata");
    BootstrapMetadata metadata = TRY(readBootstrapMetadata(io, bundle + "/Contents/Resources/version.json"));

    bootstrapTrace("macos: install integration");
    MacosInstallIdentity identity;
    identity.identifier = metadata.identifier;
    identity.name = metadata.name;
    identity.channel = metadata.channel;
    identity.hash = metadata.hash;
    // For a root of /data/demo/stable this is "stable".
    identity.install_root_name = std::string(base::lastComponent(rootPath));
    {
        // The root is proved a channel root before its lock file is made, and the manager and
        // manifest are written under the lock, so no install or uninstall runs in between.
        MacosInstallRoot root = TRY(openMacosInstallRoot(io, rootPath, identity));
        // Declared after root, so it is destroyed before root, whose folder descriptor it was
        // taken through.
        platform::UniqueFd lock = TRY(takeInstallationLock(io, root.folder.get(), kLongInstallationLockWait));
        TRY(installMacosUninstallManagerInRoot(io, root, bundle, bundle, identity));
        // Temporary files of an earlier write cut short would otherwise stay for ever.
        TRY(platform::removeAtomicWriteLeftovers(io, root.folder.get()));
    }

    bootstrapTrace("macos: complete");
    return base::ok();
}

}  // namespace extractor
