#include "extractor/archive_recipe/reconstruct.h"

#include <algorithm>
#include <new>
#include <unordered_map>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/archive_path.h"

namespace archive_recipe {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kChunkSize = 65536;

Result<void> literalSpan(std::string_view hex, std::span<std::uint8_t> buffer, base::Sha256& archive,
                         platform::ByteWriter& writer) {
    while (!hex.empty()) {
        std::size_t bytes = std::min(hex.size() / 2, buffer.size());
        for (std::size_t i = 0; i < bytes; ++i) {
            int high = base::hexDigitValue(hex[2 * i]);
            int low = base::hexDigitValue(hex[2 * i + 1]);
            buffer[i] = static_cast<std::uint8_t>((high << 4) | low);
        }
        std::span<const std::uint8_t> piece(buffer.data(), bytes);
        archive.update(piece);
        TRY(writer.write(piece));
        hex.remove_prefix(bytes * 2);
    }
    return base::ok();
}

Result<void> pathSpan(platform::IoContext& io, int rootDir, const Entry& entry, std::uint64_t size,
                      std::span<std::uint8_t> buffer, base::Sha256& archive, platform::ByteWriter& writer) {
    platform::UniqueFd file = TRY(openRegularFile(io, rootDir, entry.path));
    platform::FileStat status = TRY(io.fstat(file.get()));
    // A wrong size fails before any byte of the file is written.
    if (status.size != size)
        return base::fail(Error::FileSizeMismatch);
    base::Sha256 content;
    std::uint64_t taken = 0;
    while (taken < size) {
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - taken, buffer.size()));
        std::size_t filled = 0;
        while (filled < chunk) {
            std::size_t n = TRY(io.pread(file.get(), buffer.subspan(filled, chunk - filled), taken + filled));
            if (n == 0)
                return base::fail(Error::FileSizeMismatch);
            filled += n;
        }
        std::span<const std::uint8_t> piece(buffer.data(), chunk);
        archive.update(piece);
        content.update(piece);
        TRY(writer.write(piece));
        taken += chunk;
    }
    if (content.finishText() != *entry.sha256)
        return base::fail(Error::FileHashMismatch);
    return base::ok();
}

}  // namespace

Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::IoContext& io, const ArchiveRecipe& recipe,
                         int rootDir, platform::ByteWriter& writer) {
    TRY(validate(allocator, recipe));
    try {
        std::pmr::unordered_map<std::string_view, const Entry*> entries(allocator);
        entries.reserve(recipe.entries.size());
        for (const Entry& entry : recipe.entries)
            entries.emplace(entry.path, &entry);

        std::vector<std::uint8_t> buffer(kChunkSize);
        base::Sha256 archive;
        for (const Span& span : recipe.spans) {
            if (span.literal_hex) {
                TRY(literalSpan(*span.literal_hex, buffer, archive, writer));
                continue;
            }
            // Validation guarantees the entry exists and is a file.
            const Entry& entry = *entries.at(*span.path);
            TRY(pathSpan(io, rootDir, entry, span.size, buffer, archive, writer));
        }
        if (archive.finishText() != recipe.archive_sha256)
            return base::fail(Error::ArchiveHashMismatch);
        return base::ok();
    } catch (const std::bad_alloc&) {
        return base::fail(Error::OutOfMemory);
    }
}

}  // namespace archive_recipe
