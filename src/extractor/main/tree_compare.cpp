#include "extractor/main/tree_compare.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/folder_listing.h"

namespace extractor {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::UniqueFd;

namespace {

constexpr std::size_t kChunkBytes = 64 * 1024;

// One pair of folders on the way down: their identities, for the climb back, and the names of
// the subfolders still to compare.
struct Level {
    std::uint64_t firstDevice = 0;
    std::uint64_t firstInode = 0;
    std::uint64_t secondDevice = 0;
    std::uint64_t secondInode = 0;
    std::vector<std::string> subfolders;
};

// The folder's names in sorted order; the listing is closed before anything else is opened.
Result<std::vector<std::string>> sortedNames(platform::IoContext& io, int folder) {
    std::vector<std::string> names;
    platform::FolderListing listing(TRY(io.openDir(folder, ".")));
    for (;;) {
        std::string_view name = TRY(listing.next());
        if (name.empty())
            break;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads until buffer is full or the file ends; the number of bytes read.
Result<std::size_t> readFull(platform::IoContext& io, int fd, std::span<std::uint8_t> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        std::size_t got = TRY(io.read(fd, buffer.subspan(filled)));
        if (got == 0)
            break;
        filled += got;
    }
    return filled;
}

Result<bool> sameContent(platform::IoContext& io, int firstFolder, int secondFolder, std::string_view name) {
    UniqueFd first = TRY(io.openRead(firstFolder, name, platform::Follow::No));
    UniqueFd second = TRY(io.openRead(secondFolder, name, platform::Follow::No));
    platform::FileStat firstStatus = TRY(io.fstat(first.get()));
    platform::FileStat secondStatus = TRY(io.fstat(second.get()));
    // Checked again on the open files: an entry replaced since it was listed is not read.
    if (firstStatus.kind != FileKind::File || secondStatus.kind != FileKind::File ||
        firstStatus.size != secondStatus.size)
        return false;
    std::vector<std::uint8_t> firstBytes(kChunkBytes);
    std::vector<std::uint8_t> secondBytes(kChunkBytes);
    for (;;) {
        std::size_t firstRead = TRY(readFull(io, first.get(), firstBytes));
        std::size_t secondRead = TRY(readFull(io, second.get(), secondBytes));
        if (firstRead != secondRead ||
            !std::equal(firstBytes.begin(), firstBytes.begin() + static_cast<std::ptrdiff_t>(firstRead),
                        secondBytes.begin()))
            return false;
        if (firstRead < kChunkBytes)
            return true;
    }
}

// Compares the entries of one pair of folders and adds the names of their subfolders to
// subfolders for the walk to visit. False at the first difference.
Result<bool> sameEntries(platform::IoContext& io, int first, int second, std::vector<std::string>& subfolders) {
    std::vector<std::string> names = TRY(sortedNames(io, first));
    if (names != TRY(sortedNames(io, second)))
        return false;
    for (std::string& name : names) {
        platform::FileStat firstStatus = TRY(io.stat(first, name, platform::Follow::No));
        platform::FileStat secondStatus = TRY(io.stat(second, name, platform::Follow::No));
        if (firstStatus.kind != secondStatus.kind)
            return false;
        switch (firstStatus.kind) {
        case FileKind::Directory:
            subfolders.push_back(std::move(name));
            break;
        case FileKind::SymLink:
            if (TRY(io.readLink(first, name)) != TRY(io.readLink(second, name)))
                return false;
            break;
        case FileKind::File:
            if (firstStatus.size != secondStatus.size || !TRY(sameContent(io, first, second, name)))
                return false;
            break;
        case FileKind::Other:
            return false;
        }
    }
    return true;
}

// Opens the folder above folder, which must be the one with the given identity.
Result<UniqueFd> climb(platform::IoContext& io, int folder, std::uint64_t device, std::uint64_t inode) {
    UniqueFd parent = TRY(io.openDir(folder, ".."));
    platform::FileStat status = TRY(io.fstat(parent.get()));
    if (status.device != device || status.inode != inode)
        return base::fail(Error::Unexpected);
    return parent;
}

}  // namespace

Result<bool> sameTree(platform::IoContext& io, int firstRoot, int secondRoot) {
    UniqueFd first = TRY(io.openDir(firstRoot, "."));
    UniqueFd second = TRY(io.openDir(secondRoot, "."));
    std::vector<Level> levels;
    // Compares the pair now held and, when its entries agree, makes it the deepest level.
    auto enter = [&]() -> Result<bool> {
        platform::FileStat firstStatus = TRY(io.fstat(first.get()));
        platform::FileStat secondStatus = TRY(io.fstat(second.get()));
        Level level{firstStatus.device, firstStatus.inode, secondStatus.device, secondStatus.inode, {}};
        if (!TRY(sameEntries(io, first.get(), second.get(), level.subfolders)))
            return false;
        levels.push_back(std::move(level));
        return true;
    };

    if (!TRY(enter()))
        return false;
    for (;;) {
        Level& level = levels.back();
        if (!level.subfolders.empty()) {
            std::string name = std::move(level.subfolders.back());
            level.subfolders.pop_back();
            UniqueFd firstChild = TRY(io.openDir(first.get(), name, platform::Follow::No));
            UniqueFd secondChild = TRY(io.openDir(second.get(), name, platform::Follow::No));
            first = std::move(firstChild);
            second = std::move(secondChild);
            if (!TRY(enter()))
                return false;
            continue;
        }
        if (levels.size() == 1)
            return true;
        levels.pop_back();
        const Level& parent = levels.back();
        first = TRY(climb(io, first.get(), parent.firstDevice, parent.firstInode));
        second = TRY(climb(io, second.get(), parent.secondDevice, parent.secondInode));
    }
}

}  // namespace extractor
