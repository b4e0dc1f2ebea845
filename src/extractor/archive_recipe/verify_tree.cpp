/*
 * Compares a folder on disk with a recipe in two stages. Both verifyTree overloads first run
 * reconstruct with its output thrown away, then checkTree looks at what the rebuild does not show.
 * checkTree builds a map of expected paths, checks each entry through checkEntry, and walks the
 * folder against that map. The first failure ends the whole check, and its error is returned.
 */
#include "extractor/archive_recipe/verify_tree.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/lexical_path.h"
#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/path_table.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "platform/folder_listing.h"

namespace archive_recipe {

using base::Error;
using base::Result;
using base::lastComponent;
using platform::FileKind;
using platform::UniqueFd;

namespace {

// One folder the walk is inside. prefix is its path below the root, empty for the root itself, so
// that joined paths carry no leading slash.
struct Frame {
    std::unique_ptr<platform::FolderListing> listing;
    std::string prefix;
};

// A hard link looks like a regular file to stat, so File and Hardlink accept the same kind here;
// checkEntry tells them apart by inode.
bool kindMatches(Kind expected, FileKind actual) {
    switch (expected) {
    case Kind::File:
    case Kind::Hardlink:
        return actual == FileKind::File;
    case Kind::Directory:
        return actual == FileKind::Directory;
    case Kind::Symlink:
        return actual == FileKind::SymLink;
    }
    return false;
}

// Needs a validated recipe and a filled table: the link target is dereferenced and the findExact
// result used as an index without a check. Stat does not follow links, so a symbolic link is
// judged as itself. A plain file gets only its kind checked, because reconstruct has already read
// its content.
Result<void> checkEntry(platform::IoContext& io, int rootDir, const ArchiveRecipe& recipe, const Entry& entry,
                        const PathTable& entries) {
    UniqueFd parent = TRY(openParent(io, rootDir, entry.path, CreateFolders::No));
    std::string_view name = lastComponent(entry.path);
    platform::FileStat status = TRY(io.stat(parent.get(), name, platform::Follow::No));
    if (!kindMatches(entry.kind, status.kind))
        return base::fail(Error::StagedEntryTypeMismatch);
    if (entry.kind == Kind::Symlink) {
        std::string text = TRY(io.readLink(parent.get(), name));
        if (text != *entry.link_target)
            return base::fail(Error::StagedLinkTargetMismatch);
    } else if (entry.kind == Kind::Hardlink) {
        // Validation guarantees the target exists and is a file entry.
        const Entry& target = recipe.entries[entries.findExact(*entry.link_target)];
        {
            // Hashes what the link's own path yields against the size and digest recorded for the
            // target. The inner scope ends this handle before the target is opened.
            UniqueFd file = TRY(openRegularFile(io, rootDir, entry.path));
            std::string digest = TRY(hashFile(io, file.get(), target.size));
            if (digest != *target.sha256)
                return base::fail(Error::FileHashMismatch);
        }
        UniqueFd targetFile = TRY(openRegularFile(io, rootDir, target.path));
        platform::FileStat targetStatus = TRY(io.fstat(targetFile.get()));
        // Inode numbers are unique only within one device, so both must agree. A separate copy
        // with identical bytes passes the digest test above but fails here.
        if (targetStatus.inode != status.inode || targetStatus.device != status.device)
            return base::fail(Error::StagedHardlinkTargetMismatch);
    }
    return base::ok();
}

// Everything after the rebuild: kinds, link texts, hard link identities, then the walk.
Result<void> checkTree(std::pmr::memory_resource* allocator, platform::IoContext& io, const ArchiveRecipe& recipe,
                       int rootDir) {
    try {
        // Validation has made the paths unique ignoring case, which the table relies on.
        PathTable entries(allocator, std::span<const Entry>(recipe.entries.data(), recipe.entries.size()));
        entries.insertAll();
        std::pmr::unordered_map<std::string_view, Kind> expected(allocator);
        expected.reserve(recipe.entries.size() * 2);
        // Entries go in before the folders above them. emplace leaves an existing key alone, so a
        // folder derived from a path cannot replace the kind an entry recorded. The keys are views
        // into the recipe's paths.
        for (const Entry& entry : recipe.entries)
            expected.emplace(entry.path, entry.kind);
        // For "a/b/c" the inner loop adds "a/b", then "a", then finds no further slash. The test
        // for slash > 0 keeps slash - 1 from wrapping.
        for (const Entry& entry : recipe.entries) {
            // Folders above an entry belong to the tree even when no entry names them.
            for (std::size_t slash = entry.path.rfind('/'); slash != std::string_view::npos && slash > 0;
                 slash = entry.path.rfind('/', slash - 1))
                expected.emplace(entry.path.substr(0, slash), Kind::Directory);
            TRY(checkEntry(io, rootDir, recipe, entry, entries));
        }

        std::vector<Frame> stack;
        std::size_t visited = 0;
        // Opening "." gives the walk a handle of its own, so the caller's rootDir is not handed to
        // the listing.
        stack.push_back(Frame{std::make_unique<platform::FolderListing>(TRY(io.openDir(rootDir, "."))), std::string()});
        while (!stack.empty()) {
            Frame& top = stack.back();
            std::string_view name = TRY(top.listing->next());
            // An empty name marks the end of a listing. Popping resumes the parent where it
            // stopped, as its listing stayed on the stack; top is dangling from here on, hence the
            // continue.
            if (name.empty()) {
                stack.pop_back();
                continue;
            }
            std::string path = top.prefix.empty() ? std::string(name) : top.prefix + "/" + std::string(name);
            auto found = expected.find(path);
            if (found == expected.end())
                return base::fail(Error::UnexpectedStagedPath);
            platform::FileStat status = TRY(io.stat(top.listing->fd(), name, platform::Follow::No));
            if (!kindMatches(found->second, status.kind))
                return base::fail(Error::StagedEntryTypeMismatch);
            ++visited;
            if (status.kind == FileKind::Directory) {
                UniqueFd folder = TRY(io.openDir(top.listing->fd(), name));
                // `top` may move when the stack grows.
                stack.push_back(Frame{std::make_unique<platform::FolderListing>(std::move(folder)), std::move(path)});
            }
        }
        // Each counted path was found in the map, so a smaller count means that some expected path
        // was never met: with "a" and "a/b" expected and only "a" on disk, 1 differs from 2.
        if (visited != expected.size())
            return base::fail(Error::MissingStagedPath);
        return base::ok();
    } catch (const std::bad_alloc&) {
        // The map, the strings and the stack report exhausted memory by throwing; callers get it
        // as a Result like the other failures.
        return base::fail(Error::OutOfMemory);
    }
}

}  // namespace

// The rebuild has to succeed before checkTree runs, which compares no plain file's content. Only
// the result of reconstruct matters here, not the bytes written.
Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::IoContext& io, const ArchiveRecipe& recipe,
                        int rootDir) {
    {
        platform::CountingWriter discard;
        TRY(reconstruct(allocator, io, recipe, rootDir, discard));
    }
    return checkTree(allocator, io, recipe, rootDir);
}

// Passes owned itself to reconstruct rather than its recipe, so that the overload for Owned is
// chosen; checkTree needs just the recipe.
Result<void> verifyTree(std::pmr::memory_resource* allocator, platform::IoContext& io, const Owned& owned,
                        int rootDir) {
    {
        platform::CountingWriter discard;
        TRY(reconstruct(allocator, io, owned, rootDir, discard));
    }
    return checkTree(allocator, io, owned.recipe(), rootDir);
}

}  // namespace archive_recipe
