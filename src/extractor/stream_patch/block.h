// One block of a patch file: a byte range that must hold exactly one Zstandard frame, decoded
// as a stream.
//
// init() walks the frame's headers before anything is allocated or decoded: the frame magic (no
// skippable frames), no dictionary, a window of at most 8 MiB, every block at most 128 KiB and at
// most the window, no reserved block type, the optional content checksum, and the frame ending
// exactly at the range's end. Only then does it allocate the decoder with its window buffer.
//
// read() delivers decompressed bytes and feeds them to a running XXH64 (seed 0); libzstd's own
// checksum test is off so that a mismatch surfaces only in finish(), after all output has been
// delivered.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <span>

#include "base/result.h"
#include "platform/io_context.h"

namespace stream_patch {

inline constexpr std::uint64_t kMaxPatchWindow = 8 * 1024 * 1024;
inline constexpr std::uint64_t kMaxFrameBlock = 128 * 1024;

class Block {
public:
    Block() = default;
    ~Block();
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    // Checks the frame in [offset, offset + length) of fd (borrowed; it must outlive the block)
    // and sets up its decoder. Errors: CorruptPatch, UnsupportedPatchDictionary,
    // PatchWindowTooLarge, OutOfMemory, Canceled, read errors.
    base::Result<void> init(std::pmr::memory_resource* allocator, platform::IoContext& io, int fd,
                            std::uint64_t offset, std::uint64_t length);

    // Decompresses into destination; fewer bytes than asked only at the frame's end (0 after it).
    base::Result<std::size_t> read(std::span<std::uint8_t> destination);

    // The end check: nothing is left to decompress (CorruptPatch) and, when the frame carries a
    // checksum, it matches what was decompressed (PatchChecksumMismatch).
    base::Result<void> finish();

    // Releases the decoder and its buffers.
    void deinit();

    std::uint64_t windowSize() const { return m_windowSize; }
    bool hasChecksum() const { return m_hasChecksum; }

private:
    base::Result<void> walkFrame(platform::IoContext& io);
    base::Result<void> readRange(std::uint64_t at, std::span<std::uint8_t> destination);

    platform::IoContext* m_io = nullptr;
    int m_fd = -1;
    std::uint64_t m_offset = 0;
    std::uint64_t m_length = 0;
    std::uint64_t m_position = 0;  // next byte of the range to hand to the decoder

    std::uint64_t m_windowSize = 0;
    bool m_hasChecksum = false;
    std::uint32_t m_checksum = 0;

    std::pmr::memory_resource* m_allocator = nullptr;
    void* m_workspace = nullptr;  // decoder state, window and input buffer in one allocation
    std::size_t m_workspaceSize = 0;
    void* m_decoder = nullptr;    // ZSTD_DStream inside the workspace
    std::uint8_t* m_input = nullptr;
    std::size_t m_inputSize = 0;
    std::size_t m_inputPosition = 0;
    bool m_frameEnded = false;
    void* m_hash = nullptr;       // XXH64_state_t inside the workspace
};

}  // namespace stream_patch
