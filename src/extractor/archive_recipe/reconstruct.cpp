/*
 * Walks the spans of a validated recipe in order and sends the archive's bytes to a writer,
 * decoding literal text or copying file content. Both public overloads end in rebuild, which owns
 * the one buffer and two running digests that the span helpers share: one digest covers the whole
 * archive, the other one file at a time. Since bytes are written before the digests can be
 * compared, a mismatch is reported only after the output has been produced.
 */
#include "extractor/archive_recipe/reconstruct.h"

#include <algorithm>
#include <new>
#include <vector>

#include "base/hex.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/path_table.h"

namespace archive_recipe {

using base::Error;
using base::Result;

namespace {

// Bytes held at a time, both for decoded literals and for file content.
constexpr std::size_t kChunkSize = 65536;

// An even length is a real precondition: a single leftover digit would give a piece of 0 bytes and
// the loop would never end.
Result<void> literalSpan(std::string_view hex, std::span<std::uint8_t> buffer, base::Sha256& archive,
                         platform::ByteWriter& writer) {
    // Validation has made sure that the text is hexadecimal digits of even length.
    while (!hex.empty()) {
        // Two digits make one byte, so a text of 200000 digits is written as pieces of 65536 and
        // 34464 bytes.
        std::size_t bytes = std::min(hex.size() / 2, buffer.size());
        base::decodeHexUnchecked(hex.substr(0, bytes * 2), buffer.data());
        std::span<const std::uint8_t> piece(buffer.data(), bytes);
        archive.update(piece);
        TRY(writer.write(piece));
        hex.remove_prefix(bytes * 2);
    }
    return base::ok();
}

Result<void> pathSpan(platform::IoContext& io, int rootDir, const Entry& entry, std::uint64_t size,
                      std::span<std::uint8_t> buffer, base::Sha256& archive, base::Sha256& content,
                      platform::ByteWriter& writer) {
    platform::FileStat status;
    platform::UniqueFd file = TRY(openRegularFile(io, rootDir, entry.path, status));
    // A wrong size fails before any byte of the file is written.
    if (status.size != size)
        return base::fail(Error::FileSizeMismatch);
    std::uint64_t taken = 0;
    while (taken < size) {
        // A file of 150000 bytes goes out as 65536, 65536 and 18928.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(size - taken, buffer.size()));
        std::size_t filled = 0;
        while (filled < chunk) {
            // A read may return less than asked, so the inner loop continues at taken + filled
            // until the chunk is full.
            std::size_t n = TRY(io.pread(file.get(), buffer.subspan(filled, chunk - filled), taken + filled));
            // The file ended before the size it reported when opened, so it has shrunk since.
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
    // Finishing the digest also starts the next file's.
    base::Sha256::Digest digest = content.finish();
    char text[64];
    base::encodeHexLower(digest, text);
    // The digest is known only once the content has been written. Validation guarantees that
    // sha256 is present for a file entry and is in lowercase, as the encoded text is.
    if (std::string_view(text, sizeof text) != *entry.sha256)
        return base::fail(Error::FileHashMismatch);
    return base::ok();
}

// Rebuilds a recipe that has passed validation.
Result<void> rebuild(std::pmr::memory_resource* allocator, platform::IoContext& io, const ArchiveRecipe& recipe,
                     int rootDir, platform::ByteWriter& writer) {
    try {
        PathTable entries(allocator, std::span<const Entry>(recipe.entries.data(), recipe.entries.size()));
        // No duplicate check is needed, since validation has already found the paths unique.
        entries.insertAll();

        // This buffer comes from the global heap, not from allocator; the handler below covers a
        // failure of either.
        std::vector<std::uint8_t> buffer(kChunkSize);
        base::Sha256 archive;
        base::Sha256 content;
        for (const Span& span : recipe.spans) {
            if (span.literal_hex) {
                TRY(literalSpan(*span.literal_hex, buffer, archive, writer));
                continue;
            }
            // Validation guarantees the entry exists and is a file.
            const Entry& entry = recipe.entries[entries.findExact(*span.path)];
            TRY(pathSpan(io, rootDir, entry, span.size, buffer, archive, content, writer));
        }
        // Catches what the per-file digests cannot see, such as a wrong literal span.
        if (archive.finishText() != recipe.archive_sha256)
            return base::fail(Error::ArchiveHashMismatch);
        return base::ok();
    } catch (const std::bad_alloc&) {
        return base::fail(Error::OutOfMemory);
    }
}

}  // namespace

Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::IoContext& io, const ArchiveRecipe& recipe,
                         int rootDir, platform::ByteWriter& writer) {
    TRY(validate(allocator, recipe));
    return rebuild(allocator, io, recipe, rootDir, writer);
}

Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::IoContext& io, const Owned& owned,
                         int rootDir, platform::ByteWriter& writer) {
    // On a const Owned, recipe() is the overload that leaves the validated mark alone, so repeated
    // calls keep skipping the check.
    if (!owned.validated())
        TRY(validate(allocator, owned.recipe()));
    return rebuild(allocator, io, owned.recipe(), rootDir, writer);
}

}  // namespace archive_recipe
