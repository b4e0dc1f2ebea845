// The structural check of a recipe. Paths are looked up in one hash table (path_table.h), so
// each entry, each ancestor of an entry path and each span costs one lookup.
#include <memory_resource>
#include <new>

#include "base/hex.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/path_table.h"
#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/recipe_size.h"

namespace archive_recipe {

namespace {

using base::Error;
using base::fail;

bool isLowerHexDigest(std::string_view text) { return base::isDigestText(text); }

// Runs before any table is built, so the entry and span counts are already bounded when memory is
// taken in proportion to them.
base::Result<void> checkHeader(const ArchiveRecipe& recipe) {
    if (recipe.schema_version != 1)
        return fail(Error::InvalidRecipe);
    // An archive holds at least the two zero blocks of its trailer and is whole blocks.
    if (recipe.archive_size < 1024 || recipe.archive_size % 512 != 0)
        return fail(Error::InvalidRecipe);
    if (!isLowerHexDigest(recipe.archive_sha256))
        return fail(Error::InvalidRecipe);
    // The root's path error is returned as validatePathFor gives it, while a bad entry path is
    // reported as InvalidArchivePath.
    TRY(validatePathFor(recipe.root));
    if (recipe.root.find('/') != std::string_view::npos)
        return fail(Error::InvalidRecipe);  // the root is one component
    // Only the nine permission bits may be set; headerMode masks modes the same way when indexing.
    if (recipe.root_mode > 0777)
        return fail(Error::InvalidRecipe);
    if (recipe.entries.size() > kMaxEntries || recipe.spans.size() > kMaxSpans)
        return fail(Error::InvalidRecipe);
    return base::ok();
}

// Holds each kind to its own set of fields: a file has a digest and no link target, a directory
// has neither, and both link kinds have a target and no digest. Whatever is not a file must have
// size 0.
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
        // Only the form of the target is tested here. Whether it names a file entry has to wait
        // until every path is in the table, in the second pass over the entries.
        if (!validatePathFor(*entry.link_target))
            return fail(Error::InvalidArchivePath);
        return base::ok();
    }
    return fail(Error::InvalidRecipe);  // a kind outside the enumeration
}

// Works in passes that rely on each other: the header limits, then each entry alone while the
// table fills, then relations between entries, and last the walk over the spans. The lookups of
// the later passes need the complete table.
base::Result<void> validateWithTables(std::pmr::memory_resource* allocator, const ArchiveRecipe& recipe) {
    TRY(checkHeader(recipe));

    const std::size_t count = recipe.entries.size();
    // One table serves both the case-insensitive rules and the exact lookups: paths are unique
    // ignoring case once the first pass is through.
    PathTable paths(allocator, std::span<const Entry>(recipe.entries.data(), count));

    for (std::size_t i = 0; i < count; ++i) {
        const Entry& entry = recipe.entries[i];
        if (!validatePathFor(entry.path))
            return fail(Error::InvalidArchivePath);
        // The offset is tested first so that the subtraction cannot wrap; adding size to
        // tar_offset could overflow instead. With an archive of 10240 bytes and an offset of
        // 10000, sizes up to 240 pass.
        if (entry.mode > 0777 || entry.tar_offset > recipe.archive_size ||
            entry.size > recipe.archive_size - entry.tar_offset)
            return fail(Error::InvalidRecipe);
        // A result other than npos means that an earlier entry already holds this path, ignoring
        // case, so "bin/Tool" and "bin/tool" cannot both be listed.
        if (paths.insert(i) != PathTable::npos)
            return fail(Error::DuplicateArchivePath);
        TRY(checkKind(entry));
    }

    for (const Entry& entry : recipe.entries) {
        // For "a/b/c" this looks up "a" and then "a/b". An ancestor that is not listed is
        // accepted; one that is listed must be a directory, wherever in the list it stands.
        for (std::size_t slash = entry.path.find('/'); slash != std::string_view::npos;
             slash = entry.path.find('/', slash + 1)) {
            std::size_t ancestor = paths.findLowered(entry.path.substr(0, slash));
            if (ancestor != PathTable::npos && recipe.entries[ancestor].kind != Kind::Directory)
                return fail(Error::NonDirectoryArchiveAncestor);
        }
        if (entry.kind == Kind::Hardlink) {
            // The target must match in case too and be a file entry itself, so a hard link to
            // another hard link is refused.
            std::size_t target = paths.findExact(*entry.link_target);
            if (target == PathTable::npos || recipe.entries[target].kind != Kind::File)
                return fail(Error::InvalidLinkTarget);
        }
    }

    // One flag per entry, set when a span has used the entry's content. Spans carry no position of
    // their own: offset, the sum of the sizes so far, is where the current one begins.
    std::pmr::vector<std::uint8_t> covered(count, 0, allocator);
    std::uint64_t offset = 0;
    std::uint64_t literalTotal = 0;
    for (const Span& span : recipe.spans) {
        // Equal answers mean that both are present or both are missing.
        if (span.literal_hex.has_value() == span.path.has_value())
            return fail(Error::InvalidRecipe);
        if (span.path) {
            std::size_t found = paths.findExact(*span.path);
            if (found == PathTable::npos)
                return fail(Error::InvalidRecipe);
            const Entry& entry = recipe.entries[found];
            // The content must lie exactly where the entry says it begins. The covered flag
            // matters for empty files: a span of size 0 does not move offset, so a second one for
            // the same entry would pass the other tests.
            if (entry.kind != Kind::File || entry.size != span.size || entry.tar_offset != offset || covered[found])
                return fail(Error::InvalidRecipe);
            covered[found] = 1;
        } else {
            // The limit comes first so that doubling the size cannot overflow.
            if (span.size > kMaxLiteralBytes || span.literal_hex->size() != span.size * 2)
                return fail(Error::InvalidRecipe);
            if (!base::isHexText(*span.literal_hex))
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
    // Every file entry needs its span, an empty one included, or its content would have no place
    // in the rebuilt archive.
    for (std::size_t i = 0; i < count; ++i)
        if (recipe.entries[i].kind == Kind::File && !covered[i])
            return fail(Error::InvalidRecipe);
    // The measure of the whole text (what checkSerializedSize counts), without reading the
    // literal texts a second time: every byte of them was found to be a hexadecimal digit above.
    if (serializedSize(recipe, LiteralHex::Checked) > kMaxRecipeTextBytes)
        return fail(Error::RecipeTooLarge);
    return base::ok();
}

}  // namespace

// The tables grow by throwing; both exceptions become OutOfMemory here, so callers see only a
// Result.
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
