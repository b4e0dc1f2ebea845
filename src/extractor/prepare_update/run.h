// Update preparation, the extractor role started by the application with "--prepare-update",
// the path of a prepare request and "--quiet".
//
// The run proves that the request, the channel root, the installed application bundle and its
// version.json agree, takes the channel root's preparation lock (".ferrowick-prepare.lock",
// flock, never waiting: UpdatePreparationBusy), sweeps the working stages of interrupted runs and
// the temporary files they left in "self-extraction" (patch files and atomic-write temporaries,
// regular files of exactly those names), removes an obsolete prepared-update record, and then
// reuses the target's prepared stage or builds and commits a new one (engine.h). It answers only
// through its result; it writes nothing to standard output. A failure before the lock changes no file; after it the lock file and
// "self-extraction" stay.
#pragma once

#include <memory_resource>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/process_startup.h"

namespace prepare_update {

inline constexpr std::string_view kPrepareLockName = ".ferrowick-prepare.lock";

base::Result<void> run(std::pmr::memory_resource* allocator, platform::IoContext& io,
                       const platform::EnvironmentMap& environment, std::string_view requestPath);

// Creates or opens the channel root's lock file and takes its exclusive lock without waiting; the
// lock is held until the returned handle closes. Installs and uninstalls take the same lock, so
// none of them runs beside a preparation or another of them. InvalidUpdateLock when the file is
// not a regular file, UpdatePreparationBusy when another process holds the lock.
//
// The lock file is opened or created only under a shared lock of the channel root folder itself,
// and the uninstall holds that folder's exclusive lock (tryLockChannelRootForRemoval) from the
// moment it deletes the lock file until the folder is gone: no lock file, and so nothing else, is
// ever made in a channel root being removed. A channel root that is gone is FileNotFound, one
// being removed UpdatePreparationBusy. A lock that comes free on a lock file no longer under its
// name was the uninstall's: the file is opened again by name.
base::Result<platform::UniqueFd> takePreparationLock(platform::IoContext& io, int channelRootFd);

// Takes the exclusive lock of the channel root folder that keeps lock files from being made in
// it, for an uninstall that holds the channel root's lock and is about to delete the lock file and
// the folder. A program opening the lock file holds the shared lock only for that moment: false
// when one does.
base::Result<std::optional<platform::UniqueFd>> tryLockChannelRootForRemoval(platform::IoContext& io,
                                                                            int channelRootFd);

// Whether name is "<bundle>.prepare-" followed by exactly 32 characters "0"-"9" or "a"-"f".
bool isInterruptedStageName(std::string_view name, std::string_view bundleName);

}  // namespace prepare_update
