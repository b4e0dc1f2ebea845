// The patch file header: 32 bytes in front of the three blocks.
//
//   0  8  "ZQPATCH1"
//   8  8  control length   } sign-magnitude little-endian integers (bit 63 the sign, bits 0-62
//  16  8  diff length      } the magnitude); each must be at least 0
//  24  8  new size         }
//  32     control block, then diff block, then the extra block up to the end of the file
//
// The control and diff lengths must fit in the file; the extra block takes what remains. A block
// of length 0 passes here and is refused when its frame is read.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "platform/io_context.h"

namespace stream_patch {

inline constexpr std::size_t kPatchHeaderSize = 32;

struct PatchHeader {
    std::uint64_t control_length = 0;
    std::uint64_t diff_length = 0;
    std::uint64_t extra_length = 0;
    std::uint64_t new_size = 0;

    std::uint64_t controlOffset() const { return kPatchHeaderSize; }
    std::uint64_t diffOffset() const { return kPatchHeaderSize + control_length; }
    std::uint64_t extraOffset() const { return kPatchHeaderSize + control_length + diff_length; }
};

// The value of an 8-byte sign-magnitude integer; a set sign with magnitude 0 is 0.
std::int64_t decodeSignMagnitude(const std::uint8_t* bytes);

// Checks the first 32 bytes of a file of fileSize bytes. Any fault is CorruptPatch.
base::Result<PatchHeader> parsePatchHeader(std::span<const std::uint8_t> bytes, std::uint64_t fileSize);

// Reads and checks the header of an open patch file (a file under 32 bytes is CorruptPatch).
base::Result<PatchHeader> readPatchHeader(platform::IoContext& io, int fd);

}  // namespace stream_patch
