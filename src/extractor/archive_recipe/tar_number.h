// Numbers in tar headers and pax records.
//
// The number grammar: an unsigned integer in the given base, optionally after one "+"; "_" (single
// or repeated) may stand between digits, never first, last or right after the sign; "-" is taken
// only when every digit is zero. Anything else, no digit at all, or a value beyond 64 bits is
// malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace archive_recipe {

// The value of text under the number grammar in base 8 or 10; nullopt when malformed.
std::optional<std::uint64_t> parseGrammarNumber(std::string_view text, unsigned base);

// One numeric header field (8 or 12 bytes). A first byte with its top bit set makes the field
// base 256, big-endian in the remaining bits: negative is InvalidTarNumber, beyond 64 bits Overflow.
// Otherwise leading and trailing NUL and space bytes are ignored, nothing left is 0, and the rest
// is octal under the number grammar (InvalidTarNumber when malformed).
base::Result<std::uint64_t> tarNumber(std::span<const std::uint8_t> field);

}  // namespace archive_recipe
