#include "extractor/prepare_update/run.h"

#include <fcntl.h>

#include <string>
#include <vector>

#include "base/lexical_path.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/prepare_update/documents.h"
#include "extractor/prepare_update/engine.h"
#include "extractor/prepare_update/request.h"
#include "platform/folder_listing.h"

namespace prepare_update {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::Follow;
using platform::UniqueFd;

namespace {

std::string withoutTrailingSlashes(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

// The last component of a canonical path and the folder above it; "/" has neither.
struct Split {
    std::string_view parent;
    std::string_view name;
};
Result<Split> split(std::string_view path) {
    std::string_view name = base::lastComponent(path);
    if (name.empty())
        return base::fail(Error::InvalidUpdatePath);
    return Split{base::parentPath(path), name};
}

// The preparer's channel root name rule.
bool channelRootNameMatches(std::string_view rootName, const PrepareUpdateRequest& request,
                            const extractor::PrepareIdentityView& identity) {
    if (rootName == request.channel)
        return true;
    if (identity.name && validComponent(*identity.name) && rootName == *identity.name)
        return true;
    if (identity.displayName) {
        std::string candidate = *identity.displayName;
        if (request.channel != "stable")
            candidate += "-" + request.channel;
        if (validComponent(candidate) && rootName == candidate)
            return true;
    }
    return false;
}

// Steps 1 to 8: everything that is checked before any file changes.
Result<PrepareUpdateRequest> readCheckedRequest(platform::IoContext& io, const platform::EnvironmentMap& environment,
                                               std::string_view requestPath) {
    TRY(requireCanonical(requestPath));
    Split requestAt = TRY(split(requestPath));
    PrepareUpdateRequest request;
    {
        UniqueFd folder = TRY(io.openDir(AT_FDCWD, requestAt.parent, Follow::No));
        std::string text = TRY(readFile(io, folder.get(), requestAt.name, kPrepareRequestMaxBytes));
        request = TRY(parsePrepareRequest(text));
    }
    TRY(checkPrepareRequest(request));

    TRY(requireCanonical(requestPath));
    TRY(requireCanonical(request.channel_root));
    TRY(requireCanonical(request.app_bundle_path));

    std::string root = TRY(identifierRoot(environment, request.identifier));
    Split channelRootAt = TRY(split(request.channel_root));
    if (channelRootAt.parent != root || requestAt.parent != request.channel_root ||
        requestAt.name != requestFileName(request.transaction_id))
        return base::fail(Error::InvalidUpdatePath);

    // The request must be a regular file reached through real folders.
    UniqueFd identifierDir = TRY(io.openDir(AT_FDCWD, root, Follow::No));
    UniqueFd channelDir = TRY(io.openDir(identifierDir.get(), channelRootAt.name, Follow::No));
    TRY(archive_recipe::openRegularFile(io, channelDir.get(), requestAt.name));

    UniqueFd bundle = TRY(io.openDir(AT_FDCWD, request.app_bundle_path, Follow::No));
    extractor::PrepareIdentityView identity = TRY(readIdentity(io, bundle.get()));
    if (identity.identifier != request.identifier || identity.channel != request.channel ||
        identity.hash != request.base_hash || !identity.baseUrl ||
        withoutTrailingSlashes(*identity.baseUrl) != withoutTrailingSlashes(request.base_url))
        return base::fail(Error::InvalidUpdateIdentity);
    if (!channelRootNameMatches(channelRootAt.name, request, identity))
        return base::fail(Error::InvalidUpdatePath);
    return request;
}

// Step 12: working stages of interrupted runs, whatever transaction they belonged to.
Result<void> sweepInterruptedStages(platform::IoContext& io, int appParent, std::string_view bundleName) {
    std::vector<std::string> names;
    {
        platform::FolderListing listing(TRY(io.openDir(appParent, ".")));
        for (;;) {
            std::string_view name = TRY(listing.next());
            if (name.empty())
                break;
            if (!isInterruptedStageName(name, bundleName))
                continue;
            platform::FileStat status = TRY(io.stat(appParent, name, Follow::No));
            if (status.kind != FileKind::Directory)
                return base::fail(Error::InvalidInterruptedUpdateStage);
            names.emplace_back(name);
        }
    }
    for (const std::string& name : names) {
        platform::FileStat status = TRY(io.stat(appParent, name, Follow::No));
        if (status.kind != FileKind::Directory)
            return base::fail(Error::InvalidInterruptedUpdateStage);
        TRY(platform::removeTree(io, appParent, name));
    }
    return base::ok();
}

// What killed runs leave in the self-extraction folder, whatever transaction they belonged to:
// the patch files of their chain steps and the temporary files of their atomic writes. Only
// regular files of exactly those names go (a link is neither followed nor removed).
bool isInterruptedWriteName(std::string_view name) {
    return isPatchTemporaryName(name) || platform::isAtomicTemporaryName(name);
}

}  // namespace

bool isInterruptedStageName(std::string_view name, std::string_view bundleName) {
    const std::string prefix = std::string(bundleName) + ".prepare-";
    return name.starts_with(prefix) && isTransactionId(name.substr(prefix.size()));
}

namespace {

// Opens or creates the lock file under the channel root folder's shared lock. Nothing but a
// regular file is ever opened: a pipe, device or socket in its place is refused before any open
// (opening one could wait or have effects of its own), a symbolic link fails the open, and the
// opened file is checked again.
Result<UniqueFd> openLockFile(platform::IoContext& io, int channelRoot) {
    UniqueFd folder = TRY(io.openDir(channelRoot, ".", Follow::No));
    // A removed folder can still be opened through a handle, but nothing can be made in it.
    if (TRY(io.fstat(folder.get())).linkCount == 0)
        return base::fail(Error::FileNotFound);
    if (!TRY(io.tryLockShared(folder.get())))
        return base::fail(Error::UpdatePreparationBusy);
    auto created = io.openReadWrite(channelRoot, kPrepareLockName, 0600, true);
    if (created)
        return std::move(*created);
    if (created.error() != Error::PathAlreadyExists)
        return base::fail(created.error());
    platform::FileStat status = TRY(io.stat(channelRoot, kPrepareLockName, Follow::No));
    if (status.kind != FileKind::File && status.kind != FileKind::SymLink)
        return base::fail(Error::InvalidUpdateLock);
    return io.openReadWrite(channelRoot, kPrepareLockName, 0600, false);
}

}  // namespace

Result<UniqueFd> takePreparationLock(platform::IoContext& io, int channelRoot) {
    // Each round but the last ends only with a lock file the uninstall deleted while holding it.
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        UniqueFd lock = TRY(openLockFile(io, channelRoot));
        platform::FileStat held = TRY(io.fstat(lock.get()));
        if (held.kind != FileKind::File)
            return base::fail(Error::InvalidUpdateLock);
        if (!TRY(io.tryLockExclusive(lock.get())))
            return base::fail(Error::UpdatePreparationBusy);
        auto named = io.stat(channelRoot, kPrepareLockName, Follow::No);
        if (named && named->device == held.device && named->inode == held.inode) {
            TRY(io.chmod(lock.get(), 0600));
            return lock;
        }
        if (!named && named.error() != Error::FileNotFound)
            return base::fail(named.error());
    }
    return base::fail(Error::UpdatePreparationBusy);
}

Result<std::optional<UniqueFd>> tryLockChannelRootForRemoval(platform::IoContext& io, int channelRoot) {
    UniqueFd folder = TRY(io.openDir(channelRoot, ".", Follow::No));
    if (!TRY(io.tryLockExclusive(folder.get())))
        return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(folder));
}

Result<void> run(std::pmr::memory_resource* allocator, platform::IoContext& io,
                 const platform::EnvironmentMap& environment, std::string_view requestPath) {
    PrepareUpdateRequest request = TRY(readCheckedRequest(io, environment, requestPath));

    UniqueFd channelRoot = TRY(io.openDir(AT_FDCWD, request.channel_root, Follow::No));
    UniqueFd lock = TRY(takePreparationLock(io, channelRoot.get()));
    // What was proved before the lock is proved again under it: an uninstall may have removed
    // the installation in between, and then nothing is made for it.
    TRY(readCheckedRequest(io, environment, requestPath));

    if (auto made = io.makeDir(channelRoot.get(), "self-extraction", 0700); !made && made.error() != Error::PathAlreadyExists)
        return base::fail(made.error());
    UniqueFd selfExtraction = TRY(io.openDir(channelRoot.get(), "self-extraction", Follow::No));

    Split bundleAt = TRY(split(request.app_bundle_path));
    UniqueFd appParent = TRY(io.openDir(AT_FDCWD, bundleAt.parent, Follow::No));

    TRY(sweepInterruptedStages(io, appParent.get(), bundleAt.name));
    TRY(platform::removeRegularFilesNamed(io, selfExtraction.get(), isInterruptedWriteName));

    const std::string working = workingStageName(bundleAt.name, request.transaction_id);
    // After the sweep only something made in the meantime can be there.
    auto taken = io.stat(appParent.get(), working, Follow::No);
    if (taken)
        return base::fail(Error::UpdateStageAlreadyExists);
    if (taken.error() != Error::FileNotFound)
        return base::fail(taken.error());

    EngineSetup setup;
    setup.allocator = allocator;
    setup.io = &io;
    setup.request = std::move(request);
    setup.appParentPath = std::string(bundleAt.parent);
    setup.bundleName = std::string(bundleAt.name);
    setup.selfExtractionDir = selfExtraction.get();
    setup.appParentDir = appParent.get();
    Engine engine(std::move(setup));

    auto prepared = [&]() -> Result<void> {
        TRY(engine.invalidateObsoleteRecord());
        if (TRY(engine.reusePrepared()))
            return base::ok();
        archive_recipe::Owned recipe = TRY(engine.buildWorkingStage());
        return engine.commit(recipe.recipe());
    }();
    if (!prepared)
        engine.clearStage();
    return prepared;
}

}  // namespace prepare_update
