// The structural check of a recipe. Paths are looked up in hash tables (lowered and exact), so
// each entry, each ancestor of an entry path and each span costs one lookup.
#include <memory_resource>
#include <new>
#include <unordered_map>

#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

namespace {

using base::Error;
using base::fail;

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Hash and equality of paths with ASCII letters A to Z lowered.
struct LoweredHash {
    std::size_t operator()(std::string_view path) const {
        std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
        for (char c : path) {
            hash ^= static_cast<unsigned char>(lowerAscii(c));
            hash *= 1099511628211ull;
        }
        return static_cast<std::size_t>(hash);
    }
};

struct LoweredEqual {
    bool operator()(std::string_view a, std::string_view b) const {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lowerAscii(a[i]) != lowerAscii(b[i]))
                return false;
        return true;
    }
};

bool isLowerHexDigest(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

base::Result<void> checkHeader(const ArchiveRecipe& recipe) {
    if (recipe.schema_version != 1)
        return fail(Error::InvalidRecipe);
    // An archive holds at least the two zero blocks of its trailer and is whole blocks.
    if (recipe.archive_size < 1024 || recipe.archive_size % 512 != 0)
        return fail(Error::InvalidRecipe);
    if (!isLowerHexDigest(recipe.archive_sha256))
        return fail(Error::InvalidRecipe);
    TRY(validatePathFor(recipe.root));
    if (recipe.root.find('/') != std::string_view::npos)
        return fail(Error::InvalidRecipe);  // the root is one component
    if (recipe.root_mode > 0777)
        return fail(Error::InvalidRecipe);
    if (recipe.entries.size() > kMaxEntries || recipe.spans.size() > kMaxSpans)
        return fail(Error::InvalidRecipe);
    return base::ok();
}

base::Result<void> checkKind(const Entry& entry) {
    switch (entry.kind) {
    case Kind::File:
        if (!entry.sha256 || !isLowerHexDigest(*entry.sha256) || entry.link_target)
            return fail(Error::InvalidRecipe);
        return base::ok();
    case Kind::Directory:
        if (entry.size != 0 || entry.sha256 || entry.link_target)
            return fail(Error::InvalidRecipe);
        return base::ok();
    case Kind::Symlink:
        if (entry.size != 0 || entry.sha256 || !entry.link_target)
            return fail(Error::InvalidRecipe);
        if (!validateLinkTargetFor(entry.path, *entry.link_target))
            return fail(Error::InvalidLinkTarget);
        return base::ok();
    case Kind::Hardlink:
        if (entry.size != 0 || entry.sha256 || !entry.link_target)
            return fail(Error::InvalidRecipe);
        if (!validatePathFor(*entry.link_target))
            return fail(Error::InvalidArchivePath);
        return base::ok();
    }
    return fail(Error::InvalidRecipe);  // a kind outside the enumeration
}

base::Result<void> validateWithTables(std::pmr::memory_resource* allocator, const ArchiveRecipe& recipe) {
    TRY(checkHeader(recipe));

    const std::size_t count = recipe.entries.size();
    std::pmr::unordered_map<std::string_view, Kind, LoweredHash, LoweredEqual> lowered(allocator);
    std::pmr::unordered_map<std::string_view, std::size_t> exact(allocator);
    lowered.reserve(count);
    exact.reserve(count);

    for (std::size_t i = 0; i < count; ++i) {
        const Entry& entry = recipe.entries[i];
        if (!validatePathFor(entry.path))
            return fail(Error::InvalidArchivePath);
        if (entry.mode > 0777 || entry.tar_offset > recipe.archive_size ||
            entry.size > recipe.archive_size - entry.tar_offset)
            return fail(Error::InvalidRecipe);
        if (!lowered.emplace(entry.path, entry.kind).second)
            return fail(Error::DuplicateArchivePath);
        // Unique ignoring case implies unique exactly.
        exact.emplace(entry.path, i);
        TRY(checkKind(entry));
    }

    for (const Entry& entry : recipe.entries) {
        for (std::size_t slash = entry.path.find('/'); slash != std::string_view::npos;
             slash = entry.path.find('/', slash + 1)) {
            auto ancestor = lowered.find(entry.path.substr(0, slash));
            if (ancestor != lowered.end() && ancestor->second != Kind::Directory)
                return fail(Error::NonDirectoryArchiveAncestor);
        }
        if (entry.kind == Kind::Hardlink) {
            auto target = exact.find(*entry.link_target);
            if (target == exact.end() || recipe.entries[target->second].kind != Kind::File)
                return fail(Error::InvalidLinkTarget);
        }
    }

    std::pmr::vector<std::uint8_t> covered(count, 0, allocator);
    std::uint64_t offset = 0;
    std::uint64_t literalTotal = 0;
    for (const Span& span : recipe.spans) {
        if (span.literal_hex.has_value() == span.path.has_value())
            return fail(Error::InvalidRecipe);
        if (span.path) {
            auto found = exact.find(*span.path);
            if (found == exact.end())
                return fail(Error::InvalidRecipe);
            const Entry& entry = recipe.entries[found->second];
            if (entry.kind != Kind::File || entry.size != span.size || entry.tar_offset != offset ||
                covered[found->second])
                return fail(Error::InvalidRecipe);
            covered[found->second] = 1;
        } else {
            if (span.size > kMaxLiteralBytes || span.literal_hex->size() != span.size * 2)
                return fail(Error::InvalidRecipe);
            for (char c : *span.literal_hex)
                if (!isHexDigit(c))
                    return fail(Error::InvalidRecipe);
            literalTotal += span.size;
            if (literalTotal > kMaxLiteralBytes)
                return fail(Error::RecipeTooLarge);
        }
        if (span.size > UINT64_MAX - offset)
            return fail(Error::InvalidRecipe);
        offset += span.size;
    }

    if (offset != recipe.archive_size)
        return fail(Error::InvalidRecipe);
    for (std::size_t i = 0; i < count; ++i)
        if (recipe.entries[i].kind == Kind::File && !covered[i])
            return fail(Error::InvalidRecipe);
    return checkSerializedSize(recipe);
}

}  // namespace

base::Result<void> validate(std::pmr::memory_resource* allocator, const ArchiveRecipe& recipe) {
    try {
        return validateWithTables(allocator, recipe);
    } catch (const std::bad_alloc&) {
        return fail(Error::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(Error::OutOfMemory);
    }
}

}  // namespace archive_recipe
