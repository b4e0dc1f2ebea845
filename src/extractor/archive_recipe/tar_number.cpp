/*
 * Turns tar number text and raw header fields into 64-bit values, keeping no state between calls.
 * tarNumber looks at the first byte to choose between binary and text, and hands trimmed text to
 * parseGrammarNumber. A value too large is therefore Overflow in binary, but InvalidTarNumber in
 * octal, where nullopt carries no reason.
 */
#include "extractor/archive_recipe/tar_number.h"

namespace archive_recipe {

using base::Error;

std::optional<std::uint64_t> parseGrammarNumber(std::string_view text, unsigned base) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '_' || text.back() == '_')
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c == '_')
            continue;
        // A character below '0' wraps to a huge unsigned value, so the one comparison with base
        // rejects it as well as letters.
        unsigned digit = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
        if (digit >= base)
            return std::nullopt;
        // Tested before multiplying, since the product could wrap unnoticed. In base 10,
        // 1844674407370955161 may still take a final 5, giving UINT64_MAX, but not a 6.
        if (value > (UINT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    // Only "-0" (in any spelling) is a valid negative number.
    if (negative && value != 0)
        return std::nullopt;
    return value;
}

base::Result<std::uint64_t> tarNumber(std::span<const std::uint8_t> field) {
    if (field.empty())
        return std::uint64_t{0};
    if ((field[0] & 0x80) != 0) {
        if ((field[0] & 0x40) != 0)
            return base::fail(Error::InvalidTarNumber);
        std::uint64_t value = field[0] & 0x3F;
        for (std::size_t i = 1; i < field.size(); ++i) {
            // From 2^56 on, the shift by 8 would push set bits out of the top.
            if (value >= (std::uint64_t{1} << 56))
                return base::fail(Error::Overflow);
            value = (value << 8) | field[i];
        }
        return value;
    }
    std::size_t begin = 0;
    std::size_t end = field.size();
    auto padding = [](std::uint8_t byte) { return byte == 0 || byte == ' '; };
    while (begin < end && padding(field[begin]))
        ++begin;
    while (end > begin && padding(field[end - 1]))
        --end;
    if (begin == end)
        return std::uint64_t{0};
    std::string_view text(reinterpret_cast<const char*>(field.data()) + begin, end - begin);
    auto value = parseGrammarNumber(text, 8);
    if (!value)
        return base::fail(Error::InvalidTarNumber);
    return *value;
}

}  // namespace archive_recipe
