// Rebuilding a tar archive byte for byte from its recipe and the tree extracted from it.
//
// The recipe is validated first. Literal spans are decoded from their hexadecimal text; each path
// span is read from its file below rootDir (opened one component at a time, never through a
// symbolic link), whose size and SHA-256 must match the entry. The whole archive's SHA-256 must
// match at the end. Bytes go to the writer in archive order through one 64 KiB buffer; the writer
// is not flushed, and after a failure it holds an incomplete archive. Nothing on disk changes.
#pragma once

#include <memory_resource>

#include "base/result.h"
#include "extractor/archive_recipe/recipe.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

namespace archive_recipe {

// rootDir is an open handle on the archive's root folder itself (named like recipe.root).
base::Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::IoContext& io,
                               const ArchiveRecipe& recipe, int rootDir, platform::ByteWriter& writer);
// The same for a recipe held in an Owned; one that parse() or the tar indexer validated and that
// has not been handed out for changes since is not validated again.
base::Result<void> reconstruct(std::pmr::memory_resource* allocator, platform::IoContext& io, const Owned& owned,
                               int rootDir, platform::ByteWriter& writer);

}  // namespace archive_recipe
