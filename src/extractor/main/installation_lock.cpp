/*
 * Turns two single-attempt locks into bounded waits: try, give up once the monotonic clock shows
 * the bound has passed, otherwise sleep and try again. The clock is checked after the attempt, so
 * even a wait of zero tries once.
 */
#include "extractor/main/installation_lock.h"

#include "extractor/prepare_update/run.h"

namespace extractor {

namespace {

using base::Error;
using base::Result;

constexpr std::uint64_t kPollNanoseconds = 50'000'000;
// The removal lock is in the way only while another program opens the lock file.
constexpr std::uint64_t kRemovalPollNanoseconds = 5'000'000;

}  // namespace

Result<platform::UniqueFd> takeInstallationLock(platform::IoContext& io, int channelRootFd,
                                                std::uint64_t waitNanoseconds) {
    const std::uint64_t start = io.monotonicNanoseconds();
    for (;;) {
        auto lock = prepare_update::takePreparationLock(io, channelRootFd);
        // Only the busy error is retried; success and other failures, such as a removed channel
        // root, return at once.
        if (lock || lock.error() != Error::UpdatePreparationBusy)
            return lock;
        if (io.monotonicNanoseconds() - start >= waitNanoseconds)
            return base::fail(Error::InstallationBusy);
        io.sleepNanoseconds(kPollNanoseconds);
    }
}

Result<platform::UniqueFd> lockChannelRootForRemoval(platform::IoContext& io, int channelRootFd) {
    const std::uint64_t start = io.monotonicNanoseconds();
    for (;;) {
        std::optional<platform::UniqueFd> held = TRY(prepare_update::tryLockChannelRootForRemoval(io, channelRootFd));
        // An empty optional means the lock is held elsewhere; real errors have already left
        // through TRY.
        if (held)
            return std::move(*held);
        if (io.monotonicNanoseconds() - start >= kShortInstallationLockWait)
            return base::fail(Error::InstallationBusy);
        io.sleepNanoseconds(kRemovalPollNanoseconds);
    }
}

}  // namespace extractor
