// The channel root's lock (".ferrowick-prepare.lock", the update preparation's lock) as the
// programs that change an installation take it: the install, the uninstall, the bootstrap, the
// metadata refresh and update application. Each of them holds it across its reads and writes of
// the uninstall manifest and manager, so that no one's manifest write undoes another's, and none
// of them runs beside an update preparation.
//
// A lock held by someone else is waited for, polling, up to a bound of the caller's; past it the
// result is InstallationBusy. An install or uninstall waits only as long as a refresh or bootstrap
// takes (kShortInstallationLockWait): a concurrent install, uninstall or preparation makes it busy.
// A refresh, bootstrap or update application waits out an install (kLongInstallationLockWait).
// Only the uninstall deletes the lock file, while holding it and the channel root's removal lock
// (prepare_update::takePreparationLock): a waiter never makes a lock file in a channel root being
// removed, and finds a removed one FileNotFound.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace extractor {

inline constexpr std::uint64_t kShortInstallationLockWait = 2'000'000'000;   // 2 s
inline constexpr std::uint64_t kLongInstallationLockWait = 60'000'000'000;   // 60 s

// Held until the returned handle closes. Errors of the lock file's creation and checks pass up
// (InvalidUpdateLock for a lock file that is not a regular file, FileNotFound for a channel root
// that an uninstall removed).
base::Result<platform::UniqueFd> takeInstallationLock(platform::IoContext& io, int channelRootFd,
                                                      std::uint64_t waitNanoseconds);

// The channel root folder's own lock, for an uninstall about to delete the lock file and the
// folder; held until the returned handle closes. Programs opening the lock file hold it shared
// for a moment only: they are waited for up to kShortInstallationLockWait, then InstallationBusy.
base::Result<platform::UniqueFd> lockChannelRootForRemoval(platform::IoContext& io, int channelRootFd);

}  // namespace extractor
