#include "extractor/archive_recipe/zstd_reader.h"

// The checksum switch is one of libzstd's advanced parameters.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <new>

namespace archive_recipe {

using base::Error;

namespace {

ZSTD_DCtx* dctx(void* context) { return static_cast<ZSTD_DCtx*>(context); }

}  // namespace

Error zstdError(std::size_t code) {
    switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_memory_allocation:
        return Error::OutOfMemory;
    default:
        return Error::ReadFailed;
    }
}

base::Result<std::unique_ptr<ZstdReader>> ZstdReader::create(platform::ByteReader& source, int windowLogMax,
                                                            ZstdChecksum checksum) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == nullptr)
        return base::fail(Error::OutOfMemory);
    std::size_t rc = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, windowLogMax);
    if (!ZSTD_isError(rc) && checksum == ZstdChecksum::Ignore)
        rc = ZSTD_DCtx_setParameter(context, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
    if (ZSTD_isError(rc)) {
        ZSTD_freeDCtx(context);
        return base::fail(Error::Unexpected);
    }
    auto* reader = new (std::nothrow) ZstdReader(source, context, ZSTD_DStreamInSize());
    if (reader == nullptr) {
        ZSTD_freeDCtx(context);
        return base::fail(Error::OutOfMemory);
    }
    return std::unique_ptr<ZstdReader>(reader);
}

ZstdReader::ZstdReader(platform::ByteReader& source, void* context, std::size_t inputSize)
    : m_source(source), m_context(context), m_input(inputSize) {}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx(m_context)); }

base::Result<std::size_t> ZstdReader::failWith(Error error) {
    m_error = error;
    return base::fail(error);
}

base::Result<std::size_t> ZstdReader::read(std::span<std::uint8_t> buffer) {
    if (m_error)
        return base::fail(*m_error);
    if (buffer.empty())
        return 0;
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    for (;;) {
        if (m_inputPosition == m_inputSize && !m_sourceEnded) {
            auto got = m_source.read(m_input);
            if (!got)
                return failWith(got.error());
            if (*got == 0) {
                m_sourceEnded = true;
            } else {
                m_sawInput = true;
                m_inputPosition = 0;
                m_inputSize = *got;
            }
        }
        ZSTD_inBuffer input{m_input.data(), m_inputSize, m_inputPosition};
        std::size_t before = m_inputPosition;
        std::size_t hint = ZSTD_decompressStream(dctx(m_context), &output, &input);
        m_inputPosition = input.pos;
        if (ZSTD_isError(hint))
            return failWith(zstdError(hint));
        // A call without input or output after a finished frame would report the next frame's
        // header size; only calls that made progress tell whether a frame is open.
        if (input.pos != before || output.pos != 0)
            m_frameRemaining = hint;
        if (output.pos > 0)
            return output.pos;
        if (m_inputPosition == m_inputSize && m_sourceEnded) {
            // The decoder has flushed everything (it left output space unused). An empty source or
            // one that stops inside a frame is not a complete Zstandard stream.
            if (!m_sawInput || m_frameRemaining != 0)
                return failWith(Error::UnexpectedEndOfStream);
            return 0;
        }
    }
}

}  // namespace archive_recipe
