/*
 * Moves bytes from memory or a descriptor to the caller. Copying and lending advance one shared
 * position, so they may be mixed and each byte is still delivered once.
 */
#include "platform/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace platform {

base::Result<std::size_t> readFull(ByteReader& reader, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        std::size_t n = TRY(reader.read(buffer.subspan(filled)));
        if (n == 0)
            break;
        filled += n;
    }
    return filled;
}

base::Result<std::size_t> MemoryReader::read(std::span<std::uint8_t> buffer) {
    std::size_t n = std::min(buffer.size(), remaining());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n != 0)
        std::memcpy(buffer.data(), m_bytes.data() + m_position, n);
    m_position += n;
    return n;
}

std::optional<std::span<const std::uint8_t>> MemoryReader::lend(std::size_t maxBytes) {
    std::size_t n = std::min(maxBytes, remaining());
    std::span<const std::uint8_t> view = m_bytes.subspan(m_position, n);
    m_position += n;
    return view;
}

base::Result<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) { return m_io.read(m_fd, buffer); }

}  // namespace platform
