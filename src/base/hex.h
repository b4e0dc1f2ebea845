// Lowercase hexadecimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string toHexLower(std::span<const std::uint8_t> bytes);
void appendHexLower(std::string& out, std::span<const std::uint8_t> bytes);

// True for exactly 64 characters of "0123456789abcdef" (a SHA-256 digest text).
bool isDigestText(std::string_view text);

// Decodes hexadecimal text of either case; nullopt for an odd length or a non-digit.
std::optional<std::string> fromHex(std::string_view text);

// The value of one hexadecimal digit of either case, or -1.
inline int hexDigitValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace base
