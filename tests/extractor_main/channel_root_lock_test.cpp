// The channel root's lock as programs take it (prepare_update::takePreparationLock,
// extractor::takeInstallationLock) beside an uninstall that removes the channel root
// (extractor::lockChannelRootForRemoval). The other program is played in this process through
// descriptors of its own (flock locks belong to the open file, so they conflict as between
// processes) at chosen moments of the taker's run; waits run on an injected clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extractor/main/installation_lock.h"
#include "extractor/prepare_update/run.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace {

using base::Result;
using platform::UniqueFd;
using testing_support::exists;
using testing_support::TempDir;

// The clock advances only by the sleeps, and the other program acts at chosen sleeps (the n-th
// step at the n-th sleep) or once right before the taker's first attempt to lock a regular file.
class ScriptedIo final : public platform::IoContext {
public:
    std::uint64_t slept = 0;
    std::vector<std::function<void()>> atSleep;
    std::function<void()> beforeFileLock;

    std::uint64_t monotonicNanoseconds() override { return slept; }
    void sleepNanoseconds(std::uint64_t nanoseconds) override {
        if (m_sleeps < atSleep.size())
            atSleep[m_sleeps]();
        ++m_sleeps;
        slept += nanoseconds;
    }
    Result<bool> tryLockExclusive(int fd) override {
        struct stat st{};
        if (beforeFileLock && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
            std::exchange(beforeFileLock, nullptr)();
        return IoContext::tryLockExclusive(fd);
    }

private:
    std::size_t m_sleeps = 0;
};

// A descriptor of path holding a flock of the given operation (LOCK_EX or LOCK_SH).
UniqueFd locked(const std::string& path, int openFlags, int operation) {
    UniqueFd fd(::open(path.c_str(), openFlags | O_CLOEXEC, 0600));
    EXPECT_GE(fd.get(), 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(::flock(fd.get(), operation | LOCK_NB), 0) << path << ": " << std::strerror(errno);
    return fd;
}

// Whether a new descriptor of path is refused the lock of the given operation for a holder's.
bool lockedElsewhere(const std::string& path, int operation) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::flock(fd.get(), operation | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// A wait that ended busy took its whole bound on the injected clock, and not much more (one poll).
void expectTheShortWait(std::uint64_t slept) {
    EXPECT_GE(slept, extractor::kShortInstallationLockWait);
    EXPECT_LT(slept, extractor::kShortInstallationLockWait + 100'000'000);
}

std::string outcome(const Result<UniqueFd>& taken) {
    return taken ? "locked" : "error: " + std::string(base::name(taken.error()));
}

// A channel root folder of its own for each case, and the taker's handle on it.
struct ChannelRoot {
    ChannelRoot() {
        testing_support::makeDirs(root);
        fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_GE(fd.get(), 0);
    }

    TempDir tmp;
    const std::string root = tmp / "root";
    const std::string lockPath = root + "/" + std::string(prepare_update::kPrepareLockName);
    UniqueFd fd;
};

// An uninstall in steps: it holds the lock file; takes the folder's removal lock and deletes the
// lock file; removes the folder (which other files may keep in place) and lets go of both.
struct Uninstall {
    std::string root;
    std::string lockPath;
    UniqueFd lock;
    UniqueFd folder;
    bool finished = false;

    void deleteLockFile() {
        folder = locked(root, O_RDONLY | O_DIRECTORY, LOCK_EX);
        EXPECT_EQ(::unlink(lockPath.c_str()), 0);
    }
    void removeFolder() {
        // Nothing was made in the folder while its removal lock was held.
        EXPECT_FALSE(exists(lockPath));
        if (::rmdir(root.c_str()) != 0) {
            EXPECT_EQ(errno, ENOTEMPTY);
        }
        folder.reset();
        lock.reset();
        finished = true;
    }
};

// A taker beside an uninstall that deletes the lock file and removes the channel root ends
// FileNotFound; when other files keep the channel root, it makes a new lock file under the name
// and holds it. Either way it takes nothing before the uninstall is done, whether the lock comes
// free while an installation's take sleeps between its attempts, or within a single take between
// its open of the lock file (then deleted) and its lock attempt on it.
TEST(ChannelRootLock, ALockFileDeletedByAnUninstallIsNeverTakenOrMadeAgainInItsChannelRoot) {
    enum class Moment { WhileTheTakerSleeps, BetweenItsOpenAndItsLock };
    struct Row {
        const char* name;
        Moment moment;
        bool otherFile;
    };
    const Row rows[] = {
        {"channel root removed while the taker sleeps", Moment::WhileTheTakerSleeps, false},
        {"channel root kept while the taker sleeps", Moment::WhileTheTakerSleeps, true},
        {"channel root removed between open and lock", Moment::BetweenItsOpenAndItsLock, false},
        {"channel root kept between open and lock", Moment::BetweenItsOpenAndItsLock, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRoot channel;
        const std::string& root = channel.root;
        const std::string& lockPath = channel.lockPath;
        if (row.otherFile)
            testing_support::writeFile(root + "/other", "x");
        Uninstall uninstall{root, lockPath, locked(lockPath, O_RDWR | O_CREAT, LOCK_EX), {}};

        ScriptedIo io;
        if (row.moment == Moment::WhileTheTakerSleeps) {
            io.atSleep = {[&] { uninstall.deleteLockFile(); }, [&] { uninstall.removeFolder(); }};
        } else {
            io.beforeFileLock = [&] {
                uninstall.deleteLockFile();
                uninstall.removeFolder();
            };
        }
        auto taken = row.moment == Moment::WhileTheTakerSleeps
                         ? extractor::takeInstallationLock(io, channel.fd.get(), extractor::kShortInstallationLockWait)
                         : prepare_update::takePreparationLock(io, channel.fd.get());
        EXPECT_TRUE(uninstall.finished);
        EXPECT_EQ(outcome(taken), row.otherFile ? "locked" : "error: FileNotFound");
        EXPECT_EQ(exists(root), row.otherFile);
        if (!row.otherFile || !taken)
            continue;
        // The file held is the one under the name (inode numbers of the deleted one may be reused).
        struct stat named{};
        struct stat held{};
        ASSERT_EQ(::stat(lockPath.c_str(), &named), 0);
        ASSERT_EQ(::fstat(taken->get(), &held), 0);
        EXPECT_EQ(held.st_nlink, 1u);
        EXPECT_EQ(held.st_ino, named.st_ino);
        EXPECT_EQ(named.st_mode & 07777, 0600u);
        EXPECT_TRUE(lockedElsewhere(lockPath, LOCK_EX));
    }
}

// While an uninstall holds the channel root folder's removal lock no lock file is made: the
// preparation is busy at once and an installation's take waits out its bound. A channel root
// that is gone (still open here) is FileNotFound. Either way nothing is created.
TEST(ChannelRootLock, NoLockFileInAChannelRootBeingRemovedOrGone) {
    struct Row {
        const char* name;
        std::function<UniqueFd(const std::string& root)> setup;
        std::string preparation;
        std::string installation;
    };
    const Row rows[] = {
        {"removal lock held",
         [](const std::string& root) { return locked(root, O_RDONLY | O_DIRECTORY, LOCK_EX); },
         "error: UpdatePreparationBusy", "error: InstallationBusy"},
        {"channel root removed",
         [](const std::string& root) {
             EXPECT_EQ(::rmdir(root.c_str()), 0);
             return UniqueFd();
         },
         "error: FileNotFound", "error: FileNotFound"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRoot channel;
        const std::string& root = channel.root;
        const std::string& lockPath = channel.lockPath;
        UniqueFd held = row.setup(root);
        EXPECT_EQ(outcome(prepare_update::takePreparationLock(platform::IoContext::process(), channel.fd.get())),
                  row.preparation);
        EXPECT_FALSE(exists(lockPath));
        ScriptedIo io;
        EXPECT_EQ(outcome(extractor::takeInstallationLock(io, channel.fd.get(), extractor::kShortInstallationLockWait)),
                  row.installation);
        EXPECT_FALSE(exists(lockPath));
        if (row.installation == "error: InstallationBusy") {
            expectTheShortWait(io.slept);
        }
    }
}

// The uninstall's removal lock waits for a program that is opening the lock file (holding the
// folder's shared lock) up to the short bound, then is InstallationBusy; taken, it keeps every
// other lock of the folder out.
TEST(ChannelRootLock, TheRemovalLockWaitsForAnOpenOfTheLockFileUpToItsBound) {
    struct Row {
        const char* name;
        bool opening;
        std::optional<std::size_t> openEndsAtSleep;
        std::string expected;
    };
    const Row rows[] = {
        {"no one opening the lock file", false, std::nullopt, "locked"},
        {"an open of the lock file ends during the wait", true, 3, "locked"},
        {"an open of the lock file outlasts the wait", true, std::nullopt, "error: InstallationBusy"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChannelRoot channel;
        const std::string& root = channel.root;
        UniqueFd opening;
        if (row.opening)
            opening = locked(root, O_RDONLY | O_DIRECTORY, LOCK_SH);
        ScriptedIo io;
        if (row.openEndsAtSleep) {
            io.atSleep.assign(*row.openEndsAtSleep, [] {});
            io.atSleep.back() = [&] { opening.reset(); };
        }
        auto removal = extractor::lockChannelRootForRemoval(io, channel.fd.get());
        EXPECT_EQ(outcome(removal), row.expected);
        if (removal) {
            EXPECT_TRUE(lockedElsewhere(root, LOCK_SH));
        } else {
            expectTheShortWait(io.slept);
        }
    }
}

}  // namespace
