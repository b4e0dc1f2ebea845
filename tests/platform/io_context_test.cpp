/*
 * Exercises file operations of the platform layer against real folders, pipes and child processes:
 * atomic writes and the sweep of their leftovers, tree removal, opening without following links,
 * the program's own path, and buffered writers. Where a test must act in the middle of an atomic
 * write, it passes in a subclass of IoContext whose override of rename or createFile fails, sweeps
 * or starts the file at that step, while the remaining calls reach the real system. Results are
 * then checked from outside through the file system, not just by the returned value. Some tests
 * change process-wide state such as the file creation mask or the descriptor limit, and put it
 * back before asserting on the result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/byte_writer.h"
#include "platform/errno_map.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace {

using base::Error;
using platform::IoContext;
using testing_support::TempDir;

// Fails the rename step so that atomic writes must clean up after themselves.
class FailingRename : public IoContext {
public:
    // Fails without calling the base class, so the temporary file has really been created and
    // filled by the time the error appears. Cleanup therefore has something on disk to remove.
    base::Result<void> rename(int, std::string_view, int, std::string_view) override {
        return base::fail(Error::NoSpaceLeft);
    }
};

TEST(ErrnoMap, KnownAndUnknownValues) {
    EXPECT_EQ(platform::errorFromErrno(ENOENT), Error::FileNotFound);
    EXPECT_EQ(platform::errorFromErrno(EPERM), Error::AccessDenied);
    EXPECT_EQ(platform::errorFromErrno(EXDEV), Error::RenameAcrossMountPoints);
    // EPROTO stands for the values without a mapping of their own: they come back as Unexpected
    // instead of being forced into a near match.
    EXPECT_EQ(platform::errorFromErrno(EPROTO), Error::Unexpected);
}

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
    TempDir dir;
    auto fd = dir.open();
    testing_support::writeFile(dir / "doc.json", "old");
    auto& io = IoContext::process();
    ASSERT_TRUE(platform::atomicWriteFile(io, fd.get(), "doc.json", std::string_view("new"), 0600));
    EXPECT_EQ(testing_support::readFile(dir / "doc.json"), "new");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "doc.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // ls -A lists dot files but not "." and "..", so a forgotten ".ferrowick-write-" file would
    // raise the count from 1 to 2 and fail the test.
    EXPECT_EQ(testing_support::runShell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1"), 0);
}

TEST(AtomicWrite, FailureKeepsTheOldContentAndRemovesTheTemporary) {
    TempDir dir;
    auto fd = dir.open();
    testing_support::writeFile(dir / "doc.json", "old");
    FailingRename io;
    auto written = platform::atomicWriteFile(io, fd.get(), "doc.json", std::string_view("new"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), Error::NoSpaceLeft);
    // The target is replaced by the rename alone, so a failure there must leave the old bytes
    // whole, neither truncated nor partly overwritten.
    EXPECT_EQ(testing_support::readFile(dir / "doc.json"), "old");
    EXPECT_EQ(testing_support::runShell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1"), 0);
}

TEST(AtomicWrite, TheModeIsNeverWidenedPastTheFileCreationMask) {
    TempDir dir;
    auto fd = dir.open();
    auto& io = IoContext::process();
    // The mask belongs to the whole process. It is put back right after the write and before the
    // first assertion, since a failing ASSERT returns at once and would leave 027 in force for
    // later tests.
    mode_t previous = ::umask(027);
    auto written = platform::atomicWriteFile(io, fd.get(), "doc.json", std::string_view("new"), 0666);
    ::umask(previous);
    ASSERT_TRUE(written);
    struct stat st{};
    ASSERT_EQ(::stat((dir / "doc.json").c_str(), &st), 0);
    // 0666 with the bits of 027 cleared gives 0640: the group loses nothing it was asked to have
    // except write, and others lose everything.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(TemporaryName, AFormOfItsOwn) {
    std::string name = platform::randomTemporaryName(IoContext::process());
    // 17 characters of prefix, 16 hexadecimal digits and 4 of ".tmp" make 37.
    ASSERT_EQ(name.size(), 37u);
    EXPECT_TRUE(name.starts_with(".ferrowick-write-"));
    EXPECT_TRUE(name.ends_with(".tmp"));
    EXPECT_TRUE(platform::isAtomicTemporaryName(name));
    EXPECT_NE(name, platform::randomTemporaryName(IoContext::process()));
}

// A killed write leaves its temporary file; the sweep removes exactly those, never a look-alike,
// a folder or a link of that form, and never what a link points to.
TEST(TemporaryName, LeftoversAreSweptAndNothingElse) {
    TempDir dir;
    testing_support::makeDirs(dir / "outside");
    const std::string leftover = ".ferrowick-write-0123456789abcdef.tmp";
    const std::string second = ".ferrowick-write-fedcba9876543210.tmp";
    testing_support::writeFile(dir / leftover, "x");
    testing_support::writeFile(dir / second, "x");
    testing_support::writeFile(dir / "outside/target", "keep");
    // Each name misses the accepted form in one respect, such as letter case, digit count, a
    // trailing character or the leading dot. They are checked twice below: the name test must
    // reject them, and the sweep must leave their content alone.
    const std::vector<std::string> kept = {
        ".ferrowick-write-0123456789ABCDEF.tmp",   // uppercase digits
        ".ferrowick-write-0123456789abcde.tmp",    // 15 digits
        ".ferrowick-write-0123456789abcdef0.tmp",  // 17 digits
        ".ferrowick-write-0123456789abcdef.tmpx",
        "ferrowick-write-0123456789abcdef.tmp",
        "0123456789abcdef",                        // the old bare form
        ".ferrowick-uninstall.json",
    };
    for (const std::string& name : kept)
        testing_support::writeFile(dir / name, "keep");
    // These two names do have the accepted form, so the name test alone would not spare them. They
    // survive because the sweep also looks at what kind of entry it has found.
    const std::string folder = ".ferrowick-write-1111111111111111.tmp";
    const std::string link = ".ferrowick-write-2222222222222222.tmp";
    testing_support::makeDirs(dir / folder);
    ASSERT_EQ(::symlink((dir / "outside/target").c_str(), (dir / link).c_str()), 0);

    auto fd = dir.open();
    ASSERT_TRUE(platform::removeAtomicWriteLeftovers(IoContext::process(), fd.get()));
    EXPECT_FALSE(testing_support::exists(dir / leftover));
    EXPECT_FALSE(testing_support::exists(dir / second));
    for (const std::string& name : kept) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(platform::isAtomicTemporaryName(name));
        EXPECT_EQ(testing_support::readFile(dir / name), "keep");
    }
    EXPECT_TRUE(testing_support::exists(dir / folder));
    struct stat st{};
    // lstat asks about the link itself, where stat would answer for its target. The target is
    // checked separately on the next line, because a sweep could spare one and still harm the
    // other.
    EXPECT_EQ(::lstat((dir / link).c_str(), &st), 0);
    EXPECT_EQ(testing_support::readFile(dir / "outside/target"), "keep");
}

// A sweep runs at the worst moments of a write made through this context: right after the
// temporary file is created (before its lock), and right before its rename.
class SweepingIo : public IoContext {
public:
    // Borrowed from the test, which must keep the descriptor open for as long as writes go through
    // this object.
    int sweepDir = -1;
    bool sweepAfterCreate = false;
    bool sweepBeforeRename = false;
    // Counts attempts to create a file, failed ones included, so a test can tell whether a write
    // had to start again under a new name.
    int creates = 0;

    base::Result<platform::UniqueFd> createFile(int dirFd, std::string_view path, std::uint32_t mode,
                                                platform::CreateMode createMode) override {
        auto file = IoContext::createFile(dirFd, path, mode, createMode);
        ++creates;
        // Sweeps after the first creation only. If the retry were swept as well, each new
        // temporary file would vanish before its lock and the write could not succeed.
        if (file && sweepAfterCreate && creates == 1)
            sweep();
        return file;
    }
    base::Result<void> rename(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) override {
        // By now the write holds its lock, so the sweep has to pass the file over; if it removed
        // it, the base rename below would find no source.
        if (sweepBeforeRename)
            sweep();
        return IoContext::rename(oldDirFd, oldPath, newDirFd, newPath);
    }

private:
    // Goes through the process context and not this object, so the sweep's own calls do not reach
    // these overrides. A sweep in the same process is still a fair trial, because flock locks
    // belong to the open file description: a second open of the file conflicts just as one from
    // another process would.
    void sweep() { EXPECT_TRUE(platform::removeAtomicWriteLeftovers(IoContext::process(), sweepDir)); }
};

// The temporary file of a write in progress is never taken for a leftover: a sweep between its
// creation and its lock costs the write only its first name, and one during the write (here just
// before the rename) leaves it alone. A killed write's file, no longer locked, is swept.
TEST(TemporaryName, SweepsLeaveWritesInProgressAlone) {
    struct Row {
        const char* name;
        bool afterCreate;
        bool beforeRename;
        int creates;
    };
    // In the first row the sweep takes the unlocked file, and the write notices and creates a
    // second one, hence 2. In the second row the lock protects the file, so 1 creation is enough.
    const Row rows[] = {
        {"swept between creation and lock", true, false, 2},
        {"swept while being written", false, true, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto fd = dir.open();
        testing_support::writeFile(dir / "doc.json", "old");
        SweepingIo io;
        io.sweepDir = fd.get();
        io.sweepAfterCreate = row.afterCreate;
        io.sweepBeforeRename = row.beforeRename;
        ASSERT_TRUE(platform::atomicWriteFile(io, fd.get(), "doc.json", std::string_view("new")));
        EXPECT_EQ(testing_support::readFile(dir / "doc.json"), "new");
        EXPECT_EQ(io.creates, row.creates);
        EXPECT_EQ(testing_support::runShell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1"), 0);
    }

    // Another holder of the lock: a write in flight in another process.
    TempDir dir;
    auto fd = dir.open();
    const std::string name = ".ferrowick-write-00000000000000aa.tmp";
    testing_support::writeFile(dir / name, "half");
    platform::UniqueFd held(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    // An exclusive flock needs no write access, so a read-only descriptor will do to play the
    // other writer.
    ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
    ASSERT_TRUE(platform::removeAtomicWriteLeftovers(IoContext::process(), fd.get()));
    EXPECT_TRUE(testing_support::exists(dir / name));
    // Closing the only descriptor of this open file drops the lock, as the death of a writer
    // would. The file itself is unchanged, so the differing results of the two sweeps come from
    // the lock alone.
    held.reset();
    ASSERT_TRUE(platform::removeAtomicWriteLeftovers(IoContext::process(), fd.get()));
    EXPECT_FALSE(testing_support::exists(dir / name));
}

// Starts the temporary file as a program right before its rename, as a program that runs the new
// file would start it right after (the extractor runs a freshly written uninstall manager).
class StartingIo : public IoContext {
public:
    // Must name the same folder as the descriptor given to the write: oldPath is relative to that
    // descriptor, while open and posix_spawn here need a full path.
    std::string folder;
    int spawnError = -1;  // posix_spawn's result
    int exitStatus = -1;
    bool lockedAtRename = false;

    base::Result<void> rename(int oldDirFd, std::string_view oldPath, int newDirFd, std::string_view newPath) override {
        std::string path = folder + "/" + std::string(oldPath);
        // The write is still in progress for a sweep: another descriptor cannot take its lock.
        platform::UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        // LOCK_NB matters, since the lock's holder is the write that is waiting for this very call
        // to return; a blocking flock would hang. Checking for EWOULDBLOCK tells a held lock from
        // other failures.
        lockedAtRename = other.get() >= 0 && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        char* argv[] = {path.data(), nullptr};
        pid_t pid = -1;
        spawnError = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
        int status = 0;
        // The child is reaped before the rename goes on. exitStatus stays -1 if the start failed
        // or a signal ended the child, so it cannot be mistaken for the expected 7.
        if (spawnError == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            exitStatus = WEXITSTATUS(status);
        return IoContext::rename(oldDirFd, oldPath, newDirFd, newPath);
    }
};

// A program file written atomically can be started from the instant it takes its name: by the
// rename no descriptor has it open for writing (exec would fail with ETXTBSY), while its lock is
// still held.
TEST(AtomicWrite, AProgramCanBeStartedAsItTakesItsName) {
    TempDir dir;
    auto fd = dir.open();
    StartingIo io;
    io.folder = dir.path();
    ASSERT_TRUE(platform::atomicWriteFile(io, fd.get(), "tool", std::string_view("#!/bin/sh\nexit 7\n"), 0755));
    EXPECT_EQ(io.spawnError, 0) << std::strerror(io.spawnError);
    EXPECT_EQ(io.exitStatus, 7);
    EXPECT_TRUE(io.lockedAtRename);
    EXPECT_EQ(testing_support::readFile(dir / "tool"), "#!/bin/sh\nexit 7\n");
}

// Everything a pipe gives until its end.
std::string readToEnd(int fd) {
    std::string text;
    char buffer[256];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A signal can interrupt a read before any data arrives; that is no end, so it tries
        // again. Other errors are treated like the end and return what was gathered so far.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// Linux names a program file replaced or deleted after the start "<path> (deleted)". A copy of the
// probe program is started, its file changed while it waits on its standard input, and then it
// prints what executablePath() says: its path as long as that names a file.
TEST(ExecutablePath, AProgramWhoseFileChangedAfterItsStart) {
    struct Row {
        const char* name;
        std::function<void(const std::string&)> change;
        bool deleted;
    };
    const Row rows[] = {
        {"file unchanged", [](const std::string&) {}, false},
        {"file replaced by a rename",
         [](const std::string& path) {
             // The copy is written beside the program and renamed over it, so the path names a new
             // file while the running one has lost its name. Writing into the running file
             // directly would fail with ETXTBSY.
             testing_support::writeFile(path + ".new", testing_support::readFile(PROBE_PATH), 0755);
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false},
        {"file deleted", [](const std::string& path) { ASSERT_EQ(::unlink(path.c_str()), 0); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        std::string path = dir / "probe";
        testing_support::writeFile(path, testing_support::readFile(PROBE_PATH), 0755);
        // Resolved before the change, because a deleted file can no longer be resolved. The
        // resolved form is needed since Linux reports a program's path without links, and the
        // temporary folder may lie behind one.
        char* resolved = ::realpath(path.c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        const std::string expected = row.deleted ? "error: FileNotFound\n" : std::string(resolved) + "\n";
        std::free(resolved);

        int input[2];
        int output[2];
        // Without O_CLOEXEC the probe would inherit the write end of its own input, and closing
        // toProbe would never give it an end of file. The dup2 actions below yield descriptors 0
        // and 1 without that flag.
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        platform::UniqueFd toProbe(input[1]);
        platform::UniqueFd fromProbe(output[0]);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        char* argv[] = {path.data(), nullptr};
        pid_t pid = -1;
        int spawned = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        // Asserted only after the child's pipe ends are closed here, so a failed start does not
        // leak them. Closing output[1] is also what lets readToEnd see an end once the probe
        // exits.
        ASSERT_EQ(spawned, 0) << std::strerror(spawned);

        char ready[6] = {};
        std::size_t got = 0;
        // Waits for the six bytes of "ready\n", which a pipe may hand over in pieces. Changing the
        // file before they arrive could hit the probe before it has started.
        while (got < sizeof ready) {
            ssize_t n = ::read(fromProbe.get(), ready + got, sizeof ready - got);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(std::string(ready, got), "ready\n");
        // An ASSERT inside a change function returns from that function alone, so the steps below
        // still run and the probe is released and reaped.
        row.change(path);
        // Closing the pipe ends the probe's standard input, which is its cue to ask for its path.
        toProbe.reset();
        EXPECT_EQ(readToEnd(fromProbe.get()), expected);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(RemoveTree, RemovesFoldersButNeverFollowsLinks) {
    TempDir dir;
    testing_support::makeDirs(dir / "keep");
    testing_support::writeFile(dir / "keep/precious", "x");
    testing_support::makeDirs(dir / "gone/a/b");
    testing_support::writeFile(dir / "gone/a/b/f", "x");
    // The link sits inside the doomed tree and points to a folder outside it, so a removal that
    // followed it would delete keep/precious.
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "gone/a/link").c_str()), 0);
    auto fd = dir.open();
    ASSERT_TRUE(platform::removeTree(IoContext::process(), fd.get(), "gone"));
    EXPECT_FALSE(testing_support::exists(dir / "gone"));
    EXPECT_TRUE(testing_support::exists(dir / "keep/precious"));
    // A tree that is already gone counts as removed, so callers need not check for it first.
    EXPECT_TRUE(platform::removeTree(IoContext::process(), fd.get(), "missing"));
}

// Deleting a tree holds a bounded number of descriptors: a folder 300 levels deep goes under a
// limit of 64 open files, and the walk climbs back correctly through folders with several
// subfolders.
TEST(RemoveTree, DepthNeedsNoMoreDescriptors) {
    TempDir dir;
    auto fd = dir.open();
    {
        // A duplicate, because the loop replaces current at each level and thereby closes the
        // previous descriptor; fd itself must stay open for removeTree.
        platform::UniqueFd current(::dup(fd.get()));
        for (int level = 0; level < 300; ++level) {
            const char* name = level == 0 ? "deep" : "d";
            ASSERT_EQ(::mkdirat(current.get(), name, 0700), 0);
            // True at levels 0, 50, 100, 150, 200 and 250. At level 0 current is still the
            // temporary folder, so that "side" lies next to "deep"; the other five are inside the
            // tree and give the walk a second branch to finish before it climbs on.
            if (level % 50 == 0) {
                ASSERT_EQ(::mkdirat(current.get(), "side", 0700), 0);
                int side = ::openat(current.get(), "side", O_RDONLY | O_DIRECTORY);
                ASSERT_GE(side, 0);
                ASSERT_EQ(::mkdirat(side, "inner", 0700), 0);
                int file = ::openat(side, "inner/f", O_WRONLY | O_CREAT, 0600);
                ASSERT_GE(file, 0);
                ::close(file);
                ::close(side);
            }
            int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY);
            ASSERT_GE(next, 0);
            current = platform::UniqueFd(next);
        }
        int file = ::openat(current.get(), "bottom", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(file, 0);
        ::close(file);
    }
    testing_support::writeFile(dir / "keep", "x");

    struct rlimit previous{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &previous), 0);
    struct rlimit low = previous;
    // Lowers just the soft limit, which an unprivileged process may raise again up to the
    // unchanged hard limit. A walk holding one descriptor per level would run out long before
    // level 300.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto removed = platform::removeTree(IoContext::process(), fd.get(), "deep");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &previous), 0);
    ASSERT_TRUE(removed) << base::name(removed.error());
    EXPECT_FALSE(testing_support::exists(dir / "deep"));
    EXPECT_TRUE(testing_support::exists(dir / "keep"));
}

TEST(OpenWithoutFollowing, LinksAreRefused) {
    TempDir dir;
    testing_support::makeDirs(dir / "real");
    ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
    auto fd = dir.open();
    auto& io = IoContext::process();
    EXPECT_TRUE(io.openDir(fd.get(), "real"));
    auto opened = io.openDir(fd.get(), "link");
    ASSERT_FALSE(opened);
    // A link and a plain file are refused with different errors, so a caller can tell a link in
    // the way from something that is no folder.
    EXPECT_EQ(opened.error(), Error::SymLinkLoop);
    testing_support::writeFile(dir / "file", "x");
    auto file = io.openDir(fd.get(), "file");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), Error::NotDir);
    EXPECT_TRUE(io.openDir(fd.get(), "link", platform::Follow::Yes));
}

TEST(OpenWithoutFollowing, PathsHoldingNulAreRefusedBeforeAnyCall) {
    TempDir dir;
    testing_support::writeFile(dir / "a", "x");
    auto fd = dir.open();
    auto& io = IoContext::process();
    // The length is given explicitly because construction from the bare literal would stop at the
    // first NUL and leave just "a".
    std::string cut("a\0/../../etc", 13);
    EXPECT_EQ(io.openRead(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.stat(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.unlink(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.rename(fd.get(), "a", fd.get(), cut).error(), Error::BadPathName);
    // A system call would read the path only up to the NUL, as "a", and the unlink above would
    // have deleted this file.
    EXPECT_TRUE(testing_support::exists(dir / "a"));
}

TEST(ByteWriter, BuffersDrainsAndCounts) {
    platform::MemoryWriter memory;
    std::string big(100000, 'z');
    ASSERT_TRUE(memory.write("ab"));
    ASSERT_TRUE(memory.writeByte('c'));
    ASSERT_TRUE(memory.write(big));
    // Data may still sit in the buffer until flush, so the content is compared only afterwards: 3
    // bytes and then 100000.
    ASSERT_TRUE(memory.flush());
    EXPECT_EQ(memory.data(), "abc" + big);
    platform::CountingWriter counter;
    ASSERT_TRUE(counter.write(big));
    EXPECT_EQ(counter.bytesWritten(), big.size());
}

TEST(ByteWriter, FileWriterFailureIsWriteFailedAndSticks) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::signal(SIGPIPE, SIG_IGN);
    platform::FileWriter writer(fds[1], 16);
    // Succeeds although the pipe has no reader, because the five bytes wait in the buffer; the
    // failure shows when flush hands them to the system.
    ASSERT_TRUE(writer.write("short"));
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), Error::WriteFailed);
    EXPECT_EQ(writer.lastErrno(), EPIPE);
    // The first failure is remembered: even a write small enough to be buffered is now refused, so
    // a caller cannot miss lost bytes by carrying on.
    EXPECT_EQ(writer.write("more").error(), Error::WriteFailed);
    ::close(fds[1]);
}

}  // namespace
