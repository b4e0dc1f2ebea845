#include "extractor/main/installation_lock.h"

#include "extractor/prepare_update/run.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

constexpr std::uint64_t kPollNanoseconds = 50'000'000;

}  // namespace

Result<platform::UniqueFd> takeInstallationLock(platform::IoContext& io, int channelRootFd,
                                                std::uint64_t waitNanoseconds) {
    const std::uint64_t start = io.monotonicNanoseconds();
    for (;;) {
        auto lock = prepare_update::takePreparationLock(io, channelRootFd);
        if (lock) {
            platform::FileStat held = TRY(io.fstat(lock->get()));
            auto named = io.stat(channelRootFd, prepare_update::kPrepareLockName, platform::Follow::No);
            if (named && named->device == held.device && named->inode == held.inode)
                return lock;
            // Only an uninstall deletes the lock file, while holding it: the installation went
            // while this waited, and no new lock file is made in what is left of it.
            if (named || named.error() == Error::FileNotFound)
                return base::fail(Error::FileNotFound);
            return base::fail(named.error());
        }
        if (lock.error() != Error::UpdatePreparationBusy)
            return lock;
        if (io.monotonicNanoseconds() - start >= waitNanoseconds)
            return base::fail(Error::InstallationBusy);
        io.sleepNanoseconds(kPollNanoseconds);
    }
}

}  // namespace extractor
