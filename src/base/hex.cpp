#include "base/hex.h"

#include <array>
#include <bit>
#include <cstring>

namespace base {

namespace {

// Two digits per byte value, so that encoding is one table load and one store per byte.
constexpr std::array<char, 512> makePairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t i = 0; i < 256; ++i) {
        pairs[2 * i] = kDigits[i >> 4];
        pairs[2 * i + 1] = kDigits[i & 0x0F];
    }
    return pairs;
}
constexpr std::array<char, 512> kPairs = makePairs();

// Digit values; 0x80 marks a character that is no digit.
constexpr std::array<std::uint8_t, 256> makeValues(bool upperToo) {
    std::array<std::uint8_t, 256> values{};
    for (std::size_t i = 0; i < 256; ++i)
        values[i] = 0x80;
    for (int c = '0'; c <= '9'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c)
        values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    if (upperToo) {
        for (int c = 'A'; c <= 'F'; ++c)
            values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    }
    return values;
}
constexpr std::array<std::uint8_t, 256> kValues = makeValues(true);
constexpr std::array<std::uint8_t, 256> kLowerValues = makeValues(false);

using Block = unsigned char __attribute__((vector_size(16)));
using Mask = signed char __attribute__((vector_size(16)));

// All ones in each lane that holds no hexadecimal digit of either case.
inline Mask nonDigitLanes(Block c) {
    Mask digit = (c - '0') < 10;             // unsigned lanes: '0' to '9'
    Mask letter = ((c | 0x20) - 'a') < 6;    // 'a' to 'f' or 'A' to 'F'
    return ~(digit | letter);
}

bool anyLaneSet(Mask mask) {
    std::uint64_t halves[2];
    std::memcpy(halves, &mask, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

}  // namespace

void encodeHexLower(std::span<const std::uint8_t> bytes, char* out) {
    for (std::uint8_t byte : bytes) {
        std::memcpy(out, &kPairs[2 * static_cast<std::size_t>(byte)], 2);
        out += 2;
    }
}

void appendHexLower(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t start = out.size();
    out.resize(start + bytes.size() * 2);
    encodeHexLower(bytes, out.data() + start);
}

std::string toHexLower(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendHexLower(out, bytes);
    return out;
}

bool isDigestText(std::string_view text) {
    if (text.size() != 64)
        return false;
    std::uint8_t bad = 0;
    for (char c : text)
        bad |= kLowerValues[static_cast<unsigned char>(c)];
    return (bad & 0x80) == 0;
}

bool isHexText(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    Mask bad = {};
    for (; n >= 16; p += 16, n -= 16) {
        Block c;
        std::memcpy(&c, p, 16);
        bad |= nonDigitLanes(c);
    }
    if (anyLaneSet(bad))
        return false;
    std::uint8_t tail = 0;
    for (; n > 0; ++p, --n)
        tail |= kValues[static_cast<unsigned char>(*p)];
    return (tail & 0x80) == 0;
}

// Eight digits to four bytes at once. A digit's value is its low four bits, plus 9 for a letter
// (bit 6 set) of either case; the pairs are then joined and packed. Little-endian byte order.
std::uint32_t decodeEightDigits(const unsigned char* p) {
    constexpr std::uint64_t kLowNibbles = 0x0F0F0F0F0F0F0F0Full;
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFull;
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    std::uint64_t values = (word & kLowNibbles) + ((word >> 6) & kOnes) * 9;
    std::uint64_t pairs = ((values & kEvenBytes) << 4) | ((values >> 8) & kEvenBytes);
    pairs = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
    pairs = (pairs | (pairs >> 16)) & 0xFFFFFFFFull;
    return static_cast<std::uint32_t>(pairs);
}

void decodeHexUnchecked(std::string_view text, std::uint8_t* out) {
    const std::size_t count = text.size() / 2;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 4 <= count; i += 4) {
            std::uint32_t bytes = decodeEightDigits(p + 2 * i);
            std::memcpy(out + i, &bytes, 4);
        }
    }
    for (; i < count; ++i)
        out[i] = static_cast<std::uint8_t>((kValues[p[2 * i]] << 4) | (kValues[p[2 * i + 1]] & 0x0F));
}

std::optional<std::string> fromHex(std::string_view text) {
    if (text.size() % 2 != 0 || !isHexText(text))
        return std::nullopt;
    std::string out(text.size() / 2, '\0');
    decodeHexUnchecked(text, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

}  // namespace base
