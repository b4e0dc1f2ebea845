/*
 * Decides which path and link strings are acceptable and turns accepted paths into open handles.
 * Both string rules share one splitter that hands over the pieces between slashes. openParent
 * validates a path before touching the disk, then walks it folder by folder; openRegularFile opens
 * the last component through the handle that walk returns. hashFile starts from a descriptor that
 * is already open.
 */
#include "extractor/archive_recipe/archive_path.h"

#include <array>

#include "base/sha256.h"
#include "base/utf8.h"

namespace archive_recipe {

using base::Error;
using base::Result;
using platform::FileKind;
using platform::UniqueFd;

namespace {

bool isForbiddenByte(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and compare below 0x20
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || byte == '\\';
}

// One component of an archive path: non-empty, not "." or "..", no forbidden byte, no "/".
bool isValidComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..")
        return false;
    for (char c : component) {
        if (c == '/' || isForbiddenByte(c))
            return false;
    }
    return true;
}

// Stops at the first piece the visitor refuses. Empty pieces are visited too: "a//b" gives "a",
// "", "b" and "a/" gives "a", "", so a visitor that refuses empty components also rules out
// leading, doubled and trailing slashes.
template <class Visit>
bool forEachComponent(std::string_view path, Visit visit) {
    std::size_t start = 0;
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string_view component = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!visit(component))
            return false;
        if (slash == std::string_view::npos)
            return true;
        start = slash + 1;
    }
}

}  // namespace

Result<void> validatePathFor(std::string_view path) {
    // The length test comes before the scans, which bounds their work for oversized input.
    if (path.empty() || path.size() > kMaxArchivePathBytes || !base::isValidUtf8(path))
        return base::fail(Error::InvalidArchivePath);
    if (!forEachComponent(path, isValidComponent))
        return base::fail(Error::InvalidArchivePath);
    return base::ok();
}

Result<void> validateLinkTargetFor(std::string_view linkPath, std::string_view target) {
    if (target.empty() || target.size() > kMaxArchivePathBytes || target.front() == '/' || !base::isValidUtf8(target))
        return base::fail(Error::InvalidLinkTarget);
    // The depth starts as the number of folders above the link. For "a/b/link" it is 2, so
    // "../../x" passes (1, 0, 1) while "../../../x" fails at its third "..".
    std::size_t depth = 0;
    for (char c : linkPath) {
        if (c == '/')
            ++depth;
    }
    bool inside = forEachComponent(target, [&](std::string_view component) {
        if (component == ".")
            return true;
        if (component == "..") {
            // Tested at each step because the final depth alone would hide an excursion: from
            // depth 1, "../../a/b" nets out at 1 but leaves the root on the way.
            if (depth == 0)
                return false;
            --depth;
            return true;
        }
        if (!isValidComponent(component))
            return false;
        ++depth;
        return true;
    });
    if (!inside)
        return base::fail(Error::InvalidLinkTarget);
    return base::ok();
}

Result<UniqueFd> openParent(platform::IoContext& io, int dirFd, std::string_view path, CreateFolders create) {
    TRY(validatePathFor(path));
    std::size_t lastSlash = path.rfind('/');
    // The parent of a single component is the given folder itself, as a new handle.
    if (lastSlash == std::string_view::npos)
        return io.openDir(dirFd, ".");
    // The first component is opened relative to dirFd directly; every later one relative to the
    // folder before it. Folders are made only when they are missing: the open is tried first.
    std::string_view folders = path.substr(0, lastSlash);
    UniqueFd current;
    std::size_t start = 0;
    // For "a/b/file" the folders are "a/b", of size 3: the passes start at 0 and 2, then start
    // becomes 4 and the loop ends. Validation has ruled out empty components, so folders is never
    // empty here.
    while (start <= folders.size()) {
        std::size_t slash = folders.find('/', start);
        if (slash == std::string_view::npos)
            slash = folders.size();
        std::string_view component = folders.substr(start, slash - start);
        int from = current ? current.get() : dirFd;
        auto opened = io.openDir(from, component);
        if (!opened && opened.error() == Error::FileNotFound && create == CreateFolders::Yes) {
            auto made = io.makeDir(from, component, 0777);
            // Something else may create the folder between the failed open and this call, so that
            // error is tolerated; the second open decides whether a usable folder stands there.
            if (!made && made.error() != Error::PathAlreadyExists)
                return base::fail(made.error());
            opened = io.openDir(from, component);
        }
        if (!opened)
            return base::fail(opened.error());
        // The handle of the folder above is replaced only once the one below has been opened
        // through it.
        current = std::move(*opened);
        start = slash + 1;
    }
    return current;
}

Result<UniqueFd> openRegularFile(platform::IoContext& io, int dirFd, std::string_view path, platform::FileStat& status) {
    UniqueFd parent = TRY(openParent(io, dirFd, path, CreateFolders::No));
    std::size_t lastSlash = path.rfind('/');
    std::string_view base = lastSlash == std::string_view::npos ? path : path.substr(lastSlash + 1);
    UniqueFd file = TRY(io.openRead(parent.get(), base));
    // Read from the open handle and not by path, so the status describes the very file returned.
    // It is assigned before the kind check and so is also filled in on NotRegularFile.
    status = TRY(io.fstat(file.get()));
    if (status.kind != FileKind::File)
        return base::fail(Error::NotRegularFile);
    return file;
}

Result<UniqueFd> openRegularFile(platform::IoContext& io, int dirFd, std::string_view path) {
    platform::FileStat status;
    return openRegularFile(io, dirFd, path, status);
}

Result<std::string> hashFile(platform::IoContext& io, int fd, std::uint64_t expectedSize) {
    platform::FileStat status = TRY(io.fstat(fd));
    if (status.kind != FileKind::File || status.size != expectedSize)
        return base::fail(Error::FileSizeMismatch);
    base::Sha256 sha;
    std::array<std::uint8_t, 65536> buffer;
    std::uint64_t taken = 0;
    while (taken < expectedSize) {
        // 100000 bytes are hashed as blocks of 65536 and 34464. An expected size of 0 reads
        // nothing and gives the digest of empty input.
        std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(expectedSize - taken, buffer.size()));
        std::size_t filled = 0;
        while (filled < chunk) {
            std::size_t n = TRY(io.pread(fd, std::span(buffer.data() + filled, chunk - filled), taken + filled));
            // A read may return less than asked, hence the inner loop, but zero means the file
            // ended early; without this exit the loop would never finish.
            if (n == 0)
                return base::fail(Error::FileSizeMismatch);
            filled += n;
        }
        sha.update(std::span<const std::uint8_t>(buffer.data(), chunk));
        taken += chunk;
    }
    return sha.finishText();
}

}  // namespace archive_recipe
