// The tar indexer: reads one tar archive front to back, exactly once, and returns its recipe, the
// description from which the archive can be rebuilt byte for byte. With an ExtractTarget the same
// pass writes the tree into a folder (extract_target.h).
//
// Accepted: ustar headers, pax per-member ("x") and global ("g") records (path, linkpath, size),
// GNU long names ("L") and long link names ("K"), regular files, folders, symbolic links and hard
// links, all below one root folder; then two zero blocks and only zero bytes up to the end.
// Without an expected size the stream is read to its end, which must fall on a 512-byte boundary.
// With one, the archive must be exactly that long, and with a target nothing may follow it.
//
// On failure nothing of the recipe survives; files already extracted stay, and root_dir stays
// open in the target when root_opened is set.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "extractor/archive_recipe/extract_target.h"
#include "extractor/archive_recipe/recipe.h"
#include "platform/byte_reader.h"

namespace archive_recipe {

struct IndexOptions {
    std::optional<std::uint64_t> expected_size;
};

enum class KeepLiteral : std::uint8_t { No, Yes };

// The reading state of one indexStream call: every byte the indexer consumes passes through
// readSome, which counts it, feeds it to the archive's SHA-256 and, for literal bytes (headers,
// extension data, padding, the trailer), keeps it until the next literal span is emitted.
class Indexer {
public:
    Indexer(platform::ByteReader& reader, std::optional<std::uint64_t> expectedSize);

    // Reads up to buffer.size() bytes; fewer only when the stream ended. A read past the expected
    // size is TruncatedTar (nothing is read); a failing stream is ReadFailed; literal bytes beyond
    // kMaxLiteralBytes in all are RecipeTooLarge.
    base::Result<std::size_t> readSome(std::span<std::uint8_t> buffer, KeepLiteral keep);
    // readSome that must fill the buffer; a short count is TruncatedTar.
    base::Result<void> readExactly(std::span<std::uint8_t> buffer, KeepLiteral keep);
    // readExactly without the copy where the reader lends its memory: the bytes come back as a
    // view valid until the next read, either the reader's own or `scratch` filled by reading.
    base::Result<std::span<const std::uint8_t>> readExactlyView(std::span<std::uint8_t> scratch, KeepLiteral keep);

    std::uint64_t consumed() const { return m_consumed; }
    std::uint64_t literalTotal() const { return m_literalTotal; }
    std::span<const std::uint8_t> literal() const { return m_literal; }
    void clearLiteral() { m_literal.clear(); }
    std::string finishArchiveHash() { return m_archiveHash.finishText(); }

private:
    // Counts, hashes and (with keep) keeps bytes just taken from the stream.
    base::Result<void> take(std::span<const std::uint8_t> bytes, KeepLiteral keep);

    platform::ByteReader& m_reader;
    std::optional<std::uint64_t> m_expectedSize;
    base::Sha256 m_archiveHash;
    std::uint64_t m_consumed = 0;
    std::uint64_t m_literalTotal = 0;
    std::vector<std::uint8_t> m_literal;
};

// Indexes (and with a target extracts) one tar archive. The recipe's arena takes its memory from
// allocator.
base::Result<Owned> indexStream(std::pmr::memory_resource* allocator, platform::ByteReader& reader,
                                IndexOptions options, ExtractTarget* target);

}  // namespace archive_recipe
