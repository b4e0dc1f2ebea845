// Buffered byte output. A writer collects bytes in its buffer and hands the buffer to its drain
// when it is full; flush() drains what is left. Writers never throw: the drain's failure is
// reported as WriteFailed (or the drain's own error) and sticks, so later writes fail too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

class ByteWriter {
public:
    explicit ByteWriter(std::size_t bufferSize = 64 * 1024);
    virtual ~ByteWriter() = default;
    ByteWriter(const ByteWriter&) = delete;
    ByteWriter& operator=(const ByteWriter&) = delete;

    base::Result<void> write(std::span<const std::uint8_t> bytes);
    base::Result<void> write(std::string_view text);
    base::Result<void> writeByte(std::uint8_t byte);
    // Drains the buffered bytes.
    base::Result<void> flush();

    // Bytes accepted so far (buffered or drained).
    std::uint64_t bytesWritten() const { return m_total; }

protected:
    // Takes bytes out of the buffer; a failure is remembered and returned by every later call.
    virtual base::Result<void> drain(std::span<const std::uint8_t> bytes) = 0;

private:
    base::Result<void> drainBuffer();

    std::vector<std::uint8_t> m_buffer;
    std::size_t m_used = 0;
    std::uint64_t m_total = 0;
    bool m_failed = false;
    base::Error m_error = base::Error::WriteFailed;
};

// Appends to a string held by the writer.
class MemoryWriter final : public ByteWriter {
public:
    MemoryWriter() : ByteWriter(4096) {}
    // The bytes written so far; call flush() first.
    const std::string& data() const { return m_data; }
    std::string take() { return std::move(m_data); }

protected:
    base::Result<void> drain(std::span<const std::uint8_t> bytes) override;

private:
    std::string m_data;
};

// Counts bytes and stores nothing.
class CountingWriter final : public ByteWriter {
public:
    CountingWriter() : ByteWriter(4096) {}

protected:
    base::Result<void> drain(std::span<const std::uint8_t>) override { return base::ok(); }
};

// Writes to a borrowed file descriptor at its current position, retrying short writes and EINTR.
// A failed write is WriteFailed; the errno behind it stays available for diagnostics.
class FileWriter final : public ByteWriter {
public:
    explicit FileWriter(int fd, std::size_t bufferSize = 64 * 1024) : ByteWriter(bufferSize), m_fd(fd) {}
    int lastErrno() const { return m_errno; }

protected:
    base::Result<void> drain(std::span<const std::uint8_t> bytes) override;

private:
    int m_fd;
    int m_errno = 0;
};

}  // namespace platform
