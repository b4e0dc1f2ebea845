/*
 * Keeps a recipe together with the arena behind it and converts between recipes and JSON text.
 * parse runs from the size limit through reading and validation to the validated mark, handing the
 * reader the recipe's own arena for strings. In the other direction, one writer function serves
 * both the real output and the counting check, while serializedSize reaches the length by
 * arithmetic. Running out of memory inside the owning class is reported as a result, not thrown.
 */
#include "extractor/archive_recipe/recipe.h"

#include <cstring>
#include <new>
#include <utility>

#include "base/json_record.h"
#include "base/json_writer.h"
#include "extractor/archive_recipe/recipe_json.h"
#include "extractor/archive_recipe/recipe_size.h"

namespace archive_recipe {

// The arena sits behind a pointer so that its address survives a move of the owner; the recipe was
// built with that address. The recipe's initializer reads m_arena, so m_arena has to be
// initialized first.
Owned::Owned(std::pmr::memory_resource* upstream)
    : m_arena(std::make_unique<std::pmr::monotonic_buffer_resource>(upstream)),
      m_recipe(std::make_unique<ArchiveRecipe>(m_arena.get())) {}

base::Result<Owned> Owned::create(std::pmr::memory_resource* upstream) {
    try {
        return Owned(upstream);
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
}

Owned::~Owned() { deinit(); }

// The source keeps null pointers and a cleared flag, so its destructor has nothing to release, and
// strings already in the arena stay where they are.
Owned::Owned(Owned&& other) noexcept
    : m_arena(std::move(other.m_arena)),
      m_recipe(std::move(other.m_recipe)),
      m_validated(std::exchange(other.m_validated, false)) {}

Owned& Owned::operator=(Owned&& other) noexcept {
    if (this != &other) {
        // The old recipe has to go before its arena. Assigning m_arena first would destroy the
        // arena while the old lists still refer to it.
        deinit();
        m_arena = std::move(other.m_arena);
        m_recipe = std::move(other.m_recipe);
        m_validated = std::exchange(other.m_validated, false);
    }
    return *this;
}

void Owned::deinit() {
    // The lists give their memory back to the arena first (a no-op for a monotonic arena), then
    // the arena returns every block to its upstream at once.
    m_recipe.reset();
    m_validated = false;
    // The pointer is null after a move or an earlier deinit, so a repeated call does nothing.
    if (m_arena)
        m_arena->release();
    m_arena.reset();
}

base::Result<std::string_view> Owned::copyString(std::string_view text) {
    // Empty text takes no arena memory and avoids a memcpy from a view whose data pointer may be
    // null.
    if (text.empty())
        return std::string_view{};
    try {
        // Characters need no alignment, hence 1. The copy lives until the arena is released; there
        // is no way to give back a single string.
        auto* bytes = static_cast<char*>(m_arena->allocate(text.size(), 1));
        std::memcpy(bytes, text.data(), text.size());
        return std::string_view(bytes, text.size());
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
}

// Worth calling before many appends: a monotonic arena does not reuse the blocks a growing list
// leaves behind. A count beyond what a vector can hold throws length_error, which is reported as
// OutOfMemory too.
base::Result<void> Owned::reserve(std::size_t entries, std::size_t spans) {
    try {
        m_recipe->entries.reserve(entries);
        m_recipe->spans.reserve(spans);
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    } catch (const std::length_error&) {
        return base::fail(base::Error::OutOfMemory);
    }
    return base::ok();
}

base::Result<void> Owned::appendEntry(const Entry& entry) {
    try {
        // If growing the list throws, push_back leaves the existing entries as they were.
        m_recipe->entries.push_back(entry);
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
    return base::ok();
}

base::Result<void> Owned::appendSpan(const Span& span) {
    try {
        m_recipe->spans.push_back(span);
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
    return base::ok();
}

base::Result<Owned> parse(std::pmr::memory_resource* allocator, std::string_view text) {
    // Refuse an oversized document before reading any of it.
    if (text.size() > kMaxRecipeTextBytes)
        return base::fail(base::Error::RecipeTooLarge);
    // On failure the arena goes with `owned`.
    auto owned = TRY(Owned::create(allocator));
    base::json::ReadOptions options;
    options.unknownKeys = base::json::UnknownKeys::Reject;
    options.maxBytes = kMaxRecipeTextBytes;
    options.tooLarge = base::Error::RecipeTooLarge;
    options.strings = owned.arena();
    ArchiveRecipe& recipe = owned.recipe();
    TRY(base::json::read(text, recipe, options));
    TRY(validate(owned.arena(), recipe));
    // Reached only when both reading and validation succeeded, since TRY returns early otherwise.
    owned.markValidated();
    return owned;
}

namespace {

// Shared by checkSerializedSize and stringifyRecipe, so the size checked is that of the text
// written.
base::Result<void> writeRecipe(base::json::Output& output, const ArchiveRecipe& recipe) {
    return base::json::writeDocument(output, base::json::Layout::Compact, recipe);
}

}  // namespace

namespace {

std::uint64_t digits(std::uint64_t value) {
    // Starting at 1 makes 0 count as one digit; 1234 is divided three times and gives 4.
    std::uint64_t count = 1;
    while (value >= 10) {
        value /= 10;
        ++count;
    }
    return count;
}

// "key": before a value.
constexpr std::uint64_t keyLength(std::string_view key) { return key.size() + 3; }

std::uint64_t optionalString(const std::optional<std::string_view>& value) {
    return value ? base::json::escapedLength(*value) : 4;  // null
}

}  // namespace

// Must stay in step with the members and compact layout the JSON writer produces: a member added
// to a recipe, entry or span needs its key, value and comma counted here. The final 4 in the first
// sum is the two pairs of list brackets.
std::uint64_t serializedSize(const ArchiveRecipe& recipe, LiteralHex literals) {
    using base::json::escapedLength;
    // Objects: braces plus a comma between members; lists: brackets plus a comma between elements.
    std::uint64_t size = 2 + 6 + keyLength("schema_version") + digits(recipe.schema_version) + keyLength("root") +
                         escapedLength(recipe.root) + keyLength("root_mode") + digits(recipe.root_mode) +
                         keyLength("archive_size") + digits(recipe.archive_size) + keyLength("archive_sha256") +
                         escapedLength(recipe.archive_sha256) + keyLength("entries") + keyLength("spans") + 4;
    // Two braces and six commas between seven members, plus the keys: 8 + 64 = 72 bytes before any
    // value.
    constexpr std::uint64_t kEntryFrame = 2 + 6 + keyLength("path") + keyLength("kind") + keyLength("mode") +
                                          keyLength("size") + keyLength("sha256") + keyLength("link_target") +
                                          keyLength("tar_offset");
    std::span<const std::string_view> kinds(base::json::EnumNames<Kind>::names);
    for (const Entry& entry : recipe.entries) {
        // A kind outside the named values is counted as a plain number instead of indexing past
        // the names.
        auto kind = static_cast<std::size_t>(entry.kind);
        size += kEntryFrame + escapedLength(entry.path) +
                (kind < kinds.size() ? escapedLength(kinds[kind]) : digits(kind)) + digits(entry.mode) +
                digits(entry.size) + optionalString(entry.sha256) + optionalString(entry.link_target) +
                digits(entry.tar_offset);
    }
    // Three members need two commas, so the frame is 4 + 28 = 32 bytes.
    constexpr std::uint64_t kSpanFrame = 2 + 2 + keyLength("literal_hex") + keyLength("path") + keyLength("size");
    for (const Span& span : recipe.spans) {
        size += kSpanFrame + optionalString(span.path) + digits(span.size);
        // With Checked the caller vouches that the literal needs no escaping, so its length plus
        // two quotes is enough and the text is not scanned: 1000 digits add 1002 bytes. A null
        // literal takes the other branch.
        if (span.literal_hex && literals == LiteralHex::Checked)
            size += 2 + span.literal_hex->size();
        else
            size += optionalString(span.literal_hex);
    }
    // The emptiness test keeps the unsigned 0 - 1 from wrapping to a huge size.
    if (!recipe.entries.empty())
        size += recipe.entries.size() - 1;
    if (!recipe.spans.empty())
        size += recipe.spans.size() - 1;
    return size;
}

base::Result<void> checkSerializedSize(const ArchiveRecipe& recipe) {
    base::json::CountingOutput counter;
    TRY(writeRecipe(counter, recipe));
    // The same limit parse applies, so text that passes here is not refused for its length when
    // read back.
    if (counter.count() > kMaxRecipeTextBytes)
        return base::fail(base::Error::RecipeTooLarge);
    return base::ok();
}

// Applies no size limit itself; a caller that needs one runs checkSerializedSize first.
base::Result<void> stringifyRecipe(const ArchiveRecipe& recipe, platform::ByteWriter& writer) {
    base::json::OutputTo<platform::ByteWriter> output(writer);
    return writeRecipe(output, recipe);
}

}  // namespace archive_recipe
