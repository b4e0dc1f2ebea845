/*
 * Turns the start of a patch file into the lengths of its three blocks and the size of the output.
 * readPatchHeader() gathers the bytes and the file size, and parsePatchHeader() checks them
 * without any I/O. In a header that passes, the three lengths and the header itself add up to the
 * file size.
 */
#include "extractor/stream_patch/patch_header.h"

#include <cstring>

namespace stream_patch {

using base::Error;

namespace {

// Builds the value from single bytes, so neither the pointer's alignment nor the machine's byte
// order matters.
std::uint32_t loadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// "ZQPATCH1" read as two little-endian words.
constexpr std::uint32_t kMagicLow = 0x4150515au;
constexpr std::uint32_t kMagicHigh = 0x31484354u;

}  // namespace

// Bytes 05 00 00 00 00 00 00 80 give -5. The magnitude is at most 2^63 - 1, so negating it cannot
// overflow.
std::int64_t decodeSignMagnitude(const std::uint8_t* bytes) {
    std::uint64_t raw = static_cast<std::uint64_t>(loadU32(bytes)) | static_cast<std::uint64_t>(loadU32(bytes + 4)) << 32;
    auto magnitude = static_cast<std::int64_t>(raw & 0x7fff'ffff'ffff'ffffull);
    return (raw >> 63) != 0 ? -magnitude : magnitude;
}

base::Result<PatchHeader> parsePatchHeader(std::span<const std::uint8_t> bytes, std::uint64_t fileSize) {
    if (bytes.size() < kPatchHeaderSize || fileSize < kPatchHeaderSize)
        return base::fail(Error::CorruptPatch);
    if (loadU32(bytes.data()) != kMagicLow || loadU32(bytes.data() + 4) != kMagicHigh)
        return base::fail(Error::CorruptPatch);
    std::int64_t control = decodeSignMagnitude(bytes.data() + 8);
    std::int64_t diff = decodeSignMagnitude(bytes.data() + 16);
    std::int64_t newSize = decodeSignMagnitude(bytes.data() + 24);
    if (control < 0 || diff < 0 || newSize < 0)
        return base::fail(Error::CorruptPatch);
    std::uint64_t body = fileSize - kPatchHeaderSize;
    PatchHeader header;
    header.control_length = static_cast<std::uint64_t>(control);
    header.diff_length = static_cast<std::uint64_t>(diff);
    header.new_size = static_cast<std::uint64_t>(newSize);
    // Subtracting step by step avoids a sum that could wrap. With a body of 100 and a control
    // length of 60, a diff length of 40 passes and leaves 0 for extra, while 41 is refused.
    if (header.control_length > body || header.diff_length > body - header.control_length)
        return base::fail(Error::CorruptPatch);
    header.extra_length = body - header.control_length - header.diff_length;
    return header;
}

base::Result<PatchHeader> readPatchHeader(platform::IoContext& io, int fd) {
    platform::FileStat status = TRY(io.fstat(fd));
    std::uint8_t bytes[kPatchHeaderSize];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        std::size_t n = TRY(io.pread(fd, std::span<std::uint8_t>(bytes + filled, sizeof bytes - filled), filled));
        if (n == 0)
            return base::fail(Error::CorruptPatch);
        filled += n;
    }
    return parsePatchHeader(bytes, status.size);
}

}  // namespace stream_patch
