// The fields of one 512-byte tar header block and the data of extension headers (pax "x"/"g"
// records, GNU "L"/"K" names), as the indexer reads them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace archive_recipe {

inline constexpr std::size_t kTarBlockSize = 512;
using TarBlock = std::array<std::uint8_t, kTarBlockSize>;

// Largest extension header data (pax records or a GNU long name) the indexer buffers.
inline constexpr std::uint64_t kMaxTarExtensionSize = 0x10000;

bool isZeroBlock(std::span<const std::uint8_t> bytes);

// The header's checksum field against the unsigned byte sum with the field counted as spaces.
// Errors of the field's number are returned; a difference is InvalidTarChecksum.
base::Result<void> checkHeaderChecksum(const TarBlock& header);

base::Result<std::uint64_t> headerSize(const TarBlock& header);
base::Result<std::uint32_t> headerMode(const TarBlock& header);
inline char headerType(const TarBlock& header) { return static_cast<char>(header[156]); }

// The name field, joined to the prefix field ("prefix/name") when the magic is "ustar\0" and
// the prefix is not empty.
std::string headerPath(const TarBlock& header);
// The link name field up to its first NUL.
std::string_view headerLinkName(const TarBlock& header);

// Override slots filled by extension headers. A slot holding an empty text counts as set.
struct TarOverrides {
    std::optional<std::string> path;
    std::optional<std::string> linkPath;
    std::optional<std::uint64_t> size;

    bool any() const { return path || linkPath || size; }
    void clear() { *this = TarOverrides{}; }
};

// Reads the pax records of an "x" or "g" header's data into slots: "path", "linkpath" and "size"
// are taken, "GNU.sparse..." is UnsupportedTarType, other keys are ignored. A record that breaks
// the record grammar or a malformed size is InvalidPaxRecord.
base::Result<void> readPaxRecords(std::string_view data, TarOverrides& slots);

// A GNU long name or long link name: the data without its trailing NUL and newline bytes.
std::string gnuLongName(std::string_view data);

}  // namespace archive_recipe
