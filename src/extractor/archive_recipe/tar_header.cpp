/*
 * Decodes single tar header blocks and the data that extension headers carry. The header functions
 * read fields at fixed offsets of a 512-byte block and leave the numbers to tarNumber;
 * checkHeaderChecksum is meant to pass before the other fields are believed. readPaxRecords and
 * gnuLongName work on extension data whose padding the caller has already cut off, and their
 * results end up in override slots that take precedence over the header's own fields.
 */
#include "extractor/archive_recipe/tar_header.h"

#include <algorithm>

#include "extractor/archive_recipe/tar_number.h"

namespace archive_recipe {

using base::Error;

namespace {

// A field that fills its whole width has no NUL and is taken at full length. The result points
// into header and lasts only as long as the block is unchanged.
std::string_view fieldText(const TarBlock& header, std::size_t offset, std::size_t length) {
    const char* start = reinterpret_cast<const char*>(header.data()) + offset;
    std::string_view field(start, length);
    std::size_t nul = field.find('\0');
    return nul == std::string_view::npos ? field : field.substr(0, nul);
}

std::span<const std::uint8_t> field(const TarBlock& header, std::size_t offset, std::size_t length) {
    return std::span<const std::uint8_t>(header.data() + offset, length);
}

}  // namespace

// An empty range counts as zero, which the indexer relies on when a read at the end of the stream
// returns nothing.
bool isZeroBlock(std::span<const std::uint8_t> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

base::Result<void> checkHeaderChecksum(const TarBlock& header) {
    // A plain sum of all bytes (which the compiler turns into vector adds), then the checksum
    // field's own eight bytes replaced by spaces.
    std::uint32_t sum = 0;
    for (std::uint8_t byte : header)
        sum += byte;
    // These eight bytes were added above, so taking them away cannot wrap the unsigned sum.
    for (std::size_t i = 148; i < 156; ++i)
        sum -= header[i];
    // Eight spaces of value 32 add 256, the form in which the checksum counts its own field.
    sum += 8 * 0x20;
    std::uint64_t stored = TRY(tarNumber(field(header, 148, 8)));
    if (stored != sum)
        return base::fail(Error::InvalidTarChecksum);
    return base::ok();
}

base::Result<std::uint64_t> headerSize(const TarBlock& header) { return tarNumber(field(header, 124, 12)); }

base::Result<std::uint32_t> headerMode(const TarBlock& header) {
    // File type and set-id bits are dropped: 0104755 becomes 0755.
    std::uint64_t mode = TRY(tarNumber(field(header, 100, 8)));
    return static_cast<std::uint32_t>(mode & 0777);
}

std::string headerPath(const TarBlock& header) {
    std::string_view name = fieldText(header, 0, 100);
    static constexpr std::uint8_t kUstarMagic[6] = {'u', 's', 't', 'a', 'r', 0};
    // The comparison includes the NUL. GNU tar's old format has a space there and uses the prefix
    // area for other data, so its prefix is not joined.
    if (std::equal(std::begin(kUstarMagic), std::end(kUstarMagic), header.begin() + 257)) {
        std::string_view prefix = fieldText(header, 345, 155);
        if (!prefix.empty()) {
            std::string joined;
            joined.reserve(prefix.size() + 1 + name.size());
            joined.append(prefix).append("/").append(name);
            return joined;
        }
    }
    return std::string(name);
}

std::string_view headerLinkName(const TarBlock& header) { return fieldText(header, 157, 100); }

// In the record "12 path=a/b\n" the decimal length counts the whole record: 2 digits, a space, 8
// bytes of body and the newline. Slots filled before a failing record stay filled.
base::Result<void> readPaxRecords(std::string_view data, TarOverrides& slots) {
    std::size_t p = 0;
    const std::size_t n = data.size();
    while (p < n) {
        std::size_t space = data.find(' ', p);
        if (space == std::string_view::npos)
            return base::fail(Error::InvalidPaxRecord);
        std::string_view lengthText = data.substr(p, space - p);
        auto length = parseGrammarNumber(lengthText, 10);
        if (!length)
            return base::fail(Error::InvalidPaxRecord);
        // The shortest record is "<len> k=\n": the length text and four more bytes.
        if (*length < lengthText.size() + 4 || *length > n - p)
            return base::fail(Error::InvalidPaxRecord);
        // The length was checked against the bytes left, so the record lies wholly inside data.
        std::string_view record = data.substr(p, static_cast<std::size_t>(*length));
        if (record.back() != '\n')
            return base::fail(Error::InvalidPaxRecord);
        // Drops the length text, the space and the newline: for a length of 12 with 2 digits, 8
        // bytes from position 3.
        std::string_view body = record.substr(lengthText.size() + 1, record.size() - lengthText.size() - 2);
        // The first equals sign ends the key, so a value may contain more of them.
        std::size_t equals = body.find('=');
        if (equals == std::string_view::npos)
            return base::fail(Error::InvalidPaxRecord);
        std::string_view key = body.substr(0, equals);
        std::string_view value = body.substr(equals + 1);
        if (key.substr(0, 10) == "GNU.sparse")
            return base::fail(Error::UnsupportedTarType);
        // A repeated key replaces the earlier value, so the last record wins.
        if (key == "path") {
            slots.path = std::string(value);
        } else if (key == "linkpath") {
            slots.linkPath = std::string(value);
        } else if (key == "size") {
            auto size = parseGrammarNumber(value, 10);
            if (!size)
                return base::fail(Error::InvalidPaxRecord);
            slots.size = *size;
        }
        // The length check demands more than zero bytes, so each round moves forward.
        p += record.size();
    }
    return base::ok();
}

// "a/b\0" gives "a/b"; data of nothing but NULs and newlines gives an empty text. A NUL in the
// middle stays.
std::string gnuLongName(std::string_view data) {
    std::size_t end = data.size();
    while (end > 0 && (data[end - 1] == '\0' || data[end - 1] == '\n'))
        --end;
    return std::string(data.substr(0, end));
}

}  // namespace archive_recipe
