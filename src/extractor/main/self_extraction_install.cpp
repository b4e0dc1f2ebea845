#include "extractor/main/self_extraction_install.h"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "base/error.h"
#include "base/lexical_path.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/zstd_reader.h"
#include "extractor/main/bundle_identity.h"
#include "extractor/main/install_names.h"
#include "extractor/main/installation_lock.h"
#include "extractor/main/process_state.h"
#include "extractor/main/progress_indicator.h"
#include "extractor/main/uninstall_manifest.h"
#include "platform/byte_writer.h"
#include "platform/child_process.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::Follow;
using platform::IoContext;
using platform::UniqueFd;

constexpr std::size_t kExecutablePathBufferBytes = 1024;
constexpr std::size_t kRecipeWriteBufferBytes = 64 * 1024;
// Where `open` is looked up when PATH is unset.
constexpr std::string_view kLaunchSearchPath = "/usr/local/bin:/bin:/usr/bin";

constexpr std::string_view kStateFolder = "self-extraction";
constexpr std::string_view kPreviousStateFolder = "self-extraction.previous";
constexpr std::string_view kScratchFolder = "self-extraction.partial";

constexpr std::string_view kPackageIncomplete = "The installer package is incomplete. Download it again and retry.";
constexpr std::string_view kMetadataInvalid = "The installer metadata is invalid. Download the package again and retry.";
constexpr std::string_view kInstallFailed = "The application could not be installed.";
constexpr std::string_view kInstalled = "The application was installed successfully.";
constexpr std::string_view kNotLaunched = "The application was installed, but it could not be launched.";

std::string join(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += name;
    return path;
}

// home/Library/Application Support/<identifier>/<channel>, joined as written (not normalised).
std::string channelRootPath(std::string_view home, std::string_view identifier, std::string_view channel) {
    std::string root(home);
    for (std::string_view part : {std::string_view("Library"), std::string_view("Application Support"), identifier,
                                  channel})
        root = join(root, part);
    return root;
}

// The install state folders in the channel root are folders or missing; a file or link in the
// place of one is InvalidUninstallLocation.
Result<void> requireStateFoldersOrNothing(IoContext& io, int channelRootFd) {
    for (std::string_view name : {kStateFolder, kPreviousStateFolder, kScratchFolder}) {
        auto status = io.stat(channelRootFd, name, Follow::No);
        if (!status) {
            if (status.error() == Error::FileNotFound)
                continue;
            return base::fail(status.error());
        }
        if (status->kind != FileKind::Directory)
            return base::fail(Error::InvalidUninstallLocation);
    }
    return base::ok();
}

void warn(std::string_view prefix, Error error) {
    std::string line(prefix);
    line += "error.";
    line += base::name(error);
    line += '\n';
    base::writeDiagnostic(line);
}

// Whether something is at path, following links; FileNotFound is "no", other errors stay errors.
Result<bool> exists(IoContext& io, std::string_view path) {
    auto status = io.stat(AT_FDCWD, path, Follow::Yes);
    if (status)
        return true;
    if (status.error() == Error::FileNotFound)
        return false;
    return base::fail(status.error());
}

// Whether something is at path itself (a link counts as present).
Result<bool> presentNoFollow(IoContext& io, std::string_view path) {
    auto status = io.stat(AT_FDCWD, path, Follow::No);
    if (status)
        return true;
    if (status.error() == Error::FileNotFound)
        return false;
    return base::fail(status.error());
}

Result<std::string> readMetadataText(IoContext& io, const std::string& path) {
    // The open does not block (a named pipe there must not hang the install) and follows links.
    UniqueFd file = TRY(io.openRead(AT_FDCWD, path, Follow::Yes));
    platform::FileStat status = TRY(io.fstat(file.get()));
    if (status.kind != FileKind::File)
        return base::fail(Error::InvalidInstaller);
    return platform::readAll(io, file.get(), kInstallerMetadataMaxBytes);
}

// The bundle as the install found it before moving anything.
struct BundleState {
    std::string bundlePath;
    std::string previousPath;
    bool existing = false;
};

// An existing bundle, or a previous one left without a bundle (moved back here).
Result<void> findExistingBundle(IoContext& io, BundleState& state) {
    if (TRY(exists(io, state.bundlePath))) {
        TRY(requirePlainDirectory(io, state.bundlePath));
        state.existing = true;
        return base::ok();
    }
    if (!TRY(exists(io, state.previousPath)))
        return base::ok();
    TRY(requirePlainDirectory(io, state.previousPath));
    TRY(io.rename(AT_FDCWD, state.previousPath, AT_FDCWD, state.bundlePath));
    TRY(requirePlainDirectory(io, state.bundlePath));
    state.existing = true;
    return base::ok();
}

Result<void> removeStalePreviousBundle(IoContext& io, const BundleState& state) {
    if (!TRY(exists(io, state.previousPath)))
        return base::ok();
    TRY(requirePlainDirectory(io, state.previousPath));
    return platform::removeTree(io, AT_FDCWD, state.previousPath);
}

// Where the old bundle stands once the new one holds the bundle path; the rollback needs it.
enum class Rollback { Kept, Lost };

// Undoes a failed commit. With an old bundle, the swap back restores it in one step and only then
// is the new bundle (now at oldBundlePath) deleted, so the bundle path never stands empty; when
// the swap fails, both stay where they are. Without an old bundle, the new one is deleted from
// the bundle path. Tells whether the old bundle is back at the bundle path.
Rollback rollBack(IoContext& io, const BundleState& state, const std::string& oldBundlePath) {
    std::string incomplete = state.bundlePath;
    if (state.existing) {
        auto restored = io.exchange(AT_FDCWD, state.bundlePath, AT_FDCWD, oldBundlePath);
        if (!restored) {
            warn("ERROR: Failed to restore previous macOS app during rollback: ", restored.error());
            return Rollback::Lost;
        }
        incomplete = oldBundlePath;
    }
    auto removed = platform::removeTree(io, AT_FDCWD, incomplete);
    if (!removed)
        warn("WARNING: Failed to remove incomplete macOS app during rollback: ", removed.error());
    return Rollback::Kept;
}

// The bundle path is replaced and what it held deleted: it must be an application bundle, in
// normal form, that does not hold the channel root. Checked before anything on disk changes.
Result<void> requireInstallableBundlePath(std::string_view bundlePath, std::string_view home,
                                          std::string_view identifier, std::string_view channel) {
    if (!validateRecordedMacosAppPath(bundlePath, base::lexicalNormalForm(channelRootPath(home, identifier, channel))))
        return base::fail(Error::InvalidInstallLocation);
    return base::ok();
}

// The rules that the later steps apply to the home folder and the channel root without needing
// the extracted bundle, checked before anything on disk changes and with the errors those steps
// give: HOME absolute and, as a folder, not a link (the open's own error); no file or link where a
// folder of the channel root's path or an install state folder stands (InvalidUninstallLocation);
// the channel root path formed from HOME in resolved form, since the extracted bundle is reached
// through it and a path with "//", "." or ".." is refused there (here InvalidUninstallLocation,
// the cause being the home folder's path); the uninstall integration's location rule (no home of
// "/"). Nothing is created; what is missing is created by the install itself.
Result<void> requireInstallableHome(IoContext& io, std::string_view home, std::string_view identifier,
                                    std::string_view channel) {
    std::optional<UniqueFd> root = TRY(findMacosInstallRoot(io, home, identifier, channel));
    if (root)
        TRY(requireStateFoldersOrNothing(io, root->get()));
    std::string rootPath = channelRootPath(home, identifier, channel);
    if (!base::isResolvedForm(rootPath))
        return base::fail(Error::InvalidUninstallLocation);
    TRY(macosManagedPathsFromRootPath(rootPath, identifier, channel));
    return base::ok();
}

// Steps from the indicator on; failures are reported by the caller's completion.
struct Install {
    IoContext& io;
    std::pmr::memory_resource* allocator;
    const InstallerMetadata& metadata;
    const std::string& executableFolder;
    const std::string& bundlePath;
    ProgressIndicator& indicator;
    std::uint64_t startNanoseconds;
    UniqueFd channelRoot;
    // Held from the channel root's creation until the last change on disk is made, before the
    // launch: the application's own bootstrap and refresh then never wait for the window.
    UniqueFd lock;
    std::string scratchPath;
    // Set when a failed rollback left the old bundle inside the scratch folder.
    bool keepScratch = false;

    Result<void> run();
    Result<void> extractAndCommit(const std::string& archivePath, const std::string& statePath);
    Result<void> placeNewBundle(const std::string& extractedBundle, const BundleState& bundle);
    Result<void> integrateAndLaunch();
};

Result<void> Install::run() {
    const platform::EnvironmentMap& environment = processEnvironment();
    auto home = environment.get("HOME");
    if (!home)
        return base::fail(Error::EnvironmentVariableNotFound);
    std::string homePath(*home);

    TRY(requireInstallableBundlePath(bundlePath, homePath, metadata.identifier, metadata.channel));
    TRY(requireInstallableHome(io, homePath, metadata.identifier, metadata.channel));
    channelRoot = TRY(ensureMacosInstallRoot(io, homePath, metadata.identifier, metadata.channel));
    // A refresh or bootstrap holds the lock for a moment and is waited for; another install,
    // uninstall or preparation makes this install busy before it changes anything.
    lock = TRY(takeInstallationLock(io, channelRoot.get(), kShortInstallationLockWait));
    // Temporary files of a killed manager or manifest write; they only take space.
    auto swept = platform::removeAtomicWriteLeftovers(io, channelRoot.get());
    if (!swept)
        warn("WARNING: Failed to remove leftover temporary files: ", swept.error());

    // The hash becomes a file name: it is checked before any path is formed from it.
    if (!isArchiveHash(metadata.hash))
        return base::fail(Error::InvalidArchiveHash);
    std::string resources = base::lexicalNormalForm(join(executableFolder, "../Resources/"));
    std::string archiveName = metadata.hash + ".tar.zst";
    base::writeDiagnostic("compressedBundleFileName: " + archiveName + "\n");
    std::string archivePath = join(resources, archiveName);

    std::string statePath = TRY(prepareMacosSelfExtractionRoot(io, homePath, metadata.identifier, metadata.channel));
    scratchPath = statePath + ".partial";

    indicator.update(InstallPhase::Extracting);
    auto committed = extractAndCommit(archivePath, statePath);
    if (!committed) {
        if (!keepScratch)
            (void)platform::removeTree(io, AT_FDCWD, scratchPath);
        return committed;
    }
    return base::ok();
}

Result<void> Install::extractAndCommit(const std::string& archivePath, const std::string& statePath) {
    TRY(extractInstallArchive(io, allocator, archivePath, scratchPath, metadata.hash));

    std::int64_t elapsed = static_cast<std::int64_t>(io.monotonicNanoseconds() - startNanoseconds);
    base::writeDiagnostic("Time taken to decompress and extract: " + std::to_string(elapsed) + " ns\n");

    std::string bundleName = metadata.name;
    if (metadata.channel != "stable")
        bundleName += "-" + metadata.channel;
    bundleName += ".app";
    base::writeDiagnostic("bundleFileName: " + bundleName + "\n");
    std::string extractedBundle = join(scratchPath, bundleName);
    TRY(readAndValidateInstalledMacosIdentity(io, extractedBundle, metadata.identifier, metadata.channel));

    BundleState bundle;
    bundle.bundlePath = bundlePath;
    bundle.previousPath = bundlePath + ".previous";
    TRY(findExistingBundle(io, bundle));
    TRY(removeStalePreviousBundle(io, bundle));

    indicator.update(InstallPhase::Installing);
    TRY(placeNewBundle(extractedBundle, bundle));
    auto published = publishExtractionState(io, scratchPath, statePath);
    if (!published) {
        rollBack(io, bundle, bundle.previousPath);
        return published;
    }

    if (bundle.existing) {
        auto removed = platform::removeTree(io, AT_FDCWD, bundle.previousPath);
        if (!removed)
            warn("WARNING: Failed to remove previous macOS app after commit: ", removed.error());
    }
    indicator.update(InstallPhase::Integrating);
    return integrateAndLaunch();
}

// The commit. With an old bundle, one swap puts the new application at the bundle path and the old
// bundle where the new one was, so the bundle path holds a complete bundle at every instant; the
// old bundle then leaves the scratch folder for "<bundle>.previous" before the scratch folder is
// published. A failed swap has moved nothing.
Result<void> Install::placeNewBundle(const std::string& extractedBundle, const BundleState& bundle) {
    if (!bundle.existing) {
        // Never replaces: whatever appeared at the bundle path meanwhile is not ours to delete.
        return io.renameNoReplace(AT_FDCWD, extractedBundle, AT_FDCWD, bundle.bundlePath);
    }
    TRY(io.exchange(AT_FDCWD, extractedBundle, AT_FDCWD, bundle.bundlePath));
    auto aside = io.rename(AT_FDCWD, extractedBundle, AT_FDCWD, bundle.previousPath);
    if (!aside) {
        if (rollBack(io, bundle, extractedBundle) == Rollback::Lost)
            keepScratch = true;
        return aside;
    }
    return base::ok();
}

// Registers the uninstall manager for the installed bundle, launches it with `open -n` and shows
// the outcome. A launch that cannot start is shown but is no failure of the install.
Result<void> Install::integrateAndLaunch() {
    const platform::EnvironmentMap& environment = processEnvironment();
    MacosInstallIdentity identity{metadata.identifier, metadata.name, metadata.channel, metadata.hash, std::nullopt};
    // A failure here keeps the new application: it is in place and the previous one is gone.
    TRY(installMacosUninstallManager(io, environment, bundlePath, bundlePath, identity));
    lock.reset();

    platform::ChildCommand open;
    open.program = "open";
    open.arguments = {"-n", bundlePath};
    if (auto path = environment.get("PATH"))
        open.searchPath = std::string(*path);
    open.fallbackSearchPath = std::string(kLaunchSearchPath);
    auto launched = io.startDetachedChild(open);
    if (!launched) {
        warn("Failed to spawn child process: ", launched.error());
        indicator.complete(InstallOutcome::Failed, kNotLaunched);
        return base::ok();
    }
    indicator.complete(InstallOutcome::Succeeded, kInstalled);
    return base::ok();
}

}  // namespace

Result<InstallerMetadata> parseInstallerMetadata(std::string_view text) {
    InstallerMetadata metadata;
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Skip;
    TRY(base::json::read(text, metadata, options));
    return metadata;
}

bool isArchiveHash(std::string_view hash) {
    if (hash.empty())
        return false;
    for (char c : hash) {
        bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                       c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

Result<std::string> prepareMacosSelfExtractionRoot(IoContext& io, std::string_view home, std::string_view identifier,
                                                   std::string_view channel) {
    UniqueFd root = TRY(ensureMacosInstallRoot(io, home, identifier, channel));
    TRY(requireStateFoldersOrNothing(io, root.get()));
    TRY(platform::removeTree(io, root.get(), kScratchFolder));
    auto made = io.makeDir(root.get(), kScratchFolder, 0777);
    if (!made && made.error() != Error::PathAlreadyExists)
        return base::fail(made.error());
    auto scratch = io.openDir(root.get(), kScratchFolder, Follow::No);
    if (!scratch) {
        if (scratch.error() == Error::NotDir || scratch.error() == Error::SymLinkLoop)
            return base::fail(Error::InvalidUninstallLocation);
        return base::fail(scratch.error());
    }
    return join(channelRootPath(home, identifier, channel), kStateFolder);
}

Result<void> extractInstallArchive(IoContext& io, std::pmr::memory_resource* allocator, std::string_view archivePath,
                                   std::string_view scratchPath, std::string_view hash) {
    UniqueFd archive = TRY(io.openRead(AT_FDCWD, archivePath, Follow::No));
    platform::FileStat status = TRY(io.fstat(archive.get()));
    if (status.kind != FileKind::File)
        return base::fail(Error::InvalidInstaller);
    platform::FileReader reader(io, archive.get());
    return extractInstallArchiveReader(io, allocator, reader, scratchPath, hash);
}

Result<void> extractInstallArchiveReader(IoContext& io, std::pmr::memory_resource* allocator,
                                         platform::ByteReader& compressed, std::string_view scratchPath,
                                         std::string_view hash) {
    if (!isArchiveHash(hash))
        return base::fail(Error::InvalidArchiveHash);
    std::string recipeName = std::string(hash) + ".recipe.json";

    UniqueFd scratch = TRY(io.openDir(AT_FDCWD, scratchPath, Follow::No));
    TRY(io.chmod(scratch.get(), 0700));

    // Checksums of frames that carry one stay verified: a damaged archive must not install.
    auto decoder = TRY(archive_recipe::ZstdReader::create(compressed, archive_recipe::kDefaultZstdWindowLogMax,
                                                          archive_recipe::ZstdChecksum::Verify));
    archive_recipe::ExtractTarget target;
    target.io = &io;
    target.destination_dir = scratch.get();
    auto indexed = archive_recipe::indexStream(allocator, *decoder, {}, &target);
    target.root_dir.reset();
    if (!indexed) {
        // The indexer reports a failed read as ReadFailed; the decoder knows why it failed.
        if (indexed.error() == Error::ReadFailed && decoder->lastError())
            return base::fail(*decoder->lastError());
        return base::fail(indexed.error());
    }
    const archive_recipe::ArchiveRecipe& recipe = indexed->recipe();

    UniqueFd file = TRY(io.createFile(scratch.get(), recipeName, 0600, platform::CreateMode::Exclusive));
    TRY(archive_recipe::checkSerializedSize(recipe));
    platform::FileWriter writer(file.get(), kRecipeWriteBufferBytes);
    TRY(archive_recipe::stringifyRecipe(recipe, writer));
    TRY(writer.flush());
    TRY(io.sync(file.get()));
    return base::ok();
}

Result<void> publishExtractionState(IoContext& io, std::string_view scratchPath, std::string_view statePath) {
    std::string state(statePath);
    std::string previous = state + ".previous";

    bool stateExists = TRY(presentNoFollow(io, state));
    bool previousExists = TRY(presentNoFollow(io, previous));
    if (!stateExists && previousExists) {
        // An earlier publication stopped between its two renames.
        TRY(io.rename(AT_FDCWD, previous, AT_FDCWD, state));
        stateExists = true;
        previousExists = false;
    }
    if (previousExists)
        TRY(platform::removeTree(io, AT_FDCWD, previous));
    if (stateExists)
        TRY(io.rename(AT_FDCWD, state, AT_FDCWD, previous));

    auto renamed = io.rename(AT_FDCWD, scratchPath, AT_FDCWD, state);
    if (!renamed) {
        if (stateExists)
            (void)io.rename(AT_FDCWD, previous, AT_FDCWD, state);
        return renamed;
    }
    if (stateExists)
        (void)platform::removeTree(io, AT_FDCWD, previous);
    return base::ok();
}

Result<void> runSelfExtractionInstall(InstallerWindow& window) {
    IoContext& io = processIo();
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();

    base::writeDiagnostic("Self-extractor v1.3 starting...\n");
    std::uint64_t start = io.monotonicNanoseconds();

    std::string executable = TRY(io.executablePath());
    if (executable.size() > kExecutablePathBufferBytes)
        return base::fail(Error::NameTooLong);
    std::string executableFolder(base::parentPath(executable));
    std::string bundlePath = base::lexicalNormalForm(join(executableFolder, "../../"));

    std::string metadataPath = join(bundlePath, "Contents/Resources/metadata.json");
    auto text = readMetadataText(io, metadataPath);
    if (!text) {
        base::writeDiagnostic("Failed to read metadata.json at " + metadataPath + ": error." +
                              std::string(base::name(text.error())) + "\n");
        presentGenericInstallerFailure(kPackageIncomplete, window);
        return base::fail(text.error());
    }
    auto metadata = parseInstallerMetadata(*text);
    if (!metadata) {
        presentGenericInstallerFailure(kMetadataInvalid, window);
        return base::fail(metadata.error());
    }
    if (!isSafeMacosComponent(metadata->identifier) || !isBuildChannel(metadata->channel) ||
        !isPlainDisplayText(metadata->name)) {
        presentGenericInstallerFailure(kMetadataInvalid, window);
        return base::fail(Error::InvalidInstallIdentity);
    }

    ProgressIndicator indicator(metadata->name, window);
    Install install{io, allocator, *metadata, executableFolder, bundlePath, indicator, start, {}, {}, {}};
    auto installed = install.run();
    if (!installed) {
        install.lock.reset();
        indicator.complete(InstallOutcome::Failed, kInstallFailed);
        return installed;
    }
    return base::ok();
}

}  // namespace extractor
