// A Zstandard decoder as a ByteReader over another ByteReader (libzstd's streaming API).
//
// The window is capped: a frame that needs a larger window than 2^windowLogMax bytes fails
// instead of allocating it. Concatenated frames decode as one stream. The source ending inside a
// frame is UnexpectedEndOfStream; corrupt data is ReadFailed; the decoder failing to allocate is
// OutOfMemory; a source error is passed on unchanged. The first failure sticks and stays available
// through lastError(), so a consumer that reports its own error for a failed read (the tar indexer
// reports ReadFailed) lets the caller recover the decoder's reason.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "platform/byte_reader.h"

namespace archive_recipe {

// 2^23 bytes = 8 MiB, the largest window the extractor accepts.
inline constexpr int kDefaultZstdWindowLogMax = 23;

// Whether a frame's content checksum, when it carries one, is checked (a mismatch is ReadFailed).
enum class ZstdChecksum : std::uint8_t { Verify, Ignore };

// The name of a libzstd error code: an allocation failure is OutOfMemory, anything else ReadFailed.
base::Error zstdError(std::size_t code);

class ZstdReader final : public platform::ByteReader {
public:
    static base::Result<std::unique_ptr<ZstdReader>> create(platform::ByteReader& source,
                                                            int windowLogMax = kDefaultZstdWindowLogMax,
                                                            ZstdChecksum checksum = ZstdChecksum::Verify);
    ~ZstdReader() override;

    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override;

    std::optional<base::Error> lastError() const { return m_error; }

private:
    ZstdReader(platform::ByteReader& source, void* context, std::size_t inputSize);
    base::Result<std::size_t> failWith(base::Error error);

    platform::ByteReader& m_source;
    void* m_context;  // ZSTD_DCtx
    std::vector<std::uint8_t> m_input;
    std::size_t m_inputPosition = 0;
    std::size_t m_inputSize = 0;
    bool m_sourceEnded = false;
    bool m_sawInput = false;
    // libzstd's last hint: 0 once a frame is complete, so the stream may end there.
    std::size_t m_frameRemaining = 0;
    std::optional<base::Error> m_error;
};

}  // namespace archive_recipe
