/*
 * Reads a tar stream once from front to back and builds its recipe, optionally extracting the tree
 * on the way. Indexer counts and hashes the bytes it reads and collects those to be kept as
 * literals; IndexRun interprets headers and turns members into entries. Headers, extension data,
 * padding and the trailer gather as literal bytes until a file's content begins, when they are
 * flushed as one span ahead of that file's path span. The finished recipe is validated before it
 * is returned.
 */
#include "extractor/archive_recipe/tar_indexer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/hex.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/tar_header.h"

namespace archive_recipe {

using base::Error;
using base::Result;
using platform::UniqueFd;

Indexer::Indexer(platform::ByteReader& reader, std::optional<std::uint64_t> expectedSize)
    : m_reader(reader), m_expectedSize(expectedSize) {}

// Both ways of reading end here, which keeps the count, the archive digest and the literal bytes
// in step with each other.
Result<void> Indexer::take(std::span<const std::uint8_t> bytes, KeepLiteral keep) {
    if (m_consumed > UINT64_MAX - bytes.size())
        return base::fail(Error::InvalidTarSize);
    m_consumed += bytes.size();
    m_archiveHash.update(bytes);
    if (keep == KeepLiteral::Yes) {
        // Testing before adding keeps m_literalTotal within the limit, so the subtraction does not
        // wrap.
        if (bytes.size() > kMaxLiteralBytes - m_literalTotal)
            return base::fail(Error::RecipeTooLarge);
        m_literalTotal += bytes.size();
        m_literal.insert(m_literal.end(), bytes.begin(), bytes.end());
    }
    return base::ok();
}

// Fills the buffer as far as the stream allows; a count below the buffer's size means that the
// stream has ended.
Result<std::size_t> Indexer::readSome(std::span<std::uint8_t> buffer, KeepLiteral keep) {
    // A request past the announced size fails before anything is read: with 10240 expected and
    // 9728 consumed, asking for 1024 is TruncatedTar. This also keeps m_consumed from passing the
    // expected size, on which the subtraction depends.
    if (m_expectedSize && *m_expectedSize - m_consumed < buffer.size())
        return base::fail(Error::TruncatedTar);
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        auto got = m_reader.read(buffer.subspan(filled));
        if (!got)
            return base::fail(Error::ReadFailed);
        if (*got == 0)
            break;
        filled += *got;
    }
    // A short read is counted and hashed as well; the caller decides whether it is an error.
    TRY(take(std::span<const std::uint8_t>(buffer.data(), filled), keep));
    return filled;
}

Result<void> Indexer::readExactly(std::span<std::uint8_t> buffer, KeepLiteral keep) {
    std::size_t n = TRY(readSome(buffer, keep));
    if (n != buffer.size())
        return base::fail(Error::TruncatedTar);
    return base::ok();
}

// Like readExactly, but returns the bytes where they lie when the reader can lend them, which
// saves a copy. The result is therefore not always in scratch, and callers must use the returned
// view.
Result<std::span<const std::uint8_t>> Indexer::readExactlyView(std::span<std::uint8_t> scratch, KeepLiteral keep) {
    if (m_expectedSize && *m_expectedSize - m_consumed < scratch.size())
        return base::fail(Error::TruncatedTar);
    std::optional<std::span<const std::uint8_t>> lent = m_reader.lend(scratch.size());
    if (!lent) {
        TRY(readExactly(scratch, keep));
        return std::span<const std::uint8_t>(scratch);
    }
    TRY(take(*lent, keep));
    // A loan shorter than asked for means that the stream ended early.
    if (lent->size() != scratch.size())
        return base::fail(Error::TruncatedTar);
    return *lent;
}

namespace {

constexpr std::size_t kChunkSize = 65536;

// 1000 bytes need 24 more to reach 1024. For an exact multiple the outer remainder turns 512 into
// 0.
std::uint64_t paddingAfter(std::uint64_t size) { return (kTarBlockSize - size % kTarBlockSize) % kTarBlockSize; }

std::string_view asText(std::span<const std::uint8_t> bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One indexStream call: the reading state, the override slots, the root and the recipe under
// construction.
class IndexRun {
public:
    // The reader is kept twice: m_indexer reads the archive through it, while m_reader serves only
    // the probe after the end. Construction allocates and may throw, so it belongs inside the try
    // block of indexStream.
    IndexRun(std::pmr::memory_resource* allocator, platform::ByteReader& reader, IndexOptions options,
             ExtractTarget* target)
        : m_allocator(allocator),
          m_reader(reader),
          m_expectedSize(options.expected_size),
          m_target(target),
          m_owned(allocator),
          m_indexer(reader, options.expected_size),
          m_chunk(kChunkSize) {}

    // Each round handles one header and the data that belongs to it, so the stream stands at the
    // next header when the round ends. The first zero block leaves the loop, and endOfArchive
    // demands the second.
    Result<Owned> run() {
        // The same bounds that validation puts on archive_size, tested before anything is read.
        if (m_expectedSize && (*m_expectedSize < 2 * kTarBlockSize || *m_expectedSize % kTarBlockSize != 0))
            return base::fail(Error::InvalidTarSize);
        for (;;) {
            // The announced length ended where another header block is due.
            if (m_expectedSize && m_indexer.consumed() >= *m_expectedSize)
                return base::fail(Error::TruncatedTar);
            // Header blocks are kept as they are, because the rebuilt archive must repeat them bit
            // for bit and not from decoded fields.
            TRY(m_indexer.readExactly(m_header, KeepLiteral::Yes));
            if (isZeroBlock(m_header))
                break;
            TRY(checkHeaderChecksum(m_header));
            std::uint64_t size = TRY(headerSize(m_header));
            char type = headerType(m_header);
            if (type == 'x' || type == 'g' || type == 'L' || type == 'K')
                TRY(extensionHeader(type, size));
            else
                TRY(member(type, size));
        }
        TRY(endOfArchive());
        // A member is not moved implicitly on return, and Owned cannot be copied.
        return std::move(m_owned);
    }

private:
    // Stores overrides for later members. The slots are not cleared between extension headers, so
    // an "L" and a "K" in a row both apply to the member that follows.
    Result<void> extensionHeader(char type, std::uint64_t size) {
        // Bounds the memory taken on the word of a header, and keeps the sum with the padding
        // below from overflowing.
        if (size > kMaxTarExtensionSize)
            return base::fail(Error::TarExtensionTooLarge);
        m_extension.resize(static_cast<std::size_t>(size + paddingAfter(size)));
        TRY(m_indexer.readExactly(m_extension, KeepLiteral::Yes));
        // The padding was read into the same buffer but is not part of the records.
        std::string_view data = asText(std::span<const std::uint8_t>(m_extension.data(), static_cast<std::size_t>(size)));
        switch (type) {
        case 'x':
            return readPaxRecords(data, m_local);
        case 'g':
            return readPaxRecords(data, m_global);
        case 'L':
            m_local.path = gnuLongName(data);
            return base::ok();
        default:
            m_local.linkPath = gnuLongName(data);
            return base::ok();
        }
    }

    // Turns one header and the overrides in force into an entry. The path loses its root
    // component, the kind's own rules are applied, and a file's content is consumed before the
    // entry is appended.
    Result<void> member(char type, std::uint64_t headerSizeValue) {
        // A value for this member alone wins over a global one, and that over the header's field.
        // Size and link name follow the same order.
        std::string path = m_local.path ? *m_local.path : m_global.path ? *m_global.path : headerPath(m_header);
        std::size_t strip = 0;
        // "././App/bin/" becomes "App/bin" after this loop and the next.
        while (path.size() - strip >= 2 && path.compare(strip, 2, "./") == 0)
            strip += 2;
        path.erase(0, strip);
        while (!path.empty() && path.back() == '/')
            path.pop_back();
        TRY(validatePathFor(path));

        std::size_t slash = path.find('/');
        std::string_view first = std::string_view(path).substr(0, slash);
        // The first member fixes the root's name, and later ones must start with the same
        // component. The test is exact, so "app" after "App" is a second root.
        if (!m_rootName) {
            m_rootName = std::string(first);
            m_owned.recipe().root = TRY(m_owned.copyString(first));
            if (m_target != nullptr)
                TRY(createRootFolder(*m_target, first));
        } else if (first != *m_rootName) {
            return base::fail(Error::MultipleArchiveRoots);
        }
        // A view into path, which is not changed from here on. It is empty for the root folder
        // itself.
        std::string_view relative = slash == std::string::npos ? std::string_view{} : std::string_view(path).substr(slash + 1);

        std::uint64_t size = m_local.size ? *m_local.size : m_global.size ? *m_global.size : headerSizeValue;
        std::uint32_t mode = TRY(headerMode(m_header));
        std::string linkName =
            m_local.linkPath ? *m_local.linkPath : m_global.linkPath ? *m_global.linkPath : std::string(headerLinkName(m_header));

        Kind kind;
        // '\0' is the old mark of a regular file, and '7', a contiguous file, is treated as one
        // too.
        switch (type) {
        case '0':
        case '\0':
        case '7':
            kind = Kind::File;
            break;
        case '1':
            kind = Kind::Hardlink;
            break;
        case '2':
            kind = Kind::Symlink;
            break;
        case '5':
            kind = Kind::Directory;
            break;
        default:
            return base::fail(Error::UnsupportedTarType);
        }
        // No content is read for the other kinds, so any data after such a header would be taken
        // for the next header.
        if (kind != Kind::File && size != 0)
            return base::fail(Error::InvalidTarSize);

        if (relative.empty()) {
            // The root folder itself: it only sets the root's mode, wherever and however often it comes.
            if (kind != Kind::Directory)
                return base::fail(Error::InvalidArchiveRoot);
            m_owned.recipe().root_mode = mode;
            // Per-member overrides end with the member they applied to, even though the root
            // yields no entry.
            m_local.clear();
            return base::ok();
        }
        if (m_owned.recipe().entries.size() >= kMaxEntries)
            return base::fail(Error::TooManyArchiveEntries);

        Entry entry;
        entry.path = TRY(m_owned.copyString(relative));
        entry.kind = kind;
        entry.mode = mode;
        // The header has been consumed, so this is where content begins. A first file at 512 with
        // 1000 bytes and 24 of padding puts the next header at 1536 and content after it at 2048.
        entry.tar_offset = m_indexer.consumed();
        switch (kind) {
        case Kind::File:
            entry.size = size;
            // Passes the arena's copy of the path, because the span keeps that view; relative
            // points into a local string.
            entry.sha256 = TRY(fileContent(entry.path, size, mode));
            break;
        // Folders get no mode here. finishTree is given the whole recipe, modes included, once it
        // has been validated.
        case Kind::Directory:
            if (m_target != nullptr)
                TRY(createFolder(*m_target, relative));
            break;
        case Kind::Symlink:
            TRY(validateLinkTargetFor(relative, linkName));
            // The link is only recorded at this point; nothing is created in the target for it.
            entry.link_target = TRY(m_owned.copyString(linkName));
            break;
        case Kind::Hardlink: {
            // Hard link names are taken as written: they must start with the root and "/".
            std::string_view name = linkName;
            // The length is tested first so that the index of the slash is in range. With root
            // "App", "App/bin/x" leaves "bin/x", while "Apple/x" fails because 'l' stands where
            // the slash must be.
            if (name.size() <= m_rootName->size() || name.compare(0, m_rootName->size(), *m_rootName) != 0 ||
                name[m_rootName->size()] != '/')
                return base::fail(Error::InvalidLinkTarget);
            std::string_view rest = name.substr(m_rootName->size() + 1);
            TRY(validatePathFor(rest));
            entry.link_target = TRY(m_owned.copyString(rest));
            break;
        }
        }
        // For a file the span is already in the list by now; the entry had to wait for the digest.
        TRY(m_owned.appendEntry(entry));
        m_local.clear();
        return base::ok();
    }

    // Reads a file's content (and extracts it with a target), then its padding. Returns the
    // content's digest text in the arena.
    Result<std::string_view> fileContent(std::string_view relative, std::uint64_t size, std::uint32_t mode) {
        // Leaves room for up to 511 bytes of padding without overflow.
        if (size > UINT64_MAX - (kTarBlockSize - 1))
            return base::fail(Error::InvalidTarSize);
        UniqueFd file;
        if (m_target != nullptr)
            file = TRY(createFile(*m_target, relative));
        // Must come before the path span: the bytes kept so far, this file's header among them,
        // precede the content in the archive.
        TRY(emitLiteralSpan());
        Span span;
        span.path = relative;
        span.size = size;
        TRY(m_owned.appendSpan(span));

        base::Sha256& content = m_fileHash;
        std::uint64_t remaining = size;
        while (remaining > 0) {
            std::span<std::uint8_t> scratch(m_chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunkSize)));
            // Content is counted and hashed but not kept, since the recipe refers to the file for
            // it.
            std::span<const std::uint8_t> chunk = TRY(m_indexer.readExactlyView(scratch, KeepLiteral::No));
            content.update(chunk);
            // file is open only when there is a target; size - remaining is the position of this
            // chunk in the file.
            if (file)
                TRY(writeChunk(*m_target, file.get(), chunk, size - remaining));
            remaining -= chunk.size();
        }
        if (file)
            TRY(completeFile(*m_target, file.get(), mode));
        std::uint64_t padding = paddingAfter(size);
        // At most 511 bytes, so the chunk buffer is large enough. They are kept and open the next
        // literal span.
        TRY(m_indexer.readExactly(std::span<std::uint8_t>(m_chunk.data(), static_cast<std::size_t>(padding)), KeepLiteral::Yes));
        file.reset();
        // An empty file skips the loop and gets the digest of no bytes.
        base::Sha256::Digest digest = content.finish();
        char text[64];
        base::encodeHexLower(digest, text);
        return m_owned.copyString(std::string_view(text, sizeof text));
    }

    // The literal bytes kept since the last span become one literal span of hexadecimal text.
    Result<void> emitLiteralSpan() {
        std::span<const std::uint8_t> bytes = m_indexer.literal();
        if (bytes.empty())
            return base::ok();
        char* text;
        try {
            // The digits are encoded straight into the arena, which avoids a temporary text twice
            // the size of the bytes.
            text = static_cast<char*>(m_owned.arena()->allocate(bytes.size() * 2, 1));
        } catch (const std::bad_alloc&) {
            return base::fail(Error::OutOfMemory);
        }
        base::encodeHexLower(bytes, text);
        Span span;
        span.literal_hex = std::string_view(text, bytes.size() * 2);
        span.size = bytes.size();
        TRY(m_owned.appendSpan(span));
        // Comes last, because bytes is a view of the buffer being cleared.
        m_indexer.clearLiteral();
        return base::ok();
    }

    // Consumes the second zero block and any further zero padding, checks the end of the stream,
    // and then completes and validates the recipe.
    Result<void> endOfArchive() {
        TRY(m_indexer.readExactly(m_header, KeepLiteral::Yes));
        if (!isZeroBlock(m_header))
            return base::fail(Error::InvalidTarTrailer);

        bool reachedExpectedSize = false;
        for (;;) {
            // With an announced size the loop ends on reaching it; without one, a read shorter
            // than asked marks the end. Both keep the zeros as literal bytes, since tar programs
            // pad archives by different amounts.
            std::size_t want = kChunkSize;
            if (m_expectedSize) {
                if (m_indexer.consumed() >= *m_expectedSize) {
                    reachedExpectedSize = true;
                    break;
                }
                want = static_cast<std::size_t>(std::min<std::uint64_t>(*m_expectedSize - m_indexer.consumed(), kChunkSize));
            }
            std::size_t got = TRY(m_indexer.readSome(std::span<std::uint8_t>(m_chunk.data(), want), KeepLiteral::Yes));
            if (!isZeroBlock(std::span<const std::uint8_t>(m_chunk.data(), got)))
                return base::fail(Error::InvalidTarTrailer);
            if (got < want) {
                if (m_expectedSize)
                    return base::fail(Error::TruncatedTar);
                break;
            }
        }
        // Without an announced size nothing has yet made sure that the stream ended on a block
        // boundary.
        if (m_indexer.consumed() % kTarBlockSize != 0)
            return base::fail(Error::InvalidTarSize);

        // With a target the stream must end exactly at the expected size; the probe byte is read
        // around the indexer so it is neither counted nor hashed.
        if (m_target != nullptr && reachedExpectedSize) {
            // Reading through m_indexer would fail here, as the announced size is used up.
            std::uint8_t probe = 0;
            auto got = m_reader.read(std::span<std::uint8_t>(&probe, 1));
            if (!got)
                return base::fail(Error::ReadFailed);
            if (*got != 0)
                return base::fail(Error::InvalidTarTrailer);
        }

        // No member at all, or an extension header that nothing followed.
        if (!m_rootName || m_local.any())
            return base::fail(Error::TruncatedTar);
        // The trailer follows the last file's content and forms the final literal span, together
        // with headers of members that have no content.
        TRY(emitLiteralSpan());

        ArchiveRecipe& recipe = m_owned.recipe();
        recipe.schema_version = 1;
        recipe.archive_size = m_indexer.consumed();
        // Follows the last read, when the digest covers the whole archive.
        recipe.archive_sha256 = TRY(m_owned.copyString(m_indexer.finishArchiveHash()));
        // The caller's allocator serves validation's temporary tables, which the arena would keep.
        TRY(validate(m_allocator, recipe));
        // Must follow the last call of the non-const recipe(), which clears the mark. finishTree
        // is therefore given the reference taken above.
        m_owned.markValidated();
        if (m_target != nullptr)
            TRY(finishTree(*m_target, recipe));
        return base::ok();
    }

    // The caller's allocator: upstream of the arena and source of validation's temporary tables.
    std::pmr::memory_resource* m_allocator;
    platform::ByteReader& m_reader;
    std::optional<std::uint64_t> m_expectedSize;
    // Null when only indexing; each step that touches the tree tests for it.
    ExtractTarget* m_target;
    // The result under construction. If the run fails it is destroyed with this object, which
    // releases the arena.
    Owned m_owned;
    Indexer m_indexer;
    TarBlock m_header{};
    // Scratch space of kChunkSize bytes shared by content, padding and trailer reads; its data is
    // used up before the next read.
    std::vector<std::uint8_t> m_chunk;
    std::vector<std::uint8_t> m_extension;
    // One digest object for every file's content; finishing it starts the next.
    base::Sha256 m_fileHash;
    // Overrides for the next member only. If any are still set at the end, the archive stopped
    // after an extension header.
    TarOverrides m_local;
    // Overrides from "g" headers, which stay in force until a later one replaces them.
    TarOverrides m_global;
    // Unset until the first member, which is how endOfArchive recognises an archive without any.
    std::optional<std::string> m_rootName;
};

}  // namespace

Result<Owned> indexStream(std::pmr::memory_resource* allocator, platform::ByteReader& reader, IndexOptions options,
                          ExtractTarget* target) {
    // Transient buffers and the recipe's lists grow through allocators that throw; nothing past
    // this edge does.
    try {
        IndexRun run(allocator, reader, options, target);
        return run.run();
    } catch (const std::bad_alloc&) {
        return base::fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return base::fail(Error::OutOfMemory);
    }
}

}  // namespace archive_recipe
