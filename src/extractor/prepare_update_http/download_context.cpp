/*
 * Copies a body to the file block by block and hands the first read or write error to the caller.
 */
#include "extractor/prepare_update_http/download_context.h"

#include <array>
#include <cstdint>
#include <memory>

namespace prepare_update_http::download {

base::Result<void> Context::consume(platform::ByteReader& body) {
    constexpr std::size_t kBufferBytes = 65'536;
    auto buffer = std::make_unique<std::array<std::uint8_t, kBufferBytes>>();
    for (;;) {
        std::size_t filled = TRY(platform::readFull(body, *buffer));
        if (filled != 0)
            TRY(io.writeAll(file, std::span<const std::uint8_t>(buffer->data(), filled)));
        // A body of exactly 65,536 bytes needs a second pass, which reads 0 bytes and ends here.
        if (filled < kBufferBytes)
            return base::ok();
    }
}

}  // namespace prepare_update_http::download
