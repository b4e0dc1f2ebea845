/*
 * Decodes the single Zstandard frame in a byte range of a file. init() walks the frame's headers
 * to learn the window size and the stored checksum, then carves the hash state, the input buffer
 * and the decoder out of one allocation. read() refills the input buffer with pread, runs the
 * decoder and hashes what came out. finish() compares that running hash with the stored sum, so it
 * belongs after the whole output has been read.
 */
#include "extractor/stream_patch/block.h"

// Static decoder workspaces and the XXH64 state layout are in the libraries' advanced sections.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <algorithm>
#include <new>
#include <utility>

#include "extractor/archive_recipe/zstd_reader.h"

namespace stream_patch {

using base::Error;
using base::Result;

namespace {

// Compared with four bytes put together little-endian, so a frame starts with the bytes 28 B5 2F
// FD.
constexpr std::uint32_t kFrameMagic = 0xFD2FB528u;
constexpr std::size_t kInputBufferSize = 64 * 1024;
constexpr std::size_t kAlign = 64;
// libzstd decodes with at least a 1 KiB window even when a frame announces less.
constexpr std::uint64_t kMinDecoderWindow = 1024;

// Rounds up to a multiple of 64: 1 gives 64, 64 stays 64 and 65 gives 128.
std::size_t alignUp(std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

ZSTD_DStream* dstream(void* p) { return static_cast<ZSTD_DStream*>(p); }
XXH64_state_t* hashState(void* p) { return static_cast<XXH64_state_t*>(p); }

}  // namespace

Block::~Block() { deinit(); }

// The members already hold their defaults here, so the deinit() inside the assignment finds no
// workspace to free.
Block::Block(Block&& other) noexcept { *this = std::move(other); }

Block& Block::operator=(Block&& other) noexcept {
    if (this == &other)
        return *this;
    // The old workspace must go back to its own allocator before m_allocator is overwritten below.
    deinit();
    m_io = std::exchange(other.m_io, nullptr);
    m_fd = std::exchange(other.m_fd, -1);
    m_offset = std::exchange(other.m_offset, 0);
    m_length = std::exchange(other.m_length, 0);
    m_position = std::exchange(other.m_position, 0);
    m_windowSize = std::exchange(other.m_windowSize, 0);
    m_hasChecksum = std::exchange(other.m_hasChecksum, false);
    m_checksum = std::exchange(other.m_checksum, 0);
    m_allocator = std::exchange(other.m_allocator, nullptr);
    // The source is left with a null workspace, so its destructor frees nothing. The decoder,
    // input and hash pointers stay valid after the move because the memory they point into does
    // not move.
    m_workspace = std::exchange(other.m_workspace, nullptr);
    m_workspaceSize = std::exchange(other.m_workspaceSize, 0);
    m_decoder = std::exchange(other.m_decoder, nullptr);
    m_input = std::exchange(other.m_input, nullptr);
    m_inputSize = std::exchange(other.m_inputSize, 0);
    m_inputPosition = std::exchange(other.m_inputPosition, 0);
    m_frameEnded = std::exchange(other.m_frameEnded, false);
    m_hash = std::exchange(other.m_hash, nullptr);
    return *this;
}

// Gives the workspace back with the size and alignment it was allocated with, as a memory_resource
// requires. The decoder, the input buffer and the hash state lie inside it, so their pointers are
// cleared with it and need no release of their own. A second call does nothing.
void Block::deinit() {
    if (m_workspace != nullptr)
        m_allocator->deallocate(m_workspace, m_workspaceSize, kAlign);
    m_workspace = nullptr;
    m_workspaceSize = 0;
    m_decoder = nullptr;
    m_input = nullptr;
    m_hash = nullptr;
}

// Fills the whole destination or fails. The bounds test subtracts instead of adding, so a large
// position cannot wrap: with a length of 10 and a position of 8, two bytes pass and three are
// refused.
Result<void> Block::readRange(std::uint64_t at, std::span<std::uint8_t> destination) {
    // The frame may not reach past its block.
    if (at > m_length || m_length - at < destination.size())
        return base::fail(Error::CorruptPatch);
    std::size_t filled = 0;
    while (filled < destination.size()) {
        // pread may return fewer bytes than asked, hence the loop; 0 means the file ends inside
        // the range.
        std::size_t n = TRY(m_io->pread(m_fd, destination.subspan(filled), m_offset + at + filled));
        if (n == 0)
            return base::fail(Error::CorruptPatch);
        filled += n;
    }
    return base::ok();
}

// Reads headers only and steps over the block bodies, so damage inside compressed data shows up
// later, in read(). On the way it sets m_windowSize, m_hasChecksum and m_checksum.
Result<void> Block::walkFrame(platform::IoContext& io) {
    std::uint8_t magic[4];
    TRY(readRange(0, magic));
    std::uint32_t magicValue = static_cast<std::uint32_t>(magic[0]) | static_cast<std::uint32_t>(magic[1]) << 8 |
                               static_cast<std::uint32_t>(magic[2]) << 16 | static_cast<std::uint32_t>(magic[3]) << 24;
    if (magicValue != kFrameMagic)
        return base::fail(Error::CorruptPatch);

    // Frame header: descriptor, optional window descriptor, dictionary id and content size.
    std::uint64_t at = 4;
    std::uint8_t descriptor = 0;
    TRY(readRange(at, std::span<std::uint8_t>(&descriptor, 1)));
    ++at;
    unsigned sizeFlag = descriptor >> 6;
    bool singleSegment = (descriptor & 0x20) != 0;
    bool reservedBit = (descriptor & 0x08) != 0;
    m_hasChecksum = (descriptor & 0x04) != 0;
    unsigned dictionaryFlag = descriptor & 0x03;
    if (reservedBit)
        return base::fail(Error::CorruptPatch);
    static constexpr std::size_t kDictionaryBytes[4] = {0, 1, 2, 4};
    static constexpr std::size_t kContentSizeBytes[4] = {0, 2, 4, 8};
    std::size_t windowBytes = singleSegment ? 0 : 1;
    std::size_t dictionaryBytes = kDictionaryBytes[dictionaryFlag];
    // A size flag of 0 means there is no content size field, except in a single-segment frame,
    // where the field is one byte.
    std::size_t contentSizeBytes = sizeFlag == 0 && singleSegment ? 1 : kContentSizeBytes[sizeFlag];
    std::uint8_t fields[1 + 4 + 8] = {};
    std::size_t fieldBytes = windowBytes + dictionaryBytes + contentSizeBytes;
    TRY(readRange(at, std::span<std::uint8_t>(fields, fieldBytes)));
    at += fieldBytes;

    auto little = [&](std::size_t from, std::size_t count) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value |= static_cast<std::uint64_t>(fields[from + i]) << (8 * i);
        return value;
    };
    // A dictionary id of 0 is the same as none.
    if (little(windowBytes, dictionaryBytes) != 0)
        return base::fail(Error::UnsupportedPatchDictionary);
    if (windowBytes == 1) {
        // The upper five bits are the exponent and the lower three add eighths of the base. Byte
        // 0x51 has exponent 10 and mantissa 1, so the window is 1 MiB + 128 KiB = 1,179,648 bytes.
        // The largest exponent, 31, gives a base of 2^41, which still fits in 64 bits.
        unsigned exponent = fields[0] >> 3;
        unsigned mantissa = fields[0] & 7;
        std::uint64_t base = std::uint64_t{1} << (10 + exponent);
        m_windowSize = base + base / 8 * mantissa;
    } else if (contentSizeBytes != 0) {
        // A single-segment frame has no window byte; its content size serves as the window.
        m_windowSize = little(windowBytes + dictionaryBytes, contentSizeBytes);
        // The two-byte form stores the size less 256, so a stored 0 means 256 bytes.
        if (contentSizeBytes == 2)
            m_windowSize += 256;
    } else {
        return base::fail(Error::CorruptPatch);
    }
    if (m_windowSize > kMaxPatchWindow)
        return base::fail(Error::PatchWindowTooLarge);

    // The blocks, by their 3-byte headers only.
    for (;;) {
        TRY(io.checkCancel());
        std::uint8_t header[3];
        TRY(readRange(at, header));
        at += 3;
        std::uint32_t value = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                              static_cast<std::uint32_t>(header[2]) << 16;
        // Bit 0 marks the last block, the next two bits are the type and the rest is the size.
        // Bytes 45 00 00 give 0x45: the last block, type 2, size 8.
        bool last = (value & 1) != 0;
        unsigned type = (value >> 1) & 3;
        std::uint64_t size = value >> 3;
        if (size > kMaxFrameBlock || size > m_windowSize)
            return base::fail(Error::CorruptPatch);
        if (type == 3)
            return base::fail(Error::CorruptPatch);
        std::uint64_t body = type == 1 ? 1 : size;  // a run-length block stores its byte once
        // The subtraction cannot wrap, because readRange() has just accepted the three header
        // bytes that end at this position.
        if (body > m_length - at)
            return base::fail(Error::CorruptPatch);
        at += body;
        if (last)
            break;
    }
    if (m_hasChecksum) {
        std::uint8_t sum[4];
        TRY(readRange(at, sum));
        at += 4;
        m_checksum = static_cast<std::uint32_t>(sum[0]) | static_cast<std::uint32_t>(sum[1]) << 8 |
                     static_cast<std::uint32_t>(sum[2]) << 16 | static_cast<std::uint32_t>(sum[3]) << 24;
    }
    // Bytes left over after the frame are refused, which also rules out a second frame in the
    // range.
    if (at != m_length)
        return base::fail(Error::CorruptPatch);
    return base::ok();
}

Result<void> Block::init(std::pmr::memory_resource* allocator, platform::IoContext& io, int fd, std::uint64_t offset,
                         std::uint64_t length) {
    // Lets a block be set up again: the earlier workspace is freed while its allocator and size
    // are still known.
    deinit();
    m_io = &io;
    m_fd = fd;
    m_offset = offset;
    m_length = length;
    m_position = 0;
    m_frameEnded = false;
    m_hasChecksum = false;
    m_checksum = 0;
    TRY(walkFrame(io));

    // Everything checked: now the decoder, its window and the input buffer.
    std::size_t decoderSize = ZSTD_estimateDStreamSize(std::max(m_windowSize, kMinDecoderWindow));
    // The hash state comes first, then the input buffer, then the decoder, each starting on a
    // 64-byte boundary.
    std::size_t hashOffset = 0;
    std::size_t inputOffset = alignUp(sizeof(XXH64_state_t));
    std::size_t decoderOffset = inputOffset + alignUp(kInputBufferSize);
    std::size_t total = decoderOffset + alignUp(decoderSize);
    void* workspace = nullptr;
    // The allocator reports exhaustion by throwing; it is turned into an error result here, before
    // any member refers to the new workspace.
    try {
        workspace = allocator->allocate(total, kAlign);
    } catch (const std::bad_alloc&) {
        return base::fail(Error::OutOfMemory);
    }
    m_allocator = allocator;
    m_workspace = workspace;
    m_workspaceSize = total;
    auto* bytes = static_cast<std::uint8_t*>(workspace);
    m_hash = bytes + hashOffset;
    m_input = bytes + inputOffset;
    m_inputSize = 0;
    m_inputPosition = 0;
    // A static decoder works only inside the memory it is given and cannot grow, so the size
    // estimate above has to cover the frame's window. A null result means the space was not
    // enough.
    ZSTD_DStream* stream = ZSTD_initStaticDStream(bytes + decoderOffset, alignUp(decoderSize));
    if (stream == nullptr) {
        deinit();
        return base::fail(Error::OutOfMemory);
    }
    // The content checksum is ours to check, at the end of the patch.
    std::size_t rc = ZSTD_DCtx_setParameter(stream, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
    if (ZSTD_isError(rc)) {
        deinit();
        return base::fail(Error::Unexpected);
    }
    m_decoder = stream;
    // Zstandard defines its content checksum as the low 32 bits of XXH64 with seed 0, so another
    // seed would never match.
    XXH64_reset(hashState(m_hash), 0);
    return base::ok();
}

// Loops until the destination is full or the frame ends, so a short count tells the caller that
// the frame is over. PatchReader relies on this to notice a block that runs out early.
Result<std::size_t> Block::read(std::span<std::uint8_t> destination) {
    if (destination.empty() || m_frameEnded)
        return 0;
    if (m_decoder == nullptr)
        return base::fail(Error::Unexpected);
    ZSTD_outBuffer output{destination.data(), destination.size(), 0};
    while (output.pos < output.size) {
        // Refills only once the buffer is used up, since a refill overwrites it. When the range is
        // exhausted the decoder still runs with empty input, as it may hold output that did not
        // fit before.
        if (m_inputPosition == m_inputSize && m_position < m_length) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kInputBufferSize, m_length - m_position));
            std::size_t n = TRY(m_io->pread(m_fd, std::span<std::uint8_t>(m_input, want), m_offset + m_position));
            if (n == 0)
                return base::fail(Error::CorruptPatch);  // the file shrank under us
            m_position += n;
            m_inputSize = n;
            m_inputPosition = 0;
        }
        ZSTD_inBuffer input{m_input, m_inputSize, m_inputPosition};
        std::size_t outputBefore = output.pos;
        std::size_t hint = ZSTD_decompressStream(dstream(m_decoder), &output, &input);
        bool consumed = input.pos != m_inputPosition;
        m_inputPosition = input.pos;
        if (ZSTD_isError(hint))
            return base::fail(archive_recipe::zstdError(hint));
        // A hint of 0 means the frame is fully decoded and all its output has been handed over.
        if (hint == 0) {
            // The frame must fill its range, as the walk found it did.
            if (m_inputPosition != m_inputSize || m_position != m_length)
                return base::fail(Error::CorruptPatch);
            m_frameEnded = true;
            break;
        }
        // Out of input inside the frame: the walk rules this out unless the file changed.
        if (!consumed && output.pos == outputBefore && m_inputPosition == m_inputSize && m_position == m_length)
            return base::fail(Error::CorruptPatch);
    }
    // Hashes the bytes before the caller sees them; PatchReader later adds source bytes to the
    // same buffer in place.
    if (output.pos != 0)
        XXH64_update(hashState(m_hash), destination.data(), output.pos);
    return output.pos;
}

Result<void> Block::finish() {
    // Earlier reads may have taken exactly the last content byte without the decoder reaching the
    // frame's end. Asking for one more byte drives it there, and a byte that does arrive is
    // surplus output.
    std::uint8_t extra = 0;
    std::size_t n = TRY(read(std::span<std::uint8_t>(&extra, 1)));
    if (n != 0)
        return base::fail(Error::CorruptPatch);
    if (m_hasChecksum && m_checksum != static_cast<std::uint32_t>(XXH64_digest(hashState(m_hash))))
        return base::fail(Error::PatchChecksumMismatch);
    return base::ok();
}

}  // namespace stream_patch
