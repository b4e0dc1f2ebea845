/*
 * Copies a range out of the source held in memory, testing bounds by subtraction so that offset
 * plus size cannot wrap.
 */
#include "extractor/stream_patch/memory_source.h"

#include <cstring>

namespace stream_patch {

base::Result<void> MemorySource::readAt(std::uint64_t offset, std::span<std::uint8_t> destination) const {
    if (offset > length || length - offset < destination.size())
        return base::fail(base::Error::TruncatedPatchSource);
    // Skips memcpy for an empty range, as data may be null.
    if (!destination.empty())
        std::memcpy(destination.data(), data + offset, destination.size());
    return base::ok();
}

}  // namespace stream_patch
