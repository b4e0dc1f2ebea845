/*
 * Wraps the Linux calls for files, locks, processes, clocks and random bytes as methods that
 * mostly return named errors, and builds whole-file reads, tree removal and temporary files for
 * atomic writes on top. Paths are taken relative to a folder descriptor, and opened descriptors
 * come back in an owning UniqueFd. The free functions receive the context as an argument and open,
 * inspect and delete through it. A writer's temporary and the sweep for leftovers meet at one file
 * lock: a sweep deletes only what it can lock, so a held lock marks a write in progress.
 */
#include "platform/io_context.h"

#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <vector>

#include "base/lexical_path.h"
#include "platform/errno_map.h"
#include "platform/folder_listing.h"

namespace platform {

namespace {

using base::Error;
using base::Result;

// Paths arrive as views; the system wants terminated strings. A path holding a NUL byte would be
// cut short there and name another file, so it is refused before any call.
std::string terminated(std::string_view path) { return std::string(path); }

Result<void> checkPath(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        return base::fail(Error::BadPathName);
    return base::ok();
}

// Must receive the result directly from the system call, since errno may be changed by any call
// made in between.
base::Result<void> checkZero(int rc) {
    if (rc != 0)
        return base::fail(errorFromErrno(errno));
    return base::ok();
}

FileStat fromStat(const struct stat& st) {
    FileStat out;
    if (S_ISREG(st.st_mode))
        out.kind = FileKind::File;
    else if (S_ISDIR(st.st_mode))
        out.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        out.kind = FileKind::SymLink;
    else
        out.kind = FileKind::Other;
    // The mask keeps the permission, set-ID and sticky bits and drops the file type: 0100644
    // becomes 0644.
    out.mode = st.st_mode & 07777;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.linkCount = st.st_nlink;
    return out;
}

Result<UniqueFd> openAt(int dirFd, std::string_view path, int flags, unsigned mode = 0) {
    TRY(checkPath(path));
    std::string p = terminated(path);
    for (;;) {
        // O_CLOEXEC is part of the open itself, so a child that another thread starts at this
        // moment cannot inherit the descriptor.
        int fd = ::openat(dirFd, p.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return UniqueFd(fd);
        if (errno == EINTR)
            continue;
        return base::fail(errorFromErrno(errno));
    }
}

}  // namespace

IoContext& IoContext::process() {
    // Built on first use, once even when several threads arrive together, and shared by every
    // caller.
    static IoContext context;
    return context;
}

Result<UniqueFd> IoContext::openDir(int dirFd, std::string_view path, Follow follow) {
    auto opened = openAt(dirFd, path, O_RDONLY | O_DIRECTORY | (follow == Follow::No ? O_NOFOLLOW : 0));
    if (!opened && opened.error() == Error::NotDir && follow == Follow::No) {
        // Linux checks O_DIRECTORY before O_NOFOLLOW and calls a link "not a folder"; a refused
        // link is SymLinkLoop everywhere else, and callers tell the two apart.
        std::string p = terminated(path);
        struct stat st{};
        // The error changes only when the entry is confirmed to be a link; a plain file, or a
        // check that fails, keeps NotDir.
        if (::fstatat(dirFd, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return base::fail(Error::SymLinkLoop);
    }
    return opened;
}

Result<UniqueFd> IoContext::openRead(int dirFd, std::string_view path, Follow follow) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path names a FIFO; reading a
    // regular file is not affected.
    return openAt(dirFd, path, O_RDONLY | O_NONBLOCK | (follow == Follow::No ? O_NOFOLLOW : 0));
}

Result<UniqueFd> IoContext::createFile(int dirFd, std::string_view path, std::uint32_t mode, CreateMode createMode) {
    // O_NOFOLLOW refuses a link as the last part of the path, so truncating cannot empty a file
    // behind a link. Exclusive fails when the name exists; the other mode empties the existing
    // file.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (createMode == CreateMode::Exclusive ? O_EXCL : O_TRUNC);
    return openAt(dirFd, path, flags, mode);
}

Result<UniqueFd> IoContext::openReadWrite(int dirFd, std::string_view path, std::uint32_t createModeBits, bool create) {
    // With create set the name must not exist yet; without it the mode bits have no effect.
    return openAt(dirFd, path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT | O_EXCL : 0), createModeBits);
}

Result<FileStat> IoContext::stat(int dirFd, std::string_view path, Follow follow) {
    TRY(checkPath(path));
    std::string p = terminated(path);
    struct stat st{};
    if (::fstatat(dirFd, p.c_str(), &st, follow == Follow::No ? AT_SYMLINK_NOFOLLOW : 0) != 0)
        return base::fail(errorFromErrno(errno));
    return fromStat(st);
}

Result<FileStat> IoContext::fstat(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return base::fail(errorFromErrno(errno));
    return fromStat(st);
}

Result<std::string> IoContext::readLink(int dirFd, std::string_view path) {
    TRY(checkPath(path));
    std::string p = terminated(path);
    std::vector<char> buffer(PATH_MAX + 1);
    ssize_t n = ::readlinkat(dirFd, p.c_str(), buffer.data(), buffer.size());
    if (n < 0)
        return base::fail(errorFromErrno(errno));
    // readlinkat cuts a long target without an error and adds no terminator, so a completely
    // filled buffer has to be treated as a cut one.
    if (static_cast<std::size_t>(n) >= buffer.size())
        return base::fail(Error::NameTooLong);
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

Result<void> IoContext::makeDir(int dirFd, std::string_view path, std::uint32_t mode) {
    TRY(checkPath(path));
    // The temporary string lives until the whole expression ends, so its pointer is valid during
    // the call, and checkZero reads errno before the string is freed.
    return checkZero(::mkdirat(dirFd, terminated(path).c_str(), mode));
}

Result<void> IoContext::rename(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) {
    TRY(checkPath(oldPath));
    TRY(checkPath(newPath));
    return checkZero(::renameat(oldDirFd, terminated(oldPath).c_str(), newDirFd, terminated(newPath).c_str()));
}

Result<void> IoContext::renameNoReplace(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) {
    TRY(checkPath(oldPath));
    TRY(checkPath(newPath));
    // The kernel checks for an existing target and renames in one step, so no other process can
    // create the target between the two. An existing one gives PathAlreadyExists.
    return checkZero(::renameat2(oldDirFd, terminated(oldPath).c_str(), newDirFd, terminated(newPath).c_str(),
                                 RENAME_NOREPLACE));
}

Result<void> IoContext::exchange(int firstDirFd, std::string_view firstPath, int secondDirFd,
                                 std::string_view secondPath) {
    TRY(checkPath(firstPath));
    TRY(checkPath(secondPath));
    // Both names must exist. They are swapped in one step, so no moment passes in which either
    // name is missing.
    return checkZero(::renameat2(firstDirFd, terminated(firstPath).c_str(), secondDirFd,
                                 terminated(secondPath).c_str(), RENAME_EXCHANGE));
}

Result<void> IoContext::unlink(int dirFd, std::string_view path) {
    TRY(checkPath(path));
    // Without a flag unlinkat refuses folders; removeDir is the call for those.
    return checkZero(::unlinkat(dirFd, terminated(path).c_str(), 0));
}

Result<void> IoContext::removeDir(int dirFd, std::string_view path) {
    TRY(checkPath(path));
    // AT_REMOVEDIR makes this an rmdir, which fails with DirNotEmpty while the folder still has
    // entries.
    return checkZero(::unlinkat(dirFd, terminated(path).c_str(), AT_REMOVEDIR));
}

Result<void> IoContext::symlink(std::string_view target, int dirFd, std::string_view path) {
    TRY(checkPath(target));
    TRY(checkPath(path));
    // The target is stored as text and not looked up, so it may name something that does not
    // exist.
    return checkZero(::symlinkat(terminated(target).c_str(), dirFd, terminated(path).c_str()));
}

Result<void> IoContext::link(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) {
    TRY(checkPath(oldPath));
    TRY(checkPath(newPath));
    // With flag 0 a symbolic link at the old path is linked itself and not followed.
    return checkZero(::linkat(oldDirFd, terminated(oldPath).c_str(), newDirFd, terminated(newPath).c_str(), 0));
}

// May deliver less than the buffer holds; 0 means the end of the file or an empty buffer. Only an
// interrupted call is repeated.
Result<std::size_t> IoContext::read(int fd, std::span<std::uint8_t> buffer) {
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        return base::fail(errorFromErrno(errno));
    }
}

Result<std::size_t> IoContext::pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    for (;;) {
        // Reads at the given offset and leaves the descriptor's own position alone, so the caller
        // has to keep count.
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0)
            return static_cast<std::size_t>(n);
        if (errno == EINTR)
            continue;
        return base::fail(errorFromErrno(errno));
    }
}

Result<void> IoContext::writeAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return base::fail(errorFromErrno(errno));
        }
        // A write may take only part: of 10 bytes with 4 taken, the next round offers the last 6.
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return base::ok();
}

// Covers the file's content and metadata; the entry naming it belongs to the folder, which needs a
// sync of its own.
Result<void> IoContext::sync(int fd) { return checkZero(::fsync(fd)); }

// Skips metadata that is not needed to read the data back, such as timestamps.
Result<void> IoContext::syncData(int fd) { return checkZero(::fdatasync(fd)); }

// Starts writing dirty pages out without waiting for them to finish. The result is dropped because
// this is only a hint; durability still needs sync or syncData.
void IoContext::startWriteBack(int fd, std::uint64_t offset, std::uint64_t length) {
    ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
}

Result<void> IoContext::chmod(int fd, std::uint32_t mode) { return checkZero(::fchmod(fd, mode)); }

namespace {

// Returns false when someone else holds the lock, so that is an answer and not an error. A flock
// belongs to the open file description: a second open of the same file competes with the first
// even within one process, and closing the last descriptor of a description releases its lock.
Result<bool> tryLock(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EWOULDBLOCK)
            return false;
        return base::fail(errorFromErrno(errno));
    }
}

}  // namespace

Result<bool> IoContext::tryLockExclusive(int fd) { return tryLock(fd, LOCK_EX); }

Result<bool> IoContext::tryLockShared(int fd) { return tryLock(fd, LOCK_SH); }

Result<std::string> IoContext::realPath(std::string_view path) {
    TRY(checkPath(path));
    std::string p = terminated(path);
    // Resolves every link and needs the whole path to exist. Given a null buffer, realpath
    // allocates the result, which is freed here after the copy.
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (resolved == nullptr)
        return base::fail(errorFromErrno(errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

Result<std::string> IoContext::executablePath() {
    constexpr std::string_view kSelf = "/proc/self/exe";
    auto resolved = realPath(kSelf);
    if (resolved || resolved.error() != Error::FileNotFound)
        return resolved;
    // Linux names a program file that was replaced or removed after the start "<path> (deleted)";
    // the program's path is still its path while that names a file.
    constexpr std::string_view kDeleted = " (deleted)";
    auto named = readLink(AT_FDCWD, kSelf);
    if (!named || !named->ends_with(kDeleted))
        return resolved;
    // "/opt/tool (deleted)" loses its last ten characters and is resolved as "/opt/tool"; if
    // nothing is there, the caller gets that error.
    return realPath(std::string_view(*named).substr(0, named->size() - kDeleted.size()));
}

Result<std::string> IoContext::launchPath() {
    // AT_EXECFN holds the path as it was given to exec, so links in it are kept, while
    // executablePath gives the file behind them.
    const char* started = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (started == nullptr || *started == '\0')
        return base::fail(Error::FileNotFound);
    std::string path(started);
    // A relative path is joined to the present working folder, so this must be called before the
    // process changes folder. Started as "bin/tool" in "/srv", it gives "/srv/bin/tool".
    if (path.front() != '/') {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr)
            return base::fail(errorFromErrno(errno));
        path = std::string(cwd) + "/" + path;
        std::free(cwd);
    }
    return base::lexicalNormalForm(path);
}

Result<pid_t> IoContext::startChild(const ChildCommand& command) { return spawnChild(command); }

Result<ChildExit> IoContext::waitChild(pid_t pid) { return waitForChild(pid); }

Result<void> IoContext::startDetachedChild(const ChildCommand& command) { return spawnDetachedChild(command); }

// The qualified name picks the free function; without it the call would find this method and
// recurse.
int IoContext::probeProcess(pid_t pid) { return platform::probeProcess(pid); }

void IoContext::randomBytes(std::span<std::uint8_t> out) {
    while (!out.empty()) {
        ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0)
            continue;  // EINTR; getrandom cannot fail otherwise once the pool is ready
        // A signal can cut a large request short, so the loop goes on with the unfilled rest.
        out = out.subspan(static_cast<std::size_t>(n));
    }
}

std::uint64_t IoContext::randomU64() {
    std::uint64_t value = 0;
    randomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value));
    return value;
}

std::uint64_t IoContext::monotonicNanoseconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // The starting point of this clock is unspecified, so only differences between two readings
    // mean anything. Two seconds and 5 ns become 2000000005.
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void IoContext::sleepNanoseconds(std::uint64_t nanoseconds) {
    timespec ts{static_cast<time_t>(nanoseconds / 1'000'000'000ull), static_cast<long>(nanoseconds % 1'000'000'000ull)};
    // When a signal ends the sleep early, nanosleep writes the time left back into ts, so the
    // repeat sleeps only for the remainder.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

Result<void> IoContext::checkCancel() { return base::ok(); }

unsigned IoContext::logicalProcessorCount() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell; one keeps the count usable for callers that divide by
    // it or size a pool.
    return n < 1 ? 1u : static_cast<unsigned>(n);
}

std::uint64_t IoContext::physicalMemoryBytes() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long pageSize = ::sysconf(_SC_PAGESIZE);
    // Zero stands for an unknown amount, so callers must not take it as a real size.
    if (pages < 1 || pageSize < 1)
        return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

Result<std::string> readAll(IoContext& io, int fd, std::size_t maxBytes) {
    std::string out;
    std::uint8_t chunk[4096];
    for (;;) {
        std::size_t n = TRY(io.read(fd, chunk));
        if (n == 0)
            return out;
        // Tested before the append, so the string does not grow past the limit. With a limit of 10
        // and 8 bytes held, a chunk of 2 is accepted and one of 3 fails.
        if (out.size() + n > maxBytes)
            return base::fail(Error::StreamTooLong);
        out.append(reinterpret_cast<const char*>(chunk), n);
    }
}

// Reads by offset from 0, whatever the descriptor's position is, and accepts the content only if
// the file still has the size fstat reported at the start.
Result<std::vector<std::uint8_t>> readWholeFile(IoContext& io, int fd, std::uint64_t maxBytes) {
    FileStat status = TRY(io.fstat(fd));
    if (status.size > maxBytes)
        return base::fail(Error::StreamTooLong);
    std::vector<std::uint8_t> bytes;
    try {
        bytes.resize(static_cast<std::size_t>(status.size));
    } catch (const std::bad_alloc&) {
        return base::fail(Error::OutOfMemory);
    }
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        std::size_t chunk = std::min<std::size_t>(bytes.size() - filled, std::size_t{1} << 20);
        std::size_t n = TRY(io.pread(fd, std::span<std::uint8_t>(bytes.data() + filled, chunk), filled));
        // The file ended before its recorded size, so it shrank during the read.
        if (n == 0)
            return base::fail(Error::ReadFailed);
        filled += n;
    }
    std::uint8_t probe = 0;
    // One byte past the expected end must not exist; if it does, the file grew and the result
    // would lack its tail.
    if (TRY(io.pread(fd, std::span<std::uint8_t>(&probe, 1), filled)) != 0)
        return base::fail(Error::ReadFailed);
    return bytes;
}

Result<std::vector<std::string>> listNames(IoContext& io, int dirFd, bool (*matches)(std::string_view name)) {
    // Opening "." gives the listing a descriptor and read position of its own, so dirFd's position
    // is untouched and repeated listings start at the beginning.
    FolderListing listing(TRY(io.openDir(dirFd, ".")));
    std::vector<std::string> names;
    for (;;) {
        std::string_view name = TRY(listing.next());
        // No entry has an empty name, so an empty view can only mean the end. The names are copied
        // because the next call may overwrite the buffer behind the view.
        if (name.empty())
            return names;
        if (matches == nullptr || matches(name))
            names.emplace_back(name);
    }
}

namespace {

// One folder on the way down: who it is, so that climbing back through ".." can be checked, its
// name in its parent, and the subfolders still to clear.
struct TreeLevel {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string name;
    std::vector<std::string> subfolders;
};

// A deletion only needs the name to be gone, so a name that someone else removed first counts as
// success. Other errors pass through.
Result<void> ignoreMissing(Result<void> result) {
    if (!result && result.error() == Error::FileNotFound)
        return base::ok();
    return result;
}

// Lists the folder (closing the listing before anything else is opened), deletes everything in it
// that is not a folder and returns the names of the subfolders.
Result<std::vector<std::string>> clearFolderFiles(IoContext& io, int folder) {
    std::vector<std::string> names = TRY(listNames(io, folder));
    std::vector<std::string> subfolders;
    for (std::string& name : names) {
        // An entry can vanish after the listing; that is skipped, while any other failure ends the
        // clearing.
        auto status = io.stat(folder, name);
        if (!status) {
            if (status.error() == Error::FileNotFound)
                continue;
            return base::fail(status.error());
        }
        if (status->kind == FileKind::Directory)
            subfolders.push_back(std::move(name));
        else
            TRY(ignoreMissing(io.unlink(folder, name)));
    }
    return subfolders;
}

// Notes the folder's identity and clears its files, leaving only subfolders to visit. The
// descriptor is borrowed and must already be the walk's current folder.
Result<TreeLevel> enterLevel(IoContext& io, int folder, std::string name) {
    FileStat status = TRY(io.fstat(folder));
    TreeLevel level;
    level.device = status.device;
    level.inode = status.inode;
    level.name = std::move(name);
    level.subfolders = TRY(clearFolderFiles(io, folder));
    return level;
}

}  // namespace

// Keeps a stack whose last level belongs to the open folder. For t/a/b it enters t, a and b,
// climbs to a and removes b, climbs to t and removes a, then removes t by its path. A path that
// does not exist at the start counts as done, and anything but a folder is simply unlinked.
Result<void> removeTree(IoContext& io, int dirFd, std::string_view path) {
    auto st = io.stat(dirFd, path);
    if (!st) {
        if (st.error() == Error::FileNotFound)
            return base::ok();
        return base::fail(st.error());
    }
    if (st->kind != FileKind::Directory)
        return io.unlink(dirFd, path);

    // Depth first without recursion: only the folder being cleared stays open; the way back up
    // goes through "..", which must be the folder the walk came down from.
    UniqueFd current = TRY(io.openDir(dirFd, path));
    std::vector<TreeLevel> levels;
    levels.push_back(TRY(enterLevel(io, current.get(), std::string())));
    for (;;) {
        TreeLevel& level = levels.back();
        if (!level.subfolders.empty()) {
            std::string name = std::move(level.subfolders.back());
            // Taken off the list before the visit, so a subfolder that has vanished or been
            // replaced is not tried again.
            level.subfolders.pop_back();
            auto child = io.openDir(current.get(), name);
            if (!child) {
                if (child.error() == Error::FileNotFound)
                    continue;
                if (child.error() != Error::NotDir && child.error() != Error::SymLinkLoop)
                    return base::fail(child.error());
                // Replaced by a file or link since the listing: delete that instead.
                TRY(ignoreMissing(io.unlink(current.get(), name)));
                continue;
            }
            current = std::move(*child);
            levels.push_back(TRY(enterLevel(io, current.get(), std::move(name))));
            // The push may have moved the levels in memory, so the reference is stale here and the
            // next round fetches it anew.
            continue;
        }
        // The first level is the tree's own root. Its parent is not on the stack, so it is removed
        // below through the caller's path.
        if (levels.size() == 1)
            break;
        // Moved out first, because pop_back destroys the level this reference points to.
        std::string name = std::move(level.name);
        levels.pop_back();
        UniqueFd parent = TRY(io.openDir(current.get(), ".."));
        FileStat parentStatus = TRY(io.fstat(parent.get()));
        // A folder moved away while it was being cleared: going on would delete elsewhere.
        if (parentStatus.device != levels.back().device || parentStatus.inode != levels.back().inode)
            return base::fail(Error::Unexpected);
        current = std::move(parent);
        // Runs only after the parent check, since the name means this folder only inside that
        // parent.
        TRY(ignoreMissing(io.removeDir(current.get(), name)));
    }
    current.reset();
    return io.removeDir(dirFd, path);
}

namespace {

// Creation and recognition both use these constants, so changing one also stops the sweep from
// finding files left under the former pattern.
constexpr std::string_view kTemporaryPrefix = ".ferrowick-write-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryDigits = 16;

}  // namespace

std::string randomTemporaryName(IoContext& io) {
    std::uint64_t value = io.randomU64();
    char text[kTemporaryDigits + 1];
    // Padding keeps the length fixed at 16 lowercase digits, which the recognizer relies on: 255
    // becomes "00000000000000ff".
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    std::string name(kTemporaryPrefix);
    name.append(text, kTemporaryDigits);
    name.append(kTemporarySuffix);
    return name;
}

bool isAtomicTemporaryName(std::string_view name) {
    // The exact length, 17 + 16 + 4 = 37, keeps prefix, digits and suffix from overlapping and the
    // substr below in range.
    if (name.size() != kTemporaryPrefix.size() + kTemporaryDigits + kTemporarySuffix.size() ||
        !name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix))
        return false;
    std::string_view digits = name.substr(kTemporaryPrefix.size(), kTemporaryDigits);
    return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

namespace {

// Deletes dirFd/name when it is a regular file that no one else holds locked, checking under the
// lock that the name still leads to the file that was locked (a write that finished meanwhile has
// renamed it away).
Result<void> removeUnlockedRegularFile(IoContext& io, int dirFd, const std::string& name) {
    // Looking before opening leaves links, folders and devices alone without touching them.
    FileStat status = TRY(io.stat(dirFd, name, Follow::No));
    if (status.kind != FileKind::File)
        return base::ok();
    UniqueFd file = TRY(io.openRead(dirFd, name, Follow::No));
    if (!TRY(io.tryLockExclusive(file.get())))
        return base::ok();  // a write in progress
    FileStat held = TRY(io.fstat(file.get()));
    FileStat named = TRY(io.stat(dirFd, name, Follow::No));
    // A link count of 0 means the locked file has been deleted. Device and inode are compared
    // together because inode numbers repeat across file systems.
    if (held.kind != FileKind::File || held.linkCount == 0 || held.device != named.device ||
        held.inode != named.inode)
        return base::ok();
    // The lock is held until file closes on return, so it still covers this deletion.
    return io.unlink(dirFd, name);
}

}  // namespace

Result<void> removeRegularFilesNamed(IoContext& io, int dirFd, bool (*matches)(std::string_view name)) {
    std::vector<std::string> names = TRY(listNames(io, dirFd, matches));
    Result<void> first = base::ok();
    for (const std::string& name : names) {
        Result<void> removed = ignoreMissing(removeUnlockedRegularFile(io, dirFd, name));
        // One failure does not stop the sweep: the remaining names are still tried and the first
        // error is returned.
        if (!removed && first)
            first = removed;
    }
    return first;
}

Result<void> removeAtomicWriteLeftovers(IoContext& io, int dirFd) {
    return removeRegularFilesNamed(io, dirFd, isAtomicTemporaryName);
}

// Creates a file under a random name, locks it through a second descriptor and returns both once
// the name is seen to lead to the locked file. Losing to a sweep starts over with a new name;
// other failures end the call.
Result<LockedTemporary> createLockedTemporary(IoContext& io, int dirFd, std::uint32_t mode) {
    // Each try loses only to a sweep that came in the instant between creation and lock.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        LockedTemporary temporary;
        temporary.name = randomTemporaryName(io);
        temporary.file = TRY(io.createFile(dirFd, temporary.name, mode, CreateMode::Exclusive));
        // Removes the name before reporting an error. The paths that lose to a sweep do not use
        // it, as the file is the sweep's by then.
        auto given = [&](Error error) -> Result<LockedTemporary> {
            (void)io.unlink(dirFd, temporary.name);
            return base::fail(error);
        };
        auto written = io.fstat(temporary.file.get());
        if (!written)
            return given(written.error());
        // The name is opened again for the lock; gone or another file under it: a sweep took it.
        auto lock = io.openRead(dirFd, temporary.name, Follow::No);
        if (!lock) {
            if (lock.error() == Error::FileNotFound)
                continue;
            return given(lock.error());
        }
        auto opened = io.fstat(lock->get());
        if (!opened)
            return given(opened.error());
        if (opened->device != written->device || opened->inode != written->inode)
            continue;
        auto locked = io.tryLockExclusive(lock->get());
        if (!locked)
            return given(locked.error());
        // Not locked: a sweep holds the file and deletes it. Locked but no longer under its name:
        // a sweep has deleted it already. Either way the file is given up to the sweep.
        if (!*locked)
            continue;
        // The lock must be held before the name is checked: from then on a sweep cannot get it and
        // leaves the file alone, so the answer stays true after the return.
        temporary.lock = std::move(*lock);
        auto held = io.fstat(temporary.lock.get());
        auto named = io.stat(dirFd, temporary.name, Follow::No);
        if (held && named && held->linkCount > 0 && named->device == held->device && named->inode == held->inode)
            return temporary;
        // A missing or changed name falls through to the next try. Only a real failure ends the
        // call, and the choice picks whichever check holds an error.
        if (!held || (!named && named.error() != Error::FileNotFound))
            return given(held ? named.error() : held.error());
    }
    return base::fail(Error::Unexpected);
}

Result<void> atomicWriteFile(IoContext& io, int dirFd, std::string_view name, std::span<const std::uint8_t> content,
                             std::uint32_t mode) {
    // writeAll repeats short writes, so the callback reports success only when the whole content
    // has been written.
    return atomicWriteWith(io, dirFd, name, mode, [&](int fd) { return io.writeAll(fd, content); });
}

Result<void> atomicWriteFile(IoContext& io, int dirFd, std::string_view name, std::string_view content,
                             std::uint32_t mode) {
    // Views the text as bytes without copying it; the length comes from the view, so a NUL inside
    // is written like any other byte.
    return atomicWriteFile(
        io, dirFd, name, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
        mode);
}

}  // namespace platform
