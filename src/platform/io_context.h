// The I/O context: the one object through which the extractor's file, folder, process, clock,
// sleep and random operations go. Every path operation is relative to an open folder handle (or
// AT_FDCWD) and, unless the caller asks otherwise, never follows a symbolic link at the last
// component. Handles come back as UniqueFd and close on every path. Errors are the names of
// errno_map. The methods are virtual so that tests can inject failures at any step; the
// process-wide instance is the real POSIX one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"

namespace platform {

enum class FileKind : std::uint8_t { File, Directory, SymLink, Other };

struct FileStat {
    FileKind kind = FileKind::Other;
    std::uint32_t mode = 0;  // permission bits with set-id and sticky bits (07777)
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t linkCount = 0;
};

enum class Follow : std::uint8_t { No, Yes };
enum class CreateMode : std::uint8_t { Exclusive, Truncate };

class IoContext {
public:
    IoContext() = default;
    virtual ~IoContext() = default;
    IoContext(const IoContext&) = delete;
    IoContext& operator=(const IoContext&) = delete;

    // The process-wide real context.
    static IoContext& process();

    virtual base::Result<UniqueFd> openDir(int dirFd, std::string_view path, Follow follow = Follow::No);
    virtual base::Result<UniqueFd> openRead(int dirFd, std::string_view path, Follow follow = Follow::No);
    // Opens for writing, creating the file; Exclusive fails with PathAlreadyExists when it exists.
    virtual base::Result<UniqueFd> createFile(int dirFd, std::string_view path, std::uint32_t mode,
                                              CreateMode createMode = CreateMode::Exclusive);
    // Opens read-write without following a link and without waiting (O_NONBLOCK: a pipe or device
    // in the file's place cannot block the open). With create, the file is created exclusively
    // with createModeBits (PathAlreadyExists when something is there); without, it must exist.
    virtual base::Result<UniqueFd> openReadWrite(int dirFd, std::string_view path, std::uint32_t createModeBits,
                                                 bool create);
    virtual base::Result<FileStat> stat(int dirFd, std::string_view path, Follow follow = Follow::No);
    virtual base::Result<FileStat> fstat(int fd);
    virtual base::Result<std::string> readLink(int dirFd, std::string_view path);
    virtual base::Result<void> makeDir(int dirFd, std::string_view path, std::uint32_t mode);
    virtual base::Result<void> rename(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath);
    // Rename that fails with PathAlreadyExists instead of replacing the target.
    virtual base::Result<void> renameNoReplace(int oldDirFd, std::string_view oldPath, int newDirFd,
                                               std::string_view newPath);
    // Swaps two existing paths in one step (renameat2 with RENAME_EXCHANGE): neither path is ever
    // missing in between.
    virtual base::Result<void> exchange(int firstDirFd, std::string_view firstPath, int secondDirFd,
                                        std::string_view secondPath);
    virtual base::Result<void> unlink(int dirFd, std::string_view path);
    virtual base::Result<void> removeDir(int dirFd, std::string_view path);
    virtual base::Result<void> symlink(std::string_view target, int dirFd, std::string_view path);
    // Hard link; never follows a link at the source.
    virtual base::Result<void> link(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath);
    // One read at the file position or at an offset; 0 means end of file. EINTR is retried.
    virtual base::Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer);
    virtual base::Result<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);
    // Writes everything, retrying short writes and EINTR.
    virtual base::Result<void> writeAll(int fd, std::span<const std::uint8_t> bytes);
    virtual base::Result<void> sync(int fd);
    // Flushes a file's data and the metadata needed to read it back (fdatasync); skips inode
    // updates that change only timestamps.
    virtual base::Result<void> syncData(int fd);
    // Starts writing a range of a file to storage without waiting for it (sync_file_range with
    // SYNC_FILE_RANGE_WRITE). Only a hint that lets a later flush wait for less: it has no result,
    // since write-back errors are reported by that flush.
    virtual void startWriteBack(int fd, std::uint64_t offset, std::uint64_t length);
    virtual base::Result<void> chmod(int fd, std::uint32_t mode);
    // Exclusive or shared non-blocking lock (flock); false when another holder's lock is in the way.
    virtual base::Result<bool> tryLockExclusive(int fd);
    virtual base::Result<bool> tryLockShared(int fd);
    // realpath(3) of an absolute or relative path.
    virtual base::Result<std::string> realPath(std::string_view path);
    // The running program's path with links resolved. A program file replaced or removed after
    // the start is still named by its path, as long as that path names a file.
    virtual base::Result<std::string> executablePath();
    // The running program's path as it was started (the path given to exec, made absolute against
    // the working folder and put in lexical normal form), with no symbolic link resolved.
    virtual base::Result<std::string> launchPath();

    // Child processes (platform/child_process.h).
    virtual base::Result<pid_t> startChild(const ChildCommand& command);
    virtual base::Result<ChildExit> waitChild(pid_t pid);
    virtual base::Result<void> startDetachedChild(const ChildCommand& command);
    // kill(pid, 0): 0 or the errno as the system gave it (ESRCH, EPERM, ...).
    virtual int probeProcess(pid_t pid);

    virtual void randomBytes(std::span<std::uint8_t> out);
    std::uint64_t randomU64();
    // A monotonic clock that stops while the machine sleeps.
    virtual std::uint64_t monotonicNanoseconds();
    virtual void sleepNanoseconds(std::uint64_t nanoseconds);
    unsigned logicalProcessorCount();
    // The machine's physical memory in bytes (0 when it cannot be told).
    virtual std::uint64_t physicalMemoryBytes();
    // Long-running work calls this between steps; it fails with Canceled once the work has been
    // cancelled. The real context has no canceller on the calling thread yet, so it always passes.
    virtual base::Result<void> checkCancel();
};

// Reads a file from its current position to its end; longer than maxBytes is StreamTooLong.
base::Result<std::string> readAll(IoContext& io, int fd, std::size_t maxBytes);

// Reads a regular file whole by position into one buffer of its size; a file above maxBytes is
// StreamTooLong, one that changes length while it is read is ReadFailed.
base::Result<std::vector<std::uint8_t>> readWholeFile(IoContext& io, int fd, std::uint64_t maxBytes);

// Removes path below dirFd and, for a folder, everything in it; links are removed, never followed.
// A missing path is success. The walk keeps at most three descriptors open whatever the depth:
// it holds only the folder it is clearing and climbs back through "..", checking that it arrives
// in the folder it came from.
base::Result<void> removeTree(IoContext& io, int dirFd, std::string_view path);

// The temporary files of the atomic write are named ".ferrowick-write-", 16 lowercase hexadecimal
// digits of a random 64-bit number, ".tmp": a form no other file of the system has, so that what
// a killed write left behind can be told apart and removed.
std::string randomTemporaryName(IoContext& io);
bool isAtomicTemporaryName(std::string_view name);

// The names in dirFd ("." and ".." aside) that match, or all of them without matches, in the
// order the file system lists them. The listing is closed before the names are returned, so that
// the caller may change the folder while it goes through them.
base::Result<std::vector<std::string>> listNames(IoContext& io, int dirFd,
                                                 bool (*matches)(std::string_view name) = nullptr);

// Deletes the regular files in dirFd whose names match (examined without following a link;
// nothing else is touched). A file whose exclusive lock another holder has is a write still in
// progress (see atomicWriteWith) and stays; a file is deleted only while this sweep holds its lock
// and still finds it under its name. Every entry is tried; the first error is returned.
base::Result<void> removeRegularFilesNamed(IoContext& io, int dirFd, bool (*matches)(std::string_view name));

// removeRegularFilesNamed with the temporary form above: what killed atomic writes left.
base::Result<void> removeAtomicWriteLeftovers(IoContext& io, int dirFd);

// The temporary file of one atomic write, created in its folder and locked (exclusive flock) from
// before any content is written until after its rename: the lock is what tells a sweep that the
// write is still going on, whichever program of the system makes it. The lock is held through a
// read-only descriptor of its own, so that the writing one can be closed before the rename: a
// program file that is still open for writing cannot be started (ETXTBSY), and a new uninstall
// manager must be startable from the instant it takes its name.
struct LockedTemporary {
    std::string name;
    UniqueFd file;  // open for writing; closed once the content is written
    UniqueFd lock;  // read-only, holds the lock
};

// Creates and locks a new temporary file with mode under the file-creation mask. A sweep can take
// a new file for a leftover in the moment between its creation and its lock; the file is then
// given up (the sweep deletes it) and another name is taken.
base::Result<LockedTemporary> createLockedTemporary(IoContext& io, int dirFd, std::uint32_t mode);

// Replaces name in dirFd atomically: fill writes the content into a new locked temporary file in
// the same folder (a mode is never widened), which is flushed with fsync, closed for writing and
// renamed over the target while still locked. The temporary file is removed on every failure, so
// the old file stays as it was.
template <class Fill>
base::Result<void> atomicWriteWith(IoContext& io, int dirFd, std::string_view name, std::uint32_t mode, Fill&& fill) {
    LockedTemporary temporary = TRY(createLockedTemporary(io, dirFd, mode));
    auto written = [&]() -> base::Result<void> {
        TRY(fill(temporary.file.get()));
        TRY(io.sync(temporary.file.get()));
        temporary.file.reset();
        return io.rename(dirFd, temporary.name, dirFd, name);
    }();
    if (!written)
        (void)io.unlink(dirFd, temporary.name);
    return written;
}

base::Result<void> atomicWriteFile(IoContext& io, int dirFd, std::string_view name,
                                   std::span<const std::uint8_t> content, std::uint32_t mode = 0644);
base::Result<void> atomicWriteFile(IoContext& io, int dirFd, std::string_view name, std::string_view content,
                                   std::uint32_t mode = 0644);

}  // namespace platform
