// A byte stream over a response body that counts the bytes it takes from the body and refuses
// to go beyond a limit (the download cap). It reads the body through its own 65,536-byte
// buffer, and the first error that stops it (the limit, or the body's own failure) stays: every
// later read reports it again, and error() tells the download that the stream, not its
// consumer, failed.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/byte_reader.h"

namespace prepare_update_http {

inline constexpr std::uint64_t kDownloadCapBytes = 17'179'869'184ull;  // 16 GiB

class CountedReader final : public platform::ByteReader {
public:
    static constexpr std::size_t kBufferBytes = 65'536;

    CountedReader(std::pmr::memory_resource* allocator, platform::ByteReader& body,
                  std::uint64_t limit = kDownloadCapBytes);

    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

    // Refills the empty buffer from the body; at the body's end the buffer stays empty.
    base::Result<void> fill();

    // Reads and discards the rest of the body.
    base::Result<void> drain();

    std::uint64_t count() const { return m_count; }
    std::optional<base::Error> error() const { return m_error; }

private:
    platform::ByteReader& m_body;
    std::uint64_t m_limit;
    std::uint64_t m_count = 0;
    std::pmr::vector<std::uint8_t> m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    bool m_ended = false;
    std::optional<base::Error> m_error;
};

}  // namespace prepare_update_http
