/*
 * Collects small writes in one buffer and hands them in order to the drain of the derived class,
 * which may append to a string or write to a descriptor. The first drain failure is stored and
 * answers later writes and flushes without reaching the drain again. Destruction drains nothing,
 * so a caller must flush before it drops the writer.
 */
#include "platform/byte_writer.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>


namespace platform {

// A size of zero becomes one, because writeByte stores into the buffer and needs at least one
// slot.
ByteWriter::ByteWriter(std::size_t bufferSize) : m_buffer(bufferSize == 0 ? 1 : bufferSize) {}

base::Result<void> ByteWriter::drainBuffer() {
    if (m_used == 0)
        return base::ok();
    auto drained = drain(std::span<const std::uint8_t>(m_buffer.data(), m_used));
    // Emptied on failure too: part of the bytes may already be out, so they are not offered twice.
    m_used = 0;
    if (!drained) {
        m_failed = true;
        m_error = drained.error();
        return drained;
    }
    return base::ok();
}

base::Result<void> ByteWriter::write(std::span<const std::uint8_t> bytes) {
    if (m_failed)
        return base::fail(m_error);
    m_total += bytes.size();
    while (!bytes.empty()) {
        // With a 4096-byte buffer holding 4000 bytes, a write of 5000 copies 96, drains the full
        // buffer, then passes the other 4904 straight to drain.
        if (m_used == m_buffer.size())
            TRY(drainBuffer());
        // Large writes into an empty buffer skip the copy.
        if (m_used == 0 && bytes.size() >= m_buffer.size()) {
            auto drained = drain(bytes);
            if (!drained) {
                m_failed = true;
                m_error = drained.error();
                return drained;
            }
            return base::ok();
        }
        std::size_t take = std::min(bytes.size(), m_buffer.size() - m_used);
        std::memcpy(m_buffer.data() + m_used, bytes.data(), take);
        m_used += take;
        bytes = bytes.subspan(take);
    }
    return base::ok();
}

base::Result<void> ByteWriter::write(std::string_view text) {
    return write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Result<void> ByteWriter::writeByte(std::uint8_t byte) {
    if (m_failed)
        return base::fail(m_error);
    if (m_used == m_buffer.size())
        TRY(drainBuffer());
    m_buffer[m_used++] = byte;
    ++m_total;
    return base::ok();
}

base::Result<void> ByteWriter::flush() {
    if (m_failed)
        return base::fail(m_error);
    return drainBuffer();
}

base::Result<void> MemoryWriter::drain(std::span<const std::uint8_t> bytes) {
    try {
        m_data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
    return base::ok();
}

base::Result<void> FileWriter::drain(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal came before any byte was written, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            m_errno = errno;
            return base::fail(base::Error::WriteFailed);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return base::ok();
}

}  // namespace platform
