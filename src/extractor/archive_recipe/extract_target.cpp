#include "extractor/archive_recipe/extract_target.h"

#include <algorithm>

#include "base/lexical_path.h"
#include "extractor/archive_recipe/archive_path.h"

namespace archive_recipe {

using base::Error;
using base::Result;
using base::lastComponent;
using platform::UniqueFd;

namespace {

constexpr std::size_t kNoEntry = static_cast<std::size_t>(-1);
constexpr std::size_t kRootFolder = static_cast<std::size_t>(-2);

std::size_t slashCount(std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')); }

// The hint is for platforms whose link call distinguishes links to folders; on this one a symbolic
// link is the same either way, so it only has to be resolved (its errors still count).
Result<void> createSymlink(platform::IoContext& io, std::string_view text, int dirFd, std::string_view name,
                           [[maybe_unused]] bool pointsAtDirectory) {
    return io.symlink(text, dirFd, name);
}

Result<void> createHardlink(ExtractTarget& target, const Entry& entry) {
    platform::IoContext& io = *target.io;
    std::string_view linkTarget = *entry.link_target;
    UniqueFd parent = TRY(openParent(io, target.root_dir.get(), entry.path, CreateFolders::Yes));
    UniqueFd targetParent = TRY(openParent(io, target.root_dir.get(), linkTarget, CreateFolders::No));
    std::string_view name = lastComponent(entry.path);
    std::string_view existing = lastComponent(linkTarget);
    if (!validatePathFor(name) || !validatePathFor(existing))
        return base::fail(Error::InvalidArchivePath);
    return io.link(targetParent.get(), existing, parent.get(), name);
}

Result<void> setFolderMode(ExtractTarget& target, const Entry& entry) {
    platform::IoContext& io = *target.io;
    UniqueFd parent = TRY(openParent(io, target.root_dir.get(), entry.path, CreateFolders::No));
    UniqueFd folder = TRY(io.openDir(parent.get(), lastComponent(entry.path)));
    return io.chmod(folder.get(), entry.mode);
}

}  // namespace

Result<void> createRootFolder(ExtractTarget& target, std::string_view rootName) {
    platform::IoContext& io = *target.io;
    // The root folder must be new: an existing one (of any kind) is PathAlreadyExists.
    TRY(io.makeDir(target.destination_dir, rootName, 0777));
    target.root_dir = TRY(io.openDir(target.destination_dir, rootName));
    target.root_opened = true;
    return base::ok();
}

Result<void> createFolder(ExtractTarget& target, std::string_view path) {
    platform::IoContext& io = *target.io;
    UniqueFd parent = TRY(openParent(io, target.root_dir.get(), path, CreateFolders::Yes));
    std::string_view name = lastComponent(path);
    auto made = io.makeDir(parent.get(), name, 0777);
    if (!made && made.error() != Error::PathAlreadyExists)
        return base::fail(made.error());
    // Opening without following proves a real folder stands there (a file is NotDir, a link SymLinkLoop).
    UniqueFd folder = TRY(io.openDir(parent.get(), name));
    return base::ok();
}

Result<UniqueFd> createFile(ExtractTarget& target, std::string_view path) {
    platform::IoContext& io = *target.io;
    UniqueFd parent = TRY(openParent(io, target.root_dir.get(), path, CreateFolders::Yes));
    return io.createFile(parent.get(), lastComponent(path), 0666, platform::CreateMode::Exclusive);
}

Result<void> writeChunk(ExtractTarget& target, int fd, std::span<const std::uint8_t> chunk, std::uint64_t offset) {
    TRY(target.io->writeAll(fd, chunk));
    target.io->startWriteBack(fd, offset, chunk.size());
    return base::ok();
}

Result<void> completeFile(ExtractTarget& target, int fd, std::uint32_t mode) {
    TRY(target.io->chmod(fd, mode));
    // fdatasync flushes the same as fsync for a file this step has just created. On Linux it
    // leaves out only inode updates that touch nothing but timestamps; the file's new size and
    // blocks, and the mode set just above, each mark the inode as needed to read the data back,
    // so they reach stable storage with the content. Timestamps are not part of what extraction
    // writes.
    return target.io->syncData(fd);
}

Result<void> finishTree(ExtractTarget& target, const ArchiveRecipe& recipe) {
    platform::IoContext& io = *target.io;
    DirectoryHints hints(recipe);
    for (std::size_t i = 0; i < recipe.entries.size(); ++i) {
        const Entry& entry = recipe.entries[i];
        if (entry.kind == Kind::Hardlink) {
            TRY(createHardlink(target, entry));
        } else if (entry.kind == Kind::Symlink) {
            UniqueFd parent = TRY(openParent(io, target.root_dir.get(), entry.path, CreateFolders::Yes));
            bool pointsAtDirectory = TRY(hints.isDirectory(i));
            TRY(createSymlink(io, *entry.link_target, parent.get(), lastComponent(entry.path), pointsAtDirectory));
        }
    }

    // Deepest folders first, so that a folder made read-only never blocks setting one below it.
    std::vector<const Entry*> folders;
    for (const Entry& entry : recipe.entries) {
        if (entry.kind == Kind::Directory)
            folders.push_back(&entry);
    }
    std::stable_sort(folders.begin(), folders.end(),
                     [](const Entry* a, const Entry* b) { return slashCount(a->path) > slashCount(b->path); });
    for (const Entry* folder : folders)
        TRY(setFolderMode(target, *folder));

    return io.chmod(target.root_dir.get(), recipe.root_mode);
}

DirectoryHints::DirectoryHints(const ArchiveRecipe& recipe)
    : m_recipe(recipe), m_state(recipe.entries.size(), State::Unknown) {
    // emplace keeps the first entry of a path, as a search in entry order would find it.
    m_byPath.reserve(recipe.entries.size());
    for (std::size_t i = 0; i < recipe.entries.size(); ++i)
        m_byPath.emplace(recipe.entries[i].path, i);
}

Result<std::size_t> DirectoryHints::land(std::size_t symlinkIndex) const {
    const Entry& link = m_recipe.entries[symlinkIndex];
    std::vector<std::string_view> stack;
    std::string_view parent = link.path.substr(0, std::min(link.path.size(), link.path.rfind('/')));
    if (link.path.find('/') != std::string_view::npos) {
        std::size_t start = 0;
        for (;;) {
            std::size_t slash = parent.find('/', start);
            stack.push_back(parent.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
    }
    std::string_view text = *link.link_target;
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = text.find('/', start);
        std::string_view component =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component == "..") {
            if (stack.empty())
                return base::fail(Error::InvalidLinkTarget);
            stack.pop_back();
        } else if (component != ".") {
            stack.push_back(component);
        }
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    if (stack.empty())
        return kRootFolder;
    std::string joined;
    for (std::string_view component : stack) {
        if (!joined.empty())
            joined += '/';
        joined += component;
    }
    auto found = m_byPath.find(joined);
    return found == m_byPath.end() ? kNoEntry : found->second;
}

Result<bool> DirectoryHints::isDirectory(std::size_t symlinkIndex) {
    // Follow the chain of symbolic link entries, marking each one visited; meeting a visited
    // entry again is a cycle. A chain without a cycle passes each link entry at most once, so it
    // never exhausts a budget of one step more than there are entries, and a cycle always does:
    // remembering results per entry gives the same answers as walking every chain in full.
    std::vector<std::size_t> chain;
    State result = State::Unknown;
    std::size_t current = symlinkIndex;
    while (result == State::Unknown) {
        if (m_state[current] == State::Visiting) {
            result = State::Cycle;
            break;
        }
        if (m_state[current] != State::Unknown) {
            result = m_state[current];
            break;
        }
        m_state[current] = State::Visiting;
        chain.push_back(current);
        auto landed = land(current);
        if (!landed) {
            result = State::Escapes;
            break;
        }
        if (*landed == kRootFolder) {
            result = State::Directory;
        } else if (*landed == kNoEntry) {
            result = State::NotDirectory;
        } else {
            switch (m_recipe.entries[*landed].kind) {
            case Kind::Directory:
                result = State::Directory;
                break;
            case Kind::File:
            case Kind::Hardlink:
                result = State::NotDirectory;
                break;
            case Kind::Symlink:
                current = *landed;
                break;
            }
        }
    }
    for (std::size_t index : chain)
        m_state[index] = result;
    switch (result) {
    case State::Directory:
        return true;
    case State::NotDirectory:
        return false;
    case State::Escapes:
        return base::fail(Error::InvalidLinkTarget);
    default:
        return base::fail(Error::SymlinkCycle);
    }
}

}  // namespace archive_recipe
