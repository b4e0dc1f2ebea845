// The streaming patch reader: rebuilds the next archive from the previous one (a MemorySource)
// and a patch file, as a ByteReader that the tar indexer reads directly. The output is produced
// in pieces as large as the reader's buffer and is never held whole.
//
// The control block is a list of 24-byte entries (add length, copy length, seek; sign-magnitude).
// Each entry adds the next diff bytes, byte by byte modulo 256, to the source bytes at the source
// position (positions outside the source read as zero), then copies extra bytes unchanged, then
// moves the source position by the seek. The output is exactly new size bytes long.
//
// The end of the stream (a read returning 0) is reported only after every block has been read
// to its end and every frame checksum has matched; a consumer must not commit anything built
// from the bytes before that. The first error sticks: every later read fails with it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "extractor/stream_patch/block.h"
#include "extractor/stream_patch/memory_source.h"
#include "extractor/stream_patch/patch_header.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace stream_patch {

class PatchReader final : public platform::ByteReader {
public:
    PatchReader(platform::IoContext& io, MemorySource source, std::uint64_t newSize, Block control, Block diff,
                Block extra);

    // Delivers into the first non-empty buffer: at least one byte, or 0 at the verified end.
    base::Result<std::size_t> readVec(std::span<const std::span<std::uint8_t>> buffers);
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

    // One step of the patch into output: CorruptPatch, PatchChecksumMismatch, Canceled, and the
    // errors of the blocks and the source. Stored as the sticky error.
    base::Result<std::size_t> fill(std::span<std::uint8_t> output);

    // Releases the blocks' decoders and buffers.
    void deinit();

    bool done() const { return m_done; }
    std::optional<base::Error> error() const { return m_error; }
    std::uint64_t produced() const { return m_produced; }
    std::uint64_t entries() const { return m_entries; }

private:
    base::Result<std::size_t> step(std::span<std::uint8_t> output);
    base::Result<void> addSource(std::span<std::uint8_t> output);

    platform::IoContext& m_io;
    MemorySource m_source;
    std::uint64_t m_newSize;
    Block m_control;
    Block m_diff;
    Block m_extra;

    std::uint64_t m_addRemaining = 0;
    std::uint64_t m_copyRemaining = 0;
    std::int64_t m_pendingSeek = 0;
    bool m_seekPending = false;
    std::int64_t m_sourcePosition = 0;
    std::uint64_t m_produced = 0;
    std::uint64_t m_entries = 0;
    bool m_done = false;
    std::optional<base::Error> m_error;
    std::vector<std::uint8_t> m_scratch;
};

// Opens a patch file in the order its format requires: header, then the control, diff and extra
// blocks, then the reader over source. fd and source must outlive the reader.
base::Result<std::unique_ptr<PatchReader>> openPatchReader(std::pmr::memory_resource* allocator,
                                                           platform::IoContext& io, int fd, MemorySource source);

}  // namespace stream_patch
