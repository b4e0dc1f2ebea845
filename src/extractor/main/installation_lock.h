// The channel root's lock (".ferrowick-prepare.lock", the update preparation's lock) as the
// programs that change an installation take it: the install, the uninstall, the bootstrap and the
// metadata refresh. Each of them holds it across its reads and writes of the uninstall manifest and
// manager, so that no one's manifest write undoes another's, and none of them runs beside an update
// preparation.
//
// A lock held by someone else is waited for, polling, up to a bound of the caller's; past it the
// result is InstallationBusy. An install or uninstall waits only as long as a refresh or bootstrap
// takes (kShortInstallationLockWait): a concurrent install, uninstall or preparation makes it busy.
// A refresh or bootstrap, run by the application in the background, waits out an install
// (kLongInstallationLockWait). Only the uninstall deletes the lock file, while holding it: a lock
// that comes free on a file no longer under its name means the installation went meanwhile, and
// is FileNotFound.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace extractor {

inline constexpr std::uint64_t kShortInstallationLockWait = 2'000'000'000;   // 2 s
inline constexpr std::uint64_t kLongInstallationLockWait = 60'000'000'000;   // 60 s

// Held until the returned handle closes. Errors of the lock file's creation and checks pass up
// (InvalidUpdateLock for a lock file that is not a regular file).
base::Result<platform::UniqueFd> takeInstallationLock(platform::IoContext& io, int channelRootFd,
                                                      std::uint64_t waitNanoseconds);

}  // namespace extractor
