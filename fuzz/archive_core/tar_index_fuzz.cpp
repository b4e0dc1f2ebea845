// Indexes arbitrary bytes without a target. A success must describe exactly the bytes consumed.
#include <cstdlib>
#include <memory_resource>

#include "extractor/archive_recipe/tar_indexer.h"
#include "platform/byte_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<std::uint64_t> expected;
    // The first byte chooses whether the archive's length is announced.
    if (size > 0) {
        if (data[0] & 1)
            expected = size - 1;
        else if (data[0] & 2)
            expected = (size - 1) / 512 * 512;
        ++data;
        --size;
    }
    platform::MemoryReader reader(std::span<const std::uint8_t>(data, size));
    auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {expected}, nullptr);
    if (!owned)
        return 0;
    std::uint64_t total = 0;
    for (const auto& span : owned->recipe().spans)
        total += span.size;
    if (total != owned->recipe().archive_size || owned->recipe().archive_size > size)
        std::abort();
    return 0;
}
