// A table of a recipe's entries keyed by path, for the checks that look paths up once per entry,
// ancestor or span. Keys compare with ASCII letters A to Z lowered; once no two entries are equal
// that way (validation's duplicate rule), an exact lookup is the lowered lookup plus one exact
// comparison. Open addressing over one flat array: no allocation per entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <string_view>
#include <vector>

#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

class PathTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Room for entries.size() paths; nothing is added yet. std::bad_alloc when memory runs out.
    PathTable(std::pmr::memory_resource* allocator, std::span<const Entry> entries);

    // Adds entry `index` unless an entry with the same lowered path is there already; returns
    // npos when added, else the index of that earlier entry.
    std::size_t insert(std::size_t index);
    // Adds every entry; for recipes already validated, whose paths are unique ignoring case.
    void insertAll();

    std::size_t findLowered(std::string_view path) const;
    // Only for tables whose entries are unique ignoring case.
    std::size_t findExact(std::string_view path) const;

private:
    struct Slot {
        std::uint32_t entryPlusOne = 0;  // 0: empty
        std::uint32_t tag = 0;           // high half of the key's hash
    };

    std::span<const Entry> m_entries;
    std::pmr::vector<Slot> m_slots;
    std::size_t m_mask = 0;
};

// Hash and comparison of paths with ASCII letters A to Z lowered.
std::uint64_t loweredPathHash(std::string_view path);
bool loweredPathsEqual(std::string_view a, std::string_view b);

}  // namespace archive_recipe
