// The archive recipe: a description of one uncompressed tar archive exact enough to rebuild it
// byte for byte from the tree extracted from it. Entries list the members below the root folder;
// spans cut the archive into consecutive pieces, each either literal bytes (kept as hex text) or
// the whole content of one file entry.
//
// A recipe lives in an Owned: one arena holding every string and list of the recipe, released in
// one step. parse() and the tar indexer return one; everything else only borrows the recipe.
// Nothing of an Owned points into the text it was parsed from.
//
// Building a recipe (the tar indexer):
//
//     archive_recipe::Owned owned = TRY(archive_recipe::Owned::create(upstream));
//     TRY(owned.reserve(entryCount, spanCount));        // optional, avoids regrowth
//     owned.recipe().root = TRY(owned.copyString("App"));
//     owned.recipe().archive_size = ...;  owned.recipe().archive_sha256 = TRY(owned.copyString(hex));
//     Entry entry;  entry.path = TRY(owned.copyString(path));  ...;  TRY(owned.appendEntry(entry));
//     Span span;  span.literal_hex = TRY(owned.copyString(hex));  span.size = n;  TRY(owned.appendSpan(span));
//     TRY(archive_recipe::validate(upstream, owned.recipe()));
//
// Strings given to appendEntry/appendSpan must already live in the arena (copyString), or
// otherwise outlive the Owned. Allocation failures are OutOfMemory.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/byte_writer.h"

namespace archive_recipe {

// Limits of a valid recipe.
inline constexpr std::size_t kMaxEntries = 100000;
inline constexpr std::size_t kMaxSpans = 200001;
inline constexpr std::uint64_t kMaxLiteralBytes = 0x4000000;
inline constexpr std::uint64_t kMaxRecipeTextBytes = 0x8000000;

enum class Kind : std::uint8_t {
    File = 0,
    Directory = 1,
    Symlink = 2,
    Hardlink = 3,
};

// Members in key order of the JSON text.
struct Entry {
    std::string_view path;
    Kind kind = Kind::File;
    std::uint32_t mode = 0;
    std::uint64_t size = 0;
    std::optional<std::string_view> sha256;
    std::optional<std::string_view> link_target;
    std::uint64_t tar_offset = 0;  // where the member's content begins in the archive
};

// Exactly one of literal_hex and path is present in a valid span.
struct Span {
    std::optional<std::string_view> literal_hex;
    std::optional<std::string_view> path;
    std::uint64_t size = 0;
};

struct ArchiveRecipe {
    explicit ArchiveRecipe(std::pmr::memory_resource* resource = std::pmr::get_default_resource())
        : entries(resource), spans(resource) {}

    std::uint32_t schema_version = 1;
    std::string_view root;
    std::uint32_t root_mode = 0755;
    std::uint64_t archive_size = 0;
    std::string_view archive_sha256;
    std::pmr::vector<Entry> entries;
    std::pmr::vector<Span> spans;
};

class Owned {
public:
    // An empty recipe on a new arena that takes its blocks from upstream. Only the two small
    // bookkeeping objects come from the global heap (std::bad_alloc if even they fail).
    explicit Owned(std::pmr::memory_resource* upstream = std::pmr::get_default_resource());
    // The same without exceptions: OutOfMemory when even those fail.
    static base::Result<Owned> create(std::pmr::memory_resource* upstream);
    ~Owned();
    Owned(Owned&& other) noexcept;
    Owned& operator=(Owned&& other) noexcept;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;

    // Releases every block of the arena in one step; the recipe and its strings are gone and only
    // destruction or assignment may follow. Safe to call twice; the destructor calls it.
    void deinit();

    const ArchiveRecipe& recipe() const { return *m_recipe; }
    // Handing the recipe out for changes forgets that it was validated.
    ArchiveRecipe& recipe() {
        m_validated = false;
        return *m_recipe;
    }
    // True when the recipe passed validate() and has not been handed out for changes since: set
    // by parse() and the tar indexer, so that operations given the Owned skip a second check.
    bool validated() const { return m_validated; }
    void markValidated() { m_validated = true; }
    std::pmr::memory_resource* arena() const { return m_arena.get(); }

    // Construction API.
    base::Result<std::string_view> copyString(std::string_view text);
    base::Result<void> reserve(std::size_t entries, std::size_t spans);
    base::Result<void> appendEntry(const Entry& entry);
    base::Result<void> appendSpan(const Span& span);

private:
    std::unique_ptr<std::pmr::monotonic_buffer_resource> m_arena;
    std::unique_ptr<ArchiveRecipe> m_recipe;
    bool m_validated = false;
};

// Reads a recipe document strictly and validates it. The bytes are only read.
base::Result<Owned> parse(std::pmr::memory_resource* allocator, std::string_view text);

// The structural check every recipe passes before use. allocator holds temporary tables only.
base::Result<void> validate(std::pmr::memory_resource* allocator, const ArchiveRecipe& recipe);

// RecipeTooLarge when the recipe's JSON text would exceed kMaxRecipeTextBytes.
base::Result<void> checkSerializedSize(const ArchiveRecipe& recipe);

// The recipe's JSON text, no whitespace; the caller flushes the writer.
base::Result<void> stringifyRecipe(const ArchiveRecipe& recipe, platform::ByteWriter& writer);

}  // namespace archive_recipe
