// Writing a tar archive's tree into a folder while the indexer reads it.
//
// The indexer calls these steps at fixed moments: the root folder at the first member, each folder
// and file as it arrives (a file is created exclusively, written chunk by chunk, given its mode and
// flushed before the next header), and, once the finished recipe has passed validation, the
// finishing pass: links in entry order, folder modes deepest first, the root folder's mode last.
// Every path is walked one component at a time from root_dir without following a symbolic link.
// What was written stays on disk when a step fails; removing it is the caller's task.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "extractor/archive_recipe/recipe.h"
#include "platform/io_context.h"
#include "platform/unique_fd.h"

namespace archive_recipe {

// Where indexStream extracts to. The caller fills io and destination_dir; the indexer creates the
// archive's root folder inside destination_dir, keeps it open in root_dir and sets root_opened.
// root_dir outlives the call on success and failure alike; it closes when the target is destroyed
// or when the caller resets it.
struct ExtractTarget {
    platform::IoContext* io = nullptr;
    int destination_dir = -1;
    platform::UniqueFd root_dir;
    bool root_opened = false;
};

// Creates and opens the root folder; an existing one is PathAlreadyExists.
base::Result<void> createRootFolder(ExtractTarget& target, std::string_view rootName);

// Creates the folder at path (and any missing folder above it); an existing real folder is fine.
base::Result<void> createFolder(ExtractTarget& target, std::string_view path);

// Creates the file at path exclusively (missing folders above it are made) and returns it open for
// writing.
base::Result<platform::UniqueFd> createFile(ExtractTarget& target, std::string_view path);

// Writes one chunk of a file's content whole at `offset` (the file's current end) and starts its
// write-back, so that the flush at the file's end finds less to wait for.
base::Result<void> writeChunk(ExtractTarget& target, int fd, std::span<const std::uint8_t> chunk, std::uint64_t offset);

// Gives an open file its permission bits and flushes it to stable storage.
base::Result<void> completeFile(ExtractTarget& target, int fd, std::uint32_t mode);

// Links, folder modes deepest first, then the root folder's mode. The recipe must be valid.
base::Result<void> finishTree(ExtractTarget& target, const ArchiveRecipe& recipe);

// Whether a symbolic link entry points at a folder, resolved lexically through the recipe's
// entries (never the disk), following chains of symbolic link entries. Climbing above the root is
// InvalidLinkTarget; a chain that loops is SymlinkCycle. Results are remembered per entry, so
// resolving every link of a recipe visits each link entry once.
class DirectoryHints {
public:
    explicit DirectoryHints(const ArchiveRecipe& recipe);
    base::Result<bool> isDirectory(std::size_t symlinkIndex);

private:
    enum class State : std::uint8_t { Unknown, Visiting, Directory, NotDirectory, Cycle, Escapes };

    // One step: where the link's target lands, as an entry index, the root (npos - 1) or nothing (npos).
    base::Result<std::size_t> land(std::size_t symlinkIndex) const;

    const ArchiveRecipe& m_recipe;
    std::vector<State> m_state;
    std::unordered_map<std::string_view, std::size_t> m_byPath;
};

}  // namespace archive_recipe
