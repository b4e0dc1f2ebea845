#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <csignal>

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
    base::Result<void> rename(int, std::string_view, int, std::string_view) override {
        return base::fail(Error::NoSpaceLeft);
    }
};

TEST(ErrnoMap, KnownAndUnknownValues) {
    EXPECT_EQ(platform::errorFromErrno(ENOENT), Error::FileNotFound);
    EXPECT_EQ(platform::errorFromErrno(EPERM), Error::AccessDenied);
    EXPECT_EQ(platform::errorFromErrno(EXDEV), Error::RenameAcrossMountPoints);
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
    EXPECT_EQ(testing_support::readFile(dir / "doc.json"), "old");
    EXPECT_EQ(testing_support::runShell("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1"), 0);
}

TEST(TemporaryName, SixteenLowercaseHexDigits) {
    std::string name = platform::randomTemporaryName(IoContext::process());
    ASSERT_EQ(name.size(), 16u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RemoveTree, RemovesFoldersButNeverFollowsLinks) {
    TempDir dir;
    testing_support::makeDirs(dir / "keep");
    testing_support::writeFile(dir / "keep/precious", "x");
    testing_support::makeDirs(dir / "gone/a/b");
    testing_support::writeFile(dir / "gone/a/b/f", "x");
    ASSERT_EQ(::symlink((dir / "keep").c_str(), (dir / "gone/a/link").c_str()), 0);
    auto fd = dir.open();
    ASSERT_TRUE(platform::removeTree(IoContext::process(), fd.get(), "gone"));
    EXPECT_FALSE(testing_support::exists(dir / "gone"));
    EXPECT_TRUE(testing_support::exists(dir / "keep/precious"));
    EXPECT_TRUE(platform::removeTree(IoContext::process(), fd.get(), "missing"));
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
    std::string cut("a\0/../../etc", 13);
    EXPECT_EQ(io.openRead(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.stat(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.unlink(fd.get(), cut).error(), Error::BadPathName);
    EXPECT_EQ(io.rename(fd.get(), "a", fd.get(), cut).error(), Error::BadPathName);
    EXPECT_TRUE(testing_support::exists(dir / "a"));
}

TEST(ByteWriter, BuffersDrainsAndCounts) {
    platform::MemoryWriter memory;
    std::string big(100000, 'z');
    ASSERT_TRUE(memory.write("ab"));
    ASSERT_TRUE(memory.writeByte('c'));
    ASSERT_TRUE(memory.write(big));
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
    ASSERT_TRUE(writer.write("short"));
    auto flushed = writer.flush();
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error(), Error::WriteFailed);
    EXPECT_EQ(writer.lastErrno(), EPIPE);
    EXPECT_EQ(writer.write("more").error(), Error::WriteFailed);
    ::close(fds[1]);
}

}  // namespace
