// Hexadecimal text: lowercase encoding, decoding of either case, and checks. The bulk forms work
// through lookup tables and 16-byte blocks, since recipes carry tens of megabytes of hex text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace base {

std::string toHexLower(std::span<const std::uint8_t> bytes);
void appendHexLower(std::string& out, std::span<const std::uint8_t> bytes);
// Writes 2 * bytes.size() lowercase digits to out.
void encodeHexLower(std::span<const std::uint8_t> bytes, char* out);

// True for exactly 64 characters of "0123456789abcdef" (a SHA-256 digest text).
bool isDigestText(std::string_view text);
// True when every character is a hexadecimal digit of either case (an empty text is).
bool isHexText(std::string_view text);

// Decodes hexadecimal text of either case; nullopt for an odd length or a non-digit.
std::optional<std::string> fromHex(std::string_view text);
// Decodes text that is known to be hexadecimal digits of either case and of even length into
// text.size() / 2 bytes at out. What a non-digit decodes to is unspecified.
void decodeHexUnchecked(std::string_view text, std::uint8_t* out);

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
