// The source of a patch: the previous archive, held in memory by the caller for the patch's
// whole life.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"

namespace stream_patch {

struct MemorySource {
    const std::uint8_t* data = nullptr;
    std::uint64_t length = 0;

    // Copies destination.size() bytes starting at offset; any byte beyond the source is
    // TruncatedPatchSource and nothing is copied.
    base::Result<void> readAt(std::uint64_t offset, std::span<std::uint8_t> destination) const;
};

}  // namespace stream_patch
