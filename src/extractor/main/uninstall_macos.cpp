// The uninstall command and the walk to an identifier folder below the home folder's Library.
#include <array>
#include <cstdio>
#include <vector>

#include "base/diagnostics.h"
#include "base/lexical_path.h"
#include "extractor/macos_uninstall_prompt/macos_uninstall_prompt.h"
#include "extractor/main/apply_update_lock.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/installation_lock.h"
#include "extractor/main/process_state.h"
#include "extractor/main/uninstall_manager.h"
#include "extractor/main/uninstall_manifest.h"
#include "extractor/prepare_update/prepared_record.h"
#include "extractor/prepare_update/run.h"

namespace extractor {

using base::Error;
using base::Result;
using platform::Follow;
using platform::IoContext;
using platform::UniqueFd;

namespace {

constexpr std::string_view kManagerName = kMacosUninstallManagerName;
constexpr std::string_view kManifestName = kMacosUninstallManifestName;
constexpr std::string_view kStateFolderName = "self-extraction";

// One step of a walk that must not pass through a link or a file: a missing folder ends the walk
// (empty handle), a file or a link in the way is InvalidUninstallLocation.
Result<UniqueFd> openWalkStep(IoContext& io, int dirFd, std::string_view name) {
    auto opened = io.openDir(dirFd, name, Follow::No);
    if (opened)
        return std::move(*opened);
    if (opened.error() == Error::FileNotFound)
        return UniqueFd();
    if (opened.error() == Error::NotDir || opened.error() == Error::SymLinkLoop)
        return base::fail(Error::InvalidUninstallLocation);
    return base::fail(opened.error());
}

// The names the installation itself leaves beside its bundle: the bundle kept during a swap, a
// prepared update, an interrupted preparation and an update stage.
bool isBundleLeftover(std::string_view entry, std::string_view bundleName) {
    if (entry.size() <= bundleName.size() || !entry.starts_with(bundleName))
        return false;
    std::string_view rest = entry.substr(bundleName.size());
    if (rest == ".previous")
        return true;
    if (rest.starts_with(".prepared-"))
        return prepare_update::isBuildHash(rest.substr(10));
    if (rest.starts_with(".prepare-"))
        return prepare_update::isTransactionId(rest.substr(9));
    if (rest.starts_with(".update-"))
        return prepare_update::isTransactionId(rest.substr(8));
    return false;
}

// What a bundle's identity document says about it, read without following a link: it names the
// recorded identifier and channel; there is none (a folder on the way or the file itself is
// missing); or anything else (another identity, a link, not a regular file, unreadable,
// malformed).
enum class IdentityDocument : std::uint8_t { Ours, Absent, Other };

IdentityDocument readIdentityDocument(IoContext& io, int bundleFd, std::string_view identifier,
                                      std::string_view channel) {
    bool absent = false;
    auto identity = [&]() -> Result<ManifestCheckIdentityView> {
        auto step = [&](Result<UniqueFd> opened) -> Result<UniqueFd> {
            if (!opened && opened.error() == Error::FileNotFound)
                absent = true;
            return opened;
        };
        UniqueFd contents = TRY(step(io.openDir(bundleFd, "Contents", Follow::No)));
        UniqueFd resources = TRY(step(io.openDir(contents.get(), "Resources", Follow::No)));
        UniqueFd file = TRY(step(io.openRead(resources.get(), "version.json", Follow::No)));
        platform::FileStat st = TRY(io.fstat(file.get()));
        if (st.kind != platform::FileKind::File)
            return base::fail(Error::InvalidInstalledIdentity);
        std::string text = TRY(platform::readAll(io, file.get(), kBundleIdentityMaxBytes));
        return parseBundleIdentity<ManifestCheckIdentityView>(text);
    }();
    if (identity)
        return identity->identifier == identifier && identity->channel == channel ? IdentityDocument::Ours
                                                                                  : IdentityDocument::Other;
    return absent ? IdentityDocument::Absent : IdentityDocument::Other;
}

enum class BundleState : std::uint8_t { Missing, Ours, Skeleton, Foreign };

// What is at the recorded bundle path: nothing, the application this manifest names, the empty
// folders that an interrupted deletion leaves (version.json goes last), or anything else.
BundleState inspectBundle(IoContext& io, int parentFd, std::string_view bundleName, std::string_view identifier,
                          std::string_view channel) {
    auto bundle = io.openDir(parentFd, bundleName, Follow::No);
    if (!bundle)
        return bundle.error() == Error::FileNotFound ? BundleState::Missing : BundleState::Foreign;
    if (readIdentityDocument(io, bundle->get(), identifier, channel) == IdentityDocument::Ours)
        return BundleState::Ours;

    // Only "Contents/Resources", each level empty but for the next, counts as a skeleton.
    auto onlyHolds = [&](int dirFd, std::string_view child) -> bool {
        auto names = platform::listNames(io, dirFd);
        return names && (names->empty() || (names->size() == 1 && names->front() == child));
    };
    if (!onlyHolds(bundle->get(), "Contents"))
        return BundleState::Foreign;
    auto contents = io.openDir(bundle->get(), "Contents", Follow::No);
    if (!contents)
        return contents.error() == Error::FileNotFound ? BundleState::Skeleton : BundleState::Foreign;
    if (!onlyHolds(contents->get(), "Resources"))
        return BundleState::Foreign;
    auto resources = io.openDir(contents->get(), "Resources", Follow::No);
    if (!resources)
        return resources.error() == Error::FileNotFound ? BundleState::Skeleton : BundleState::Foreign;
    return onlyHolds(resources->get(), "") ? BundleState::Skeleton : BundleState::Foreign;
}

Result<void> removeAllBut(IoContext& io, int dirFd, std::string_view kept) {
    for (const std::string& name : TRY(platform::listNames(io, dirFd))) {
        if (name != kept)
            TRY(platform::removeTree(io, dirFd, name));
    }
    return base::ok();
}

Result<void> ignoreMissing(Result<void> result) {
    if (!result && result.error() != Error::FileNotFound)
        return result;
    return base::ok();
}

// Deletes the bundle with its identity document last, so that a deletion cut short leaves either
// a bundle that still proves whose it is or only empty folders, and a rerun can finish the job.
Result<void> removeBundle(IoContext& io, int parentFd, std::string_view bundleName) {
    auto bundle = io.openDir(parentFd, bundleName, Follow::No);
    if (!bundle)
        return ignoreMissing(base::fail(bundle.error()));
    TRY(removeAllBut(io, bundle->get(), "Contents"));
    auto contents = io.openDir(bundle->get(), "Contents", Follow::No);
    if (contents) {
        TRY(removeAllBut(io, contents->get(), "Resources"));
        auto resources = io.openDir(contents->get(), "Resources", Follow::No);
        if (resources) {
            TRY(removeAllBut(io, resources->get(), "version.json"));
            TRY(ignoreMissing(io.unlink(resources->get(), "version.json")));
            resources->reset();
            TRY(ignoreMissing(io.removeDir(contents->get(), "Resources")));
        } else {
            TRY(ignoreMissing(platform::removeTree(io, contents->get(), "Resources")));
        }
        contents->reset();
        TRY(ignoreMissing(io.removeDir(bundle->get(), "Contents")));
    } else {
        TRY(ignoreMissing(platform::removeTree(io, bundle->get(), "Contents")));
    }
    bundle->reset();
    return ignoreMissing(io.removeDir(parentFd, bundleName));
}

// Removes the folders the installation leaves beside its bundle. The bundle kept during a swap
// goes only when it holds no identity document or one naming this installation: a folder of that
// name could be somebody else's copy of an application.
Result<void> removeBundleLeftovers(IoContext& io, int parentFd, std::string_view bundleName,
                                   std::string_view identifier, std::string_view channel) {
    const std::string previous = std::string(bundleName) + ".previous";
    for (const std::string& name : TRY(platform::listNames(io, parentFd))) {
        if (!isBundleLeftover(name, bundleName))
            continue;
        auto folder = io.openDir(parentFd, name, Follow::No);
        if (!folder) {
            // Gone meanwhile, or a file or a link under the name: not the installation's.
            if (folder.error() == Error::FileNotFound || folder.error() == Error::NotDir ||
                folder.error() == Error::SymLinkLoop)
                continue;
            return base::fail(folder.error());
        }
        if (name == previous && readIdentityDocument(io, folder->get(), identifier, channel) == IdentityDocument::Other)
            continue;
        folder->reset();
        TRY(platform::removeTree(io, parentFd, name));
    }
    return base::ok();
}

// The program's own path when it is a regular file named "uninstall".
Result<std::string> managerPath(IoContext& io) {
    std::string path = TRY(io.executablePath());
    if (base::lastComponent(path) != kManagerName)
        return base::fail(Error::InvalidUninstallLocation);
    platform::FileStat st = TRY(io.stat(AT_FDCWD, path, Follow::No));
    if (st.kind != platform::FileKind::File)
        return base::fail(Error::InvalidUninstallLocation);
    return path;
}

}  // namespace

Result<UniqueFd> openMacosScopedIdentifierDir(IoContext& io, std::string_view home, std::string_view area,
                                              std::string_view identifier) {
    UniqueFd current = TRY(openWalkStep(io, AT_FDCWD, home));
    for (std::string_view name : {std::string_view("Library"), area, identifier}) {
        if (!current)
            return UniqueFd();
        current = TRY(openWalkStep(io, current.get(), name));
    }
    return current;
}

Result<void> uninstallMacos(bool deleteData, bool quiet) {
    IoContext& io = processIo();

    // Steps up to the termination only check and open; nothing changes before the deletions but
    // the channel root's lock file, made when missing and removed again on a refusal.
    std::string program = TRY(managerPath(io));
    if (program.find('/') == std::string::npos)
        return base::fail(Error::InvalidUninstallLocation);
    std::string channelRoot(base::parentPath(program));
    std::string manifestPath = channelRoot + "/" + std::string(kManifestName);
    const MacosUninstallManifest recorded = TRY(loadAndValidateMacosManifest(io, manifestPath, channelRoot));

    if (!quiet) {
        int answer = ferrowick_show_uninstall_prompt(std::string(recorded.name).c_str());
        if (answer == 2)
            deleteData = true;
        else if (answer == 1)
            deleteData = false;
        else
            return base::ok();
    }

    MacosManagedPaths paths =
        TRY(macosManagedPathsFromInstallRoot(io, channelRoot, recorded.identifier, recorded.channel));
    std::string rootName(base::lastComponent(base::lexicalNormalForm(channelRoot)));

    UniqueFd support = TRY(openMacosScopedIdentifierDir(io, paths.home, "Application Support", recorded.identifier));
    if (!support)
        return base::fail(Error::InvalidUninstallLocation);

    std::string_view bundlePath = recorded.app_bundle_path;
    std::string_view bundleName = base::lastComponent(bundlePath);
    if (bundlePath.find('/') == std::string_view::npos || bundleName.empty())
        return base::fail(Error::InvalidUninstallManifest);
    UniqueFd bundleParent;
    {
        auto opened = io.openDir(AT_FDCWD, base::parentPath(bundlePath), Follow::No);
        if (opened)
            bundleParent = std::move(*opened);
        else if (opened.error() == Error::NotDir || opened.error() == Error::SymLinkLoop)
            return base::fail(Error::InvalidUninstallManifest);
        else if (opened.error() != Error::FileNotFound)
            return base::fail(opened.error());
    }

    UniqueFd caches;
    UniqueFd logs;
    if (deleteData) {
        caches = TRY(openMacosScopedIdentifierDir(io, paths.home, "Caches", recorded.identifier));
        logs = TRY(openMacosScopedIdentifierDir(io, paths.home, "Logs", recorded.identifier));
    }

    // The channel root's lock keeps installs and update preparations out until the end, and the
    // locks of the update plans keep out update applications. Whether the bundle goes is decided
    // under them, before anything changes: an update application in progress makes the uninstall
    // busy, and a bundle that does not prove it is this application refutes the manifest. Either
    // way the application keeps running, the manager stays for a retry, and a lock file made here
    // goes again.
    UniqueFd root = TRY(io.openDir(support.get(), rootName, Follow::No));
    auto lockStatus = io.stat(root.get(), prepare_update::kPrepareLockName, Follow::No);
    if (!lockStatus && lockStatus.error() != Error::FileNotFound)
        return base::fail(lockStatus.error());
    auto locked = prepare_update::takePreparationLock(io, root.get());
    if (!locked && locked.error() == Error::UpdatePreparationBusy)
        return base::fail(Error::InstallationBusy);
    UniqueFd lock = TRY(std::move(locked));
    auto refuse = [&](Error error) -> Result<void> {
        if (!lockStatus)
            (void)io.unlink(root.get(), prepare_update::kPrepareLockName);
        return base::fail(error);
    };

    auto plans = holdApplyUpdatePlans(io, root.get());
    if (!plans)
        return refuse(plans.error());
    // Held to the end: from the deletion of the lock file on, no program may make a new one in
    // the channel root until the folder is gone or, holding other files, stays.
    auto removal = lockChannelRootForRemoval(io, root.get());
    if (!removal)
        return refuse(removal.error());
    BundleState bundleState = BundleState::Missing;
    if (bundleParent)
        bundleState = inspectBundle(io, bundleParent.get(), bundleName, recorded.identifier, recorded.channel);
    if (bundleState == BundleState::Foreign)
        return refuse(Error::InvalidUninstallManifest);

    // Its result says only whether the path was valid text.
    (void)ferrowick_terminate_app_at_path(std::string(bundlePath).c_str());

    if (bundleParent) {
        if (bundleState != BundleState::Missing)
            TRY(removeBundle(io, bundleParent.get(), bundleName));
        TRY(removeBundleLeftovers(io, bundleParent.get(), bundleName, recorded.identifier, recorded.channel));
    }

    if (!deleteData) {
        TRY(platform::removeTree(io, root.get(), kStateFolderName));
        TRY(ignoreMissing(io.unlink(root.get(), kManagerName)));
        TRY(ignoreMissing(io.unlink(root.get(), kManifestName)));
        TRY(platform::removeAtomicWriteLeftovers(io, root.get()));
        // The lock file goes last, while still held: a program that waited for the lock finds no
        // channel root, or makes its own lock file in one that stays.
        TRY(ignoreMissing(io.unlink(root.get(), prepare_update::kPrepareLockName)));
        root.reset();
        // Anything else in the channel root keeps it in place.
        (void)io.removeDir(support.get(), rootName);
        return base::ok();
    }

    root.reset();
    if (caches)
        TRY(platform::removeTree(io, caches.get(), rootName));
    if (logs)
        TRY(platform::removeTree(io, logs.get(), rootName));
    return platform::removeTree(io, support.get(), rootName);
}

}  // namespace extractor
