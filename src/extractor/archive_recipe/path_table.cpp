/*
 * Looks entries up by path, ignoring ASCII case, with linear probing over a power-of-two slot
 * array. Slots refer to entries by index, so the entries must outlive the table and keep their
 * paths unchanged. Hashing and comparison lower words through the same helper, so paths differing
 * only in ASCII case share a probe sequence.
 */
#include "extractor/archive_recipe/path_table.h"

#include <cstring>

namespace archive_recipe {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Lowers the ASCII letters A to Z in eight bytes at once; other bytes (UTF-8 included) stay.
std::uint64_t lowerWord(std::uint64_t word) {
    // With the top bits cleared, the largest sum below is 0x7F + 0x3F = 0xBE, so no byte carries
    // into its neighbour.
    std::uint64_t low7 = word & ~kHighBits;
    std::uint64_t atLeastA = low7 + (0x80 - 'A') * kOnes;     // high bit set where >= 'A'
    std::uint64_t aboveZ = low7 + (0x80 - 'Z' - 1) * kOnes;   // high bit set where > 'Z'
    // ~word drops non-ASCII bytes: 0xC1 has the low bits of 'A' but must stay as it is.
    std::uint64_t upper = atLeastA & ~aboveZ & ~word & kHighBits;
    // 0x80 >> 2 is 0x20, the difference between 'A' (0x41) and 'a' (0x61).
    return word | (upper >> 2);
}

std::uint64_t loadWord(const char* p, std::size_t n) {
    // n is at most 8; the bytes not copied stay zero.
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    return word;
}

std::uint64_t mix(std::uint64_t h, std::uint64_t word) {
    h = (h ^ word) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

}  // namespace

std::uint64_t loweredPathHash(std::string_view path) {
    const char* p = path.data();
    std::size_t n = path.size();
    // The length goes into the seed because a zero-padded tail alone cannot tell "a" from "a"
    // followed by a zero byte.
    std::uint64_t h = 0xFF51AFD7ED558CCDull ^ n;
    for (; n >= 8; p += 8, n -= 8)
        h = mix(h, lowerWord(loadWord(p, 8)));
    if (n > 0)
        h = mix(h, lowerWord(loadWord(p, n)));
    h ^= h >> 32;
    return h * 0xC4CEB9FE1A85EC53ull;
}

bool loweredPathsEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    const char* p = a.data();
    const char* q = b.data();
    std::size_t n = a.size();
    for (; n >= 8; p += 8, q += 8, n -= 8)
        if (lowerWord(loadWord(p, 8)) != lowerWord(loadWord(q, 8)))
            return false;
    return n == 0 || lowerWord(loadWord(p, n)) == lowerWord(loadWord(q, n));
}

PathTable::PathTable(std::pmr::memory_resource* allocator, std::span<const Entry> entries)
    : m_entries(entries), m_slots(allocator) {
    // Nine entries need at least 18 slots and get 32. Keeping half the slots free guarantees that
    // each probe loop meets an empty one and ends.
    std::size_t capacity = 16;
    while (capacity < entries.size() * 2)
        capacity *= 2;
    m_slots.resize(capacity);
    m_mask = capacity - 1;
}

std::size_t PathTable::insert(std::size_t index) {
    std::string_view path = m_entries[index].path;
    std::uint64_t hash = loweredPathHash(path);
    auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
        Slot& slot = m_slots[i];
        if (slot.entryPlusOne == 0) {
            slot.entryPlusOne = static_cast<std::uint32_t>(index + 1);
            slot.tag = tag;
            return npos;
        }
        if (slot.tag == tag && loweredPathsEqual(m_entries[slot.entryPlusOne - 1].path, path))
            return slot.entryPlusOne - 1;
    }
}

void PathTable::insertAll() {
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        insert(i);
}

std::size_t PathTable::findLowered(std::string_view path) const {
    std::uint64_t hash = loweredPathHash(path);
    auto tag = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t i = hash & m_mask;; i = (i + 1) & m_mask) {
        const Slot& slot = m_slots[i];
        if (slot.entryPlusOne == 0)
            return npos;
        if (slot.tag == tag && loweredPathsEqual(m_entries[slot.entryPlusOne - 1].path, path))
            return slot.entryPlusOne - 1;
    }
}

std::size_t PathTable::findExact(std::string_view path) const {
    std::size_t found = findLowered(path);
    // Asking for "README" when the table holds "Readme" finds a candidate but returns npos.
    if (found != npos && m_entries[found].path != path)
        return npos;
    return found;
}

}  // namespace archive_recipe
