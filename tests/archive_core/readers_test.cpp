// Byte readers: memory, file, and the Zstandard decoder with its window limit.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "extractor/archive_recipe/zstd_reader.h"
#include "index_helpers.h"
#include "tar_builder.h"

namespace {

using archive_recipe::ZstdReader;
using base::Error;
using testing_support::runShell;

// Tests compress with the external program and decode with ZstdReader, so an error shared by
// writer and reader cannot hide. The zstd program must be on the PATH.
class ZstdReaderTest : public ::testing::Test {
protected:
    // Compresses content with the zstd program, which is an independent writer.
    std::string compress(const std::string& content, const std::string& options = "-q") {
        // Each call overwrites the same two files, so the result is read back into memory before
        // the next call. The options go into the shell command unquoted and may hold several
        // words.
        testing_support::writeFile(m_dir / "in", content);
        EXPECT_EQ(runShell("zstd " + options + " -c < '" + (m_dir / "in") + "' > '" + (m_dir / "out") + "'"), 0);
        return testing_support::readFile(m_dir / "out");
    }

    // Decodes through small, uneven reads so buffer boundaries are crossed.
    static base::Result<std::string> decode(const std::string& compressed, int windowLogMax = 23,
                                            std::optional<Error>* lastError = nullptr,
                                            archive_recipe::ZstdChecksum checksum = archive_recipe::ZstdChecksum::Verify) {
        // The source is declared before the reader that draws from it, so it outlives the reader.
        // The default windowLogMax of 23 allows windows up to 2^23 bytes, or 8 MiB.
        platform::MemoryReader source(tar_test::asBytes(compressed));
        auto reader = TRY(ZstdReader::create(source, windowLogMax, checksum));
        std::string out;
        std::uint8_t buffer[777];
        for (;;) {
            auto n = reader->read(buffer);
            // Copied after every read and before the error check, so the caller sees the reader's
            // state for the failing read too.
            if (lastError != nullptr)
                *lastError = reader->lastError();
            if (!n)
                return base::fail(n.error());
            // Zero bytes mean a clean end. On an error the text decoded so far is dropped and only
            // the error is returned.
            if (*n == 0)
                return out;
            out.append(reinterpret_cast<const char*>(buffer), *n);
        }
    }

    testing_support::TempDir m_dir;
};

TEST(ByteReaders, MemoryAndFile) {
    std::string text = "0123456789";
    platform::MemoryReader memory(tar_test::asBytes(text));
    std::uint8_t buffer[4];
    // The ten bytes go out as 4, 4 and 2, then 0. readFull returns a short count at the end of the
    // input instead of an error.
    EXPECT_EQ(memory.read(buffer).value(), 4u);
    EXPECT_EQ(platform::readFull(memory, std::span<std::uint8_t>(buffer, 4)).value(), 4u);
    EXPECT_EQ(platform::readFull(memory, std::span<std::uint8_t>(buffer, 4)).value(), 2u);
    EXPECT_EQ(memory.read(buffer).value(), 0u);

    testing_support::TempDir dir;
    testing_support::writeFile(dir / "f", text);
    platform::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    platform::FileReader file(platform::IoContext::process(), fd.get());
    std::uint8_t all[16];
    EXPECT_EQ(platform::readFull(file, all).value(), 10u);
    EXPECT_EQ(file.read(all).value(), 0u);
}

TEST(ByteReaders, MemoryReaderLendsWhatReadWouldCopy) {
    std::string text = "0123456789";
    platform::MemoryReader memory(tar_test::asBytes(text));
    std::uint8_t buffer[3];
    EXPECT_EQ(memory.read(buffer).value(), 3u);
    // Lending and reading advance the same position: after "012" is read, lend(4) gives "3456",
    // and lend(100) is cut to the remaining "789". At the end it still returns a span, an empty
    // one.
    auto lent = memory.lend(4);
    ASSERT_TRUE(lent.has_value());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(lent->data()), lent->size()), "3456");
    EXPECT_EQ(memory.lend(100)->size(), 3u);
    EXPECT_EQ(memory.lend(100)->size(), 0u);
    EXPECT_EQ(memory.read(buffer).value(), 0u);
}

TEST_F(ZstdReaderTest, DecodesFramesAndConcatenations) {
    std::string content;
    // The numbers make more than 370,000 bytes, beyond the 128 KiB that one Zstandard block can
    // hold, so the frame spans several blocks.
    for (int i = 0; i < 50000; ++i)
        content += std::to_string(i * 7919) + ",";
    EXPECT_EQ(decode(compress(content)).value(), content);
    // Two complete frames back to back must decode as one stream: the end of the first frame is
    // not the end of the input.
    std::string twice = compress(content) + compress("tail");
    EXPECT_EQ(decode(twice).value(), content + "tail");
    // Compressing nothing still produces a frame, so this ends cleanly, whereas input without any
    // bytes is an error in BrokenStreams.
    EXPECT_EQ(decode(compress("")).value(), "");
}

TEST_F(ZstdReaderTest, WindowLimit) {
    // Streamed input leaves the size unknown, so the frame announces its full 16 MiB window even
    // though the content is small: over the 8 MiB limit.
    testing_support::writeFile(m_dir / "small", "small content");
    ASSERT_EQ(runShell("cat '" + (m_dir / "small") + "' | zstd -q --zstd=wlog=24 -c > '" + (m_dir / "w24") + "'"), 0);
    std::string wide = testing_support::readFile(m_dir / "w24");
    std::optional<Error> last;
    EXPECT_EQ(decode(wide, 23, &last).error(), Error::ReadFailed);
    EXPECT_EQ(last, Error::ReadFailed);
    // The same bytes decode once the limit is 24, so the window size alone caused the refusal
    // above.
    EXPECT_EQ(decode(wide, 24).value(), "small content");
    // A window of exactly 2^23 bytes passes the default limit, which is therefore inclusive.
    ASSERT_EQ(runShell("cat '" + (m_dir / "small") + "' | zstd -q --zstd=wlog=23 -c > '" + (m_dir / "w23") + "'"), 0);
    EXPECT_EQ(decode(testing_support::readFile(m_dir / "w23")).value(), "small content");
}

TEST_F(ZstdReaderTest, BrokenStreams) {
    std::string content(100000, 'q');
    std::string compressed = compress(content);
    // Input that stops too early, or holds no frame at all, gives UnexpectedEndOfStream. Input
    // that is present but invalid gives ReadFailed.
    EXPECT_EQ(decode(compressed.substr(0, compressed.size() - 3)).error(), Error::UnexpectedEndOfStream);
    EXPECT_EQ(decode("").error(), Error::UnexpectedEndOfStream);
    EXPECT_EQ(decode("not a zstd stream at all").error(), Error::ReadFailed);
    std::string corrupt = compress(std::string(5000, 'a') + std::string(5000, 'b'), "-q --check");
    // With --check the frame ends in a 4-byte checksum, so the second byte from the end lies
    // inside it and the compressed data stays intact. That is why Ignore still returns all 10000
    // bytes.
    corrupt[corrupt.size() - 2] ^= 0x55;  // the content checksum
    EXPECT_EQ(decode(corrupt).error(), Error::ReadFailed);
    EXPECT_EQ(decode(corrupt, 23, nullptr, archive_recipe::ZstdChecksum::Ignore).value().size(), 10000u);
}

TEST_F(ZstdReaderTest, IndexesACompressedArchiveAndKeepsTheDecoderError) {
    std::string tar = tar_test::Builder().dir("app/").file("app/a", std::string(100000, 'z')).end(8192).bytes();
    std::string compressed = compress(tar);
    testing_support::writeFile(m_dir / "archive.tar.zst", compressed);
    platform::UniqueFd fd(::open((m_dir / "archive.tar.zst").c_str(), O_RDONLY | O_CLOEXEC));
    platform::FileReader file(platform::IoContext::process(), fd.get());
    auto reader = ZstdReader::create(file).value();
    // Without a target the archive is only indexed and nothing is extracted. The recipe's
    // archive_size counts the decompressed tar bytes, not those of the .zst file.
    auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), *reader, {}, nullptr);
    ASSERT_TRUE(owned) << tar_test::errorName(owned);
    EXPECT_EQ(owned->recipe().archive_size, tar.size());

    // A cut stream: the indexer reports ReadFailed and the decoder keeps its own reason.
    platform::MemoryReader cut(tar_test::asBytes(std::string_view(compressed).substr(0, compressed.size() / 2)));
    auto cutReader = ZstdReader::create(cut).value();
    auto failed = archive_recipe::indexStream(std::pmr::get_default_resource(), *cutReader, {}, nullptr);
    // Callers that need the exact cause have to ask the decoder, since the indexer's error is the
    // same for a cut and a corrupt stream.
    EXPECT_EQ(tar_test::errorName(failed), "ReadFailed");
    EXPECT_EQ(cutReader->lastError(), Error::UnexpectedEndOfStream);
}

}  // namespace
