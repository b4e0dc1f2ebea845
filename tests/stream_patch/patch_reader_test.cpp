// The patch reader against patches from the independent writer in tests/support/zqpatch.py: the
// case table made by make_cases.py (random control streams rebuilt byte for byte, every error of
// the format), cancellation, allocation, the tar indexer reading the reader directly, and the
// apply-patch tool.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory_resource>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/stream_patch/patch_reader.h"
#include "extractor_main/run_program.h"
#include "platform/io_context.h"
#include "support/temp_dir.h"

namespace {

using base::Error;
using testing_support::readFile;
using testing_support::runShell;
using testing_support::TempDir;

std::string python() { return "python3 '" SOURCE_DIR "/tests/"; }

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Outcome {
    std::string output;
    std::optional<Error> error;  // at opening or while reading
    bool openFailed = false;
    bool sawEnd = false;
};

// Opens and reads a patch to its end or first error with reads of readSize bytes.
Outcome applyPatch(platform::IoContext& io, const std::string& patchPath, const std::string& source,
                   std::size_t readSize, std::pmr::memory_resource* allocator = std::pmr::new_delete_resource()) {
    Outcome outcome;
    auto file = io.openRead(AT_FDCWD, patchPath, platform::Follow::Yes);
    if (!file) {
        ADD_FAILURE() << "cannot open " << patchPath;
        return outcome;
    }
    stream_patch::MemorySource memory{reinterpret_cast<const std::uint8_t*>(source.data()), source.size()};
    auto reader = stream_patch::openPatchReader(allocator, io, file->get(), memory);
    if (!reader) {
        outcome.error = reader.error();
        outcome.openFailed = true;
        return outcome;
    }
    std::vector<std::uint8_t> buffer(readSize);
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n) {
            outcome.error = n.error();
            EXPECT_EQ((*reader)->error(), n.error());
            // The first error sticks.
            auto again = (*reader)->read(buffer);
            EXPECT_FALSE(again.has_value());
            if (!again.has_value()) {
                EXPECT_EQ(again.error(), n.error());
            }
            break;
        }
        if (*n == 0) {
            outcome.sawEnd = true;
            EXPECT_TRUE((*reader)->done());
            auto again = (*reader)->read(buffer);
            EXPECT_TRUE(again.has_value() && *again == 0);
            break;
        }
        outcome.output.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    (*reader)->deinit();
    return outcome;
}

class PatchCases : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        ASSERT_EQ(runShell(python() + "stream_patch/make_cases.py' '" + s_dir->path() + "'"), 0);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static TempDir* s_dir;
};
TempDir* PatchCases::s_dir = nullptr;

TEST_F(PatchCases, EveryCaseGivesItsOutputOrItsError) {
    std::ifstream table(*s_dir / "cases.tsv");
    std::string line;
    std::size_t count = 0;
    static constexpr std::size_t kReadSizes[] = {1, 7, 24, 4096, 65536, 1 << 20};
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, sourceFile, expected, outFile;
        fields >> name >> sourceFile >> expected >> outFile;
        SCOPED_TRACE(name);
        std::string source = readFile(*s_dir / sourceFile);
        std::size_t readSize = kReadSizes[count % std::size(kReadSizes)];
        if (name == "large_windowed")
            readSize = 4093;
        Outcome outcome = applyPatch(platform::IoContext::process(), *s_dir / (name + ".patch"), source, readSize);
        ++count;
        if (expected == "ok") {
            EXPECT_FALSE(outcome.error.has_value()) << base::name(*outcome.error);
            EXPECT_TRUE(outcome.sawEnd);
            EXPECT_TRUE(outcome.output == readFile(*s_dir / outFile)) << "output differs";
            continue;
        }
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(base::name(*outcome.error), expected);
        EXPECT_FALSE(outcome.sawEnd);
        // Checksums are checked at the end: the whole output arrived before the error.
        if (outFile != "-") {
            EXPECT_TRUE(outcome.output == readFile(*s_dir / outFile)) << "output differs";
        }
    }
    EXPECT_GT(count, 90u);
}

// A context that cancels at its n-th cancellation check.
class CancelingContext final : public platform::IoContext {
public:
    explicit CancelingContext(int cancelAt) : m_cancelAt(cancelAt) {}
    base::Result<void> checkCancel() override {
        if (++m_checks >= m_cancelAt)
            return base::fail(Error::Canceled);
        return base::ok();
    }
    int checks() const { return m_checks; }

private:
    int m_cancelAt;
    int m_checks = 0;
};

TEST_F(PatchCases, CancellationStopsOpeningAndReadingAtEveryCheck) {
    std::string source = readFile(*s_dir / "source.bin");
    CancelingContext counting(1 << 30);
    Outcome full = applyPatch(counting, *s_dir / "random_05.patch", source, 64);
    ASSERT_TRUE(full.sawEnd);
    ASSERT_GT(counting.checks(), 5);
    for (int at = 1; at <= counting.checks(); ++at) {
        SCOPED_TRACE(at);
        CancelingContext canceling(at);
        Outcome outcome = applyPatch(canceling, *s_dir / "random_05.patch", source, 64);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, Error::Canceled);
        EXPECT_FALSE(outcome.sawEnd);
    }
}

// A context whose reads by position fail from the n-th on.
class FailingReads final : public platform::IoContext {
public:
    explicit FailingReads(int failAt) : m_failAt(failAt) {}
    base::Result<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override {
        if (++m_reads >= m_failAt)
            return base::fail(Error::InputOutput);
        return IoContext::pread(fd, buffer, offset);
    }
    int reads() const { return m_reads; }

private:
    int m_failAt;
    int m_reads = 0;
};

TEST_F(PatchCases, ReadErrorsOfThePatchFileArePassedOn) {
    std::string source = readFile(*s_dir / "source.bin");
    FailingReads counting(1 << 30);
    ASSERT_TRUE(applyPatch(counting, *s_dir / "large_windowed.patch", source, 4096).sawEnd);
    for (int at = 1; at <= counting.reads(); at += std::max(1, counting.reads() / 40)) {
        SCOPED_TRACE(at);
        FailingReads failing(at);
        Outcome outcome = applyPatch(failing, *s_dir / "large_windowed.patch", source, 4096);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, Error::InputOutput);
    }
}

// Counts what is allocated and can refuse every allocation.
class CountingResource final : public std::pmr::memory_resource {
public:
    explicit CountingResource(bool refuse) : m_refuse(refuse) {}
    std::size_t allocations = 0;
    std::size_t largest = 0;

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        ++allocations;
        largest = std::max(largest, bytes);
        if (m_refuse)
            throw std::bad_alloc();
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
    bool m_refuse;
};

TEST_F(PatchCases, NothingIsAllocatedBeforeEveryLimitIsChecked) {
    std::string source = readFile(*s_dir / "source.bin");
    // Hostile control frames: refused by the walk before the first allocation.
    struct Row {
        const char* name;
        Error error;
    };
    for (Row row : {Row{"window_8mib_and_an_eighth", Error::PatchWindowTooLarge},
                    Row{"dictionary_id_4_bytes", Error::UnsupportedPatchDictionary},
                    Row{"reserved_block_type", Error::CorruptPatch}, Row{"bytes_after_frame", Error::CorruptPatch},
                    Row{"skippable_frame", Error::CorruptPatch}}) {
        SCOPED_TRACE(row.name);
        CountingResource refusing(true);
        Outcome outcome = applyPatch(platform::IoContext::process(), *s_dir / (std::string(row.name) + ".patch"),
                                     source, 4096, &refusing);
        ASSERT_TRUE(outcome.error.has_value());
        EXPECT_EQ(*outcome.error, row.error);
        EXPECT_EQ(refusing.allocations, 0u);
    }
    CountingResource refusing(true);
    Outcome outcome = applyPatch(platform::IoContext::process(), *s_dir / "random_00.patch", source, 4096, &refusing);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(*outcome.error, Error::OutOfMemory);
    EXPECT_TRUE(outcome.openFailed);

    // A small frame gets a small decoder: the window follows the frame, not the 8 MiB limit.
    CountingResource counting(false);
    Outcome small = applyPatch(platform::IoContext::process(), *s_dir / "hand_frames.patch", source, 4096, &counting);
    EXPECT_TRUE(small.sawEnd);
    EXPECT_EQ(counting.allocations, 3u);
    EXPECT_LT(counting.largest, std::size_t{1} << 20);
}

TEST(MemorySource, ReadsInsideTheSourceOnly) {
    const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
    stream_patch::MemorySource source{bytes, sizeof bytes};
    std::uint8_t out[3] = {};
    ASSERT_TRUE(source.readAt(2, out).has_value());
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[2], 5);
    EXPECT_TRUE(source.readAt(5, std::span<std::uint8_t>()).has_value());
    struct Row {
        std::uint64_t offset;
        std::size_t length;
    };
    for (Row row : {Row{3, 3}, Row{6, 0}, Row{UINT64_MAX, 1}, Row{0, 6}}) {
        auto read = source.readAt(row.offset, std::span<std::uint8_t>(out, std::min<std::size_t>(row.length, 3)));
        if (row.length <= 3) {
            ASSERT_FALSE(read.has_value()) << row.offset;
            EXPECT_EQ(read.error(), Error::TruncatedPatchSource);
        }
    }
    std::vector<std::uint8_t> six(6);
    auto tooLong = source.readAt(0, six);
    ASSERT_FALSE(tooLong.has_value());
    EXPECT_EQ(tooLong.error(), Error::TruncatedPatchSource);
}

TEST(PatchHeader, SignMagnitudeAndLengthRules) {
    std::uint8_t field[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(stream_patch::decodeSignMagnitude(field), 0);
    field[0] = 5;
    EXPECT_EQ(stream_patch::decodeSignMagnitude(field), -5);
    std::uint8_t top[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};
    EXPECT_EQ(stream_patch::decodeSignMagnitude(top), INT64_MAX);

    std::string header = "ZQPATCH1";
    auto put = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i)
            header.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(10);
    put(20);
    put(1000);
    auto parsed = stream_patch::parsePatchHeader(bytesOf(header), 32 + 10 + 20 + 1);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->extra_length, 1u);
    EXPECT_EQ(parsed->extraOffset(), 62u);
    // The extra block may be empty here; its missing frame is refused when it is read.
    EXPECT_TRUE(stream_patch::parsePatchHeader(bytesOf(header), 62).has_value());
    auto short1 = stream_patch::parsePatchHeader(bytesOf(header), 61);
    ASSERT_FALSE(short1.has_value());
    EXPECT_EQ(short1.error(), Error::CorruptPatch);
}

// The next archive extracted straight from the reader by the tar indexer.
class PatchIntoIndexer : public ::testing::Test {
protected:
    void SetUp() override {
        std::string d = dir.path();
        std::string script = "set -e; cd '" + d + "'; mkdir -p old/app/sub new/app/sub;"
                             "head -c 300000 /dev/urandom > old/app/big.bin; cp old/app/big.bin new/app/big.bin;"
                             "echo one > old/app/sub/a.txt; echo changed > new/app/sub/a.txt;"
                             "head -c 5000 /dev/urandom > new/app/added.bin; ln -s sub/a.txt new/app/link;"
                             "tar --format=gnu -C old -cf old.tar app; tar --format=gnu -C new -cf new.tar app;"
                             "mkdir out";
        ASSERT_EQ(runShell(script), 0);
        ASSERT_EQ(runShell(python() + "support/zqpatch.py' make '" + d + "/old.tar' '" + d + "/new.tar' '" + d +
                           "/good.patch' >/dev/null"),
                  0);
        // The same patch with one bit of the extra frame's checksum changed.
        ASSERT_EQ(runShell("python3 -c \"import sys; b=bytearray(open(sys.argv[1],'rb').read()); b[-1]^=0x10; "
                           "open(sys.argv[2],'wb').write(b)\" '" + d + "/good.patch' '" + d + "/bad.patch'"),
                  0);
        source = readFile(dir / "old.tar");
    }

    base::Result<archive_recipe::Owned> index(const std::string& patch, stream_patch::PatchReader** out,
                                              std::unique_ptr<stream_patch::PatchReader>& holder,
                                              archive_recipe::ExtractTarget& target) {
        auto& io = platform::IoContext::process();
        patchFile = TRY(io.openRead(AT_FDCWD, dir / patch, platform::Follow::Yes));
        stream_patch::MemorySource memory{reinterpret_cast<const std::uint8_t*>(source.data()), source.size()};
        holder = TRY(stream_patch::openPatchReader(std::pmr::new_delete_resource(), io, patchFile.get(), memory));
        *out = holder.get();
        outDir = TRY(io.openDir(AT_FDCWD, dir / "out", platform::Follow::Yes));
        target.io = &io;
        target.destination_dir = outDir.get();
        return archive_recipe::indexStream(std::pmr::new_delete_resource(), *holder,
                                           {static_cast<std::uint64_t>(readFile(dir / "new.tar").size())}, &target);
    }

    TempDir dir;
    std::string source;
    platform::UniqueFd patchFile;
    platform::UniqueFd outDir;
};

TEST_F(PatchIntoIndexer, ExtractsTheNextArchiveAndEndsVerified) {
    stream_patch::PatchReader* reader = nullptr;
    std::unique_ptr<stream_patch::PatchReader> holder;
    archive_recipe::ExtractTarget target;
    auto owned = index("good.patch", &reader, holder, target);
    ASSERT_TRUE(owned.has_value()) << base::name(owned.error());
    EXPECT_TRUE(reader->done());
    std::string next = readFile(dir / "new.tar");
    EXPECT_EQ(owned->recipe().archive_sha256, base::Sha256::digestText(next));
    EXPECT_EQ(readFile(dir / "out/app/sub/a.txt"), "changed\n");
    EXPECT_TRUE(readFile(dir / "out/app/big.bin") == readFile(dir / "new/app/big.bin"));
}

TEST_F(PatchIntoIndexer, BadChecksumNeverYieldsASuccessfulEnd) {
    stream_patch::PatchReader* reader = nullptr;
    std::unique_ptr<stream_patch::PatchReader> holder;
    archive_recipe::ExtractTarget target;
    auto owned = index("bad.patch", &reader, holder, target);
    ASSERT_FALSE(owned.has_value());
    EXPECT_EQ(owned.error(), Error::ReadFailed);
    ASSERT_TRUE(reader->error().has_value());
    EXPECT_EQ(*reader->error(), Error::PatchChecksumMismatch);
    EXPECT_FALSE(reader->done());
    // Every byte of the archive had already been delivered.
    EXPECT_EQ(reader->produced(), readFile(dir / "new.tar").size());
}

TEST_F(PatchIntoIndexer, ApplyPatchToolReplacesOutputOnlyAfterTheVerifiedEnd) {
    std::string tool = APPLY_PATCH_PATH;
    auto good = testing_support::runProgram(tool, {tool, dir / "old.tar", dir / "good.patch", dir / "result.tar"}, {});
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(good.out, "wrote " + std::to_string(readFile(dir / "new.tar").size()) + " bytes\n");
    EXPECT_TRUE(readFile(dir / "result.tar") == readFile(dir / "new.tar"));

    testing_support::writeFile(dir / "kept.tar", "previous");
    auto bad = testing_support::runProgram(tool, {tool, dir / "old.tar", dir / "bad.patch", dir / "kept.tar"}, {});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "error: PatchChecksumMismatch\n");
    EXPECT_EQ(readFile(dir / "kept.tar"), "previous");
    // No temporary file is left beside it.
    EXPECT_EQ(runShell("test -z \"$(ls '" + dir.path() + "' | grep -E '^[0-9a-f]{16}$')\""), 0);

    auto usage = testing_support::runProgram(tool, {tool, dir / "old.tar"}, {});
    EXPECT_EQ(usage.status, 2);
}

}  // namespace
