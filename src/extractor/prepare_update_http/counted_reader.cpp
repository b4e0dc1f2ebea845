/*
 * Passes a body through one internal buffer: read() hands out the bytes between m_start and m_end
 * and calls fill() when none are left. Both the end of the body and an error are remembered, so
 * the body is not read again after either.
 */
#include "extractor/prepare_update_http/counted_reader.h"

#include <algorithm>
#include <cstring>

namespace prepare_update_http {

CountedReader::CountedReader(std::pmr::memory_resource* allocator, platform::ByteReader& body, std::uint64_t limit)
    : m_body(body), m_limit(limit), m_buffer(kBufferBytes, allocator) {}

base::Result<void> CountedReader::fill() {
    if (m_error)
        return base::fail(*m_error);
    m_start = 0;
    m_end = 0;
    if (m_ended)
        return base::ok();
    auto got = m_body.read(m_buffer);
    if (!got) {
        m_error = got.error();
        return base::fail(*m_error);
    }
    if (*got == 0) {
        m_ended = true;
        return base::ok();
    }
    // m_count never exceeds m_limit, so this subtraction cannot wrap. With a limit of 10 and 8
    // counted, 2 more bytes pass and 3 fail.
    if (*got > m_limit - m_count) {
        m_error = base::Error::UpdateDownloadTooLarge;
        return base::fail(*m_error);
    }
    m_count += *got;
    m_end = *got;
    return base::ok();
}

base::Result<std::size_t> CountedReader::read(std::span<std::uint8_t> buffer) {
    if (buffer.empty())
        return 0;
    if (m_start == m_end)
        TRY(fill());
    std::size_t n = std::min(buffer.size(), m_end - m_start);
    if (n != 0)
        std::memcpy(buffer.data(), m_buffer.data() + m_start, n);
    m_start += n;
    return n;
}

base::Result<void> CountedReader::drain() {
    m_start = m_end;
    do {
        TRY(fill());
    } while (m_end != 0);
    return base::ok();
}

}  // namespace prepare_update_http
