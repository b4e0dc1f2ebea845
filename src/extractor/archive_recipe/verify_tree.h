// Proving that a staged tree is exactly what a recipe describes.
//
// verifyTree rebuilds the archive into a counting writer (so every file's size and digest and the
// archive's digest are checked), then checks every entry's kind on disk, every symbolic link's
// text and every hard link's identity with its target, and finally walks the tree depth first:
// a path that is neither an entry nor a folder above one is UnexpectedStagedPath, a path of the
// recipe that the walk did not meet is MissingStagedPath. Permission bits, owners and times are not
// compared. Nothing on disk changes; no symbolic link is followed.
#pragma once

#include <memory_resource>

#include "base/result.h"
#include "extractor/archive_recipe/recipe.h"
#include "platform/io_context.h"

namespace archive_recipe {

// rootDir is an open handle on the archive's root folder itself (named like recipe.root).
base::Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::IoContext& io,
                              const ArchiveRecipe& recipe, int rootDir);
// The same for a recipe held in an Owned, validated only when parse() or the tar indexer has not
// already done so (see reconstruct).
base::Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::IoContext& io, const Owned& owned,
                              int rootDir);

}  // namespace archive_recipe
