// Sequential byte input. Any stream the extractor consumes (a file, memory, a decompressor, a
// patch reader, a download body) implements ByteReader: read() delivers up to buffer.size()
// bytes, returns 0 only at the end of the stream (or for an empty buffer), and reports a failure
// as one named error. Fewer bytes than asked for do not mean the end; readFull() loops for that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"
#include "platform/io_context.h"

namespace platform {

class ByteReader {
public:
    ByteReader() = default;
    virtual ~ByteReader() = default;
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    virtual base::Result<std::size_t> read(std::span<std::uint8_t> buffer) = 0;

    // Readers that hold the stream in memory lend it instead of copying it out: the next
    // min(maxBytes, bytes left) bytes as a view, consumed as if read and valid until the next call
    // on the reader. Other readers return std::nullopt and are read with read().
    virtual std::optional<std::span<const std::uint8_t>> lend(std::size_t /*maxBytes*/) { return std::nullopt; }
};

// Reads until the buffer is full or the stream ends; the count is short only at the end.
base::Result<std::size_t> readFull(ByteReader& reader, std::span<std::uint8_t> buffer);

// Reads a borrowed span of memory that must outlive the reader.
class MemoryReader final : public ByteReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;
    std::optional<std::span<const std::uint8_t>> lend(std::size_t maxBytes) override;
    std::size_t remaining() const { return m_bytes.size() - m_position; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// Reads a borrowed file descriptor from its current position through the I/O context.
class FileReader final : public ByteReader {
public:
    FileReader(IoContext& io, int fd) : m_io(io), m_fd(fd) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

private:
    IoContext& m_io;
    int m_fd;
};

}  // namespace platform
