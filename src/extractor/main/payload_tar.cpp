#include "extractor/main/payload_tar.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extractor/archive_recipe/archive_path.h"
#include "extractor/archive_recipe/tar_header.h"
#include "extractor/archive_recipe/tar_number.h"
#include "platform/unique_fd.h"

namespace extractor {

using archive_recipe::kTarBlockSize;
using archive_recipe::TarBlock;
using base::Error;
using base::Result;
using platform::UniqueFd;

namespace {

constexpr std::size_t kWindowSize = 4096;
constexpr std::size_t kCompactAfter = 3072;

std::uint64_t padded(std::uint64_t size) { return (size + kTarBlockSize - 1) / kTarBlockSize * kTarBlockSize; }

// The archive seen through the window: consumed is where the next unread byte lies, filled how
// many bytes of the window hold archive data.
class Window {
public:
    Window(platform::IoContext& io, int fd) : m_io(io), m_fd(fd) {}

    // Moves the unconsumed bytes to the front once more than 3072 bytes have been consumed.
    void compact() {
        if (m_consumed <= kCompactAfter)
            return;
        std::memmove(m_bytes.data(), m_bytes.data() + m_consumed, m_filled - m_consumed);
        m_filled -= m_consumed;
        m_consumed = 0;
    }

    // Reads until at least want unconsumed bytes are held (want is capped by the free space) or
    // the archive ends; the number of unconsumed bytes afterwards.
    Result<std::size_t> fill(std::size_t want) {
        want = std::min(want, kWindowSize - m_consumed);
        while (available() < want && m_filled < kWindowSize) {
            std::size_t n = TRY(m_io.read(m_fd, std::span<std::uint8_t>(m_bytes.data() + m_filled, kWindowSize - m_filled)));
            if (n == 0)
                break;
            m_filled += n;
        }
        return available();
    }

    // Makes want unconsumed bytes available: bytes already held are used where they lie; the
    // window is moved to the front only when want would not fit behind the consumed bytes.
    // Fewer than want bytes is UnexpectedEndOfStream.
    Result<void> require(std::size_t want) {
        if (available() >= want)
            return base::ok();
        if (m_consumed + want > kWindowSize) {
            std::memmove(m_bytes.data(), m_bytes.data() + m_consumed, m_filled - m_consumed);
            m_filled -= m_consumed;
            m_consumed = 0;
        }
        if (TRY(fill(want)) < want)
            return base::fail(Error::UnexpectedEndOfStream);
        return base::ok();
    }

    std::size_t available() const { return m_filled - m_consumed; }
    std::size_t room() const { return kWindowSize - m_consumed; }
    const std::uint8_t* current() const { return m_bytes.data() + m_consumed; }
    void consume(std::size_t n) { m_consumed += n; }

private:
    platform::IoContext& m_io;
    int m_fd;
    std::array<std::uint8_t, kWindowSize> m_bytes{};
    std::size_t m_consumed = 0;
    std::size_t m_filled = 0;
};

// An octal header field: trailing zero bytes and blanks dropped, then leading "0" digits.
std::string_view trimmedNumber(const TarBlock& header, std::size_t offset, std::size_t length) {
    std::string_view text(reinterpret_cast<const char*>(header.data()) + offset, length);
    while (!text.empty() && (text.back() == '\0' || text.back() == ' '))
        text.remove_suffix(1);
    while (!text.empty() && text.front() == '0')
        text.remove_prefix(1);
    return text;
}

// An empty, zero or malformed mode is 0666; only the permission bits are kept.
std::uint32_t entryMode(const TarBlock& header) {
    std::string_view text = trimmedNumber(header, 100, 8);
    std::optional<std::uint64_t> mode = text.empty() ? std::nullopt : archive_recipe::parseGrammarNumber(text, 8);
    if (!mode || *mode == 0)
        return 0666;
    return static_cast<std::uint32_t>(*mode & 0777);
}

// An empty size is 0; a malformed one is InvalidCharacter, one beyond 64 bits Overflow.
Result<std::uint64_t> entrySize(const TarBlock& header) {
    std::string_view text = trimmedNumber(header, 124, 12);
    if (text.empty())
        return 0;
    if (auto value = archive_recipe::parseGrammarNumber(text, 8))
        return *value;
    bool digitsOnly = std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '7'; });
    return base::fail(digitsOnly ? Error::Overflow : Error::InvalidCharacter);
}

// A path that is absolute, names a drive or climbs with "..", split at "/" and at "\".
bool escapes(std::string_view path) {
    if (path.empty())
        return false;
    if (path[0] == '/' || path[0] == '\\')
        return true;
    if (path.size() >= 2 && path[1] == ':')
        return true;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Appends the path's components without empty and "." ones.
void splitComponents(std::string_view path, std::vector<std::string_view>& out) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            out.push_back(component);
        start = end + 1;
    }
}

// The path's components without empty and "." ones, joined by "/".
std::string normalized(std::string_view path) {
    std::vector<std::string_view> components;
    splitComponents(path, components);
    std::string out;
    for (std::string_view component : components) {
        if (!out.empty())
            out += '/';
        out.append(component);
    }
    return out;
}

// A failure at a component that is a symbolic link means the path leads through one.
Error throughLink(platform::IoContext& io, int dir, std::string_view name, Error error) {
    auto status = io.stat(dir, name, platform::Follow::No);
    if (status && status->kind == platform::FileKind::SymLink)
        return Error::PathTraversal;
    return error;
}

// Opens the folder below stageDir named by the normalized path's components, creating missing
// ones (mode 0777) and following no symbolic link.
Result<UniqueFd> openFolders(platform::IoContext& io, int stageDir, std::string_view folders) {
    UniqueFd current = TRY(io.openDir(stageDir, "."));
    std::size_t start = 0;
    while (start < folders.size()) {
        std::size_t end = folders.find('/', start);
        if (end == std::string_view::npos)
            end = folders.size();
        std::string_view component = folders.substr(start, end - start);
        auto made = io.makeDir(current.get(), component, 0777);
        if (!made && made.error() != Error::PathAlreadyExists)
            return base::fail(made.error());
        auto next = io.openDir(current.get(), component, platform::Follow::No);
        if (!next)
            return base::fail(throughLink(io, current.get(), component, next.error()));
        current = std::move(*next);
        start = end + 1;
    }
    return current;
}

// The most links one target's walk may pass through: the macOS system's own limit, past which
// it refuses the path itself.
constexpr std::size_t kMaxLinkHops = 32;

// Walks a link's target from the link's folder the way the system will resolve it, over what the
// archive has extracted so far: a folder is entered, an extracted link is followed through its own
// target, and anything else (a file, a name not extracted yet) ends what can be known, so no ".."
// may follow it. The walk may not climb above the bundle's root folder (the first component of
// linkPath). The outcome cannot change later in the archive: folders are never replaced or
// removed, links are never replaced (see PayloadReader::link), and a later entry only fills in
// names that come after everything known. PathTraversal for a target that leaves the bundle or
// cannot be shown to stay in it; SymLinkLoop past kMaxLinkHops links.
Result<void> checkLinkWalk(platform::IoContext& io, int stageDir, std::string_view linkPath, std::string_view target) {
    // The link's own folders are real folders: the entry was placed without following a link.
    std::vector<std::string_view> position;
    std::size_t slash = linkPath.rfind('/');
    if (slash == std::string_view::npos)
        return base::fail(Error::PathTraversal);  // beside the bundle, resolved from the stage itself
    splitComponents(linkPath.substr(0, slash), position);
    // Components still to walk, the next one last: views into target and into the link targets
    // read on the way, which stay in place in followed.
    std::vector<std::string_view> pending;
    std::deque<std::string> followed;
    auto push = [&pending](std::string_view text) {
        std::vector<std::string_view> parts;
        splitComponents(text, parts);
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(target);
    bool pastKnown = false;
    std::string path;
    while (!pending.empty()) {
        std::string_view component = pending.back();
        pending.pop_back();
        if (component == "..") {
            if (pastKnown || position.size() <= 1)
                return base::fail(Error::PathTraversal);
            position.pop_back();
            continue;
        }
        if (pastKnown)
            continue;
        path.clear();
        for (std::string_view folder : position)
            path.append(folder).append("/");
        path.append(component);
        auto status = io.stat(stageDir, path, platform::Follow::No);
        if (!status && status.error() != Error::FileNotFound && status.error() != Error::NotDir)
            return base::fail(status.error());
        if (status && status->kind == platform::FileKind::Directory) {
            position.push_back(component);
            continue;
        }
        if (!status || status->kind != platform::FileKind::SymLink) {
            pastKnown = true;
            continue;
        }
        if (followed.size() == kMaxLinkHops)
            return base::fail(Error::SymLinkLoop);
        followed.push_back(TRY(io.readLink(stageDir, path)));
        if (followed.back().starts_with('/'))
            return base::fail(Error::PathTraversal);
        push(followed.back());
    }
    return base::ok();
}

struct Placed {
    UniqueFd parent;
    std::string name;  // the last component
};

// The folder that holds the entry's last component, created as needed.
Result<Placed> placeEntry(platform::IoContext& io, int stageDir, const std::string& path) {
    std::size_t slash = path.rfind('/');
    Placed placed;
    placed.name = slash == std::string::npos ? path : path.substr(slash + 1);
    placed.parent = TRY(openFolders(io, stageDir, slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash)));
    return placed;
}

class PayloadReader {
public:
    PayloadReader(platform::IoContext& io, int tarFd, int stageDir) : m_io(io), m_window(io, tarFd), m_stage(stageDir) {}

    Result<void> run() {
        for (;;) {
            m_window.compact();
            std::size_t held = TRY(m_window.fill(kWindowSize));
            // The archive must end with its zero block: running out of entries without it means
            // the archive was cut.
            if (held < kTarBlockSize)
                return base::fail(Error::UnexpectedEndOfStream);
            TarBlock header;
            std::memcpy(header.data(), m_window.current(), kTarBlockSize);
            m_window.consume(kTarBlockSize);
            std::uint64_t size = TRY(entrySize(header));
            std::string path = archive_recipe::headerPath(header);
            if (escapes(path))
                return base::fail(Error::PathTraversal);
            char type = archive_recipe::headerType(header);
            switch (type) {
            case '\0':
            case '0':
                if (size == 0 && path.empty())
                    return base::ok();
                TRY(file(header, path, size));
                break;
            case '2':
                if (size == 0 && path.empty())
                    return base::ok();
                if (size != 0)
                    TRY(link(path, size));
                break;
            case '5':
                if (!path.empty())
                    TRY(openFolders(m_io, m_stage, normalized(path)));
                break;
            case 'x':
            case 'g':
                TRY(extension(size));
                break;
            default:
                return base::fail(Error::TarUnsupportedFileType);
            }
        }
    }

private:
    Result<void> file(const TarBlock& header, const std::string& path, std::uint64_t size) {
        Placed placed = TRY(placeEntry(m_io, m_stage, normalized(path)));
        auto created = m_io.createFile(placed.parent.get(), placed.name, entryMode(header), platform::CreateMode::Truncate);
        if (!created)
            return base::fail(throughLink(m_io, placed.parent.get(), placed.name, created.error()));
        UniqueFd out = std::move(*created);
        std::uint64_t left = size;
        std::uint64_t padding = padded(size) - size;
        while (left > 0) {
            m_window.compact();
            // Ask for the rest of the data, its padding and the next header, as far as the window's
            // free space allows; the archive ending before that is UnexpectedEndOfStream.
            std::size_t want = static_cast<std::size_t>(
                std::min<std::uint64_t>(left + padding + kTarBlockSize, m_window.room()));
            std::size_t held = TRY(m_window.fill(want));
            if (held < want)
                return base::fail(Error::UnexpectedEndOfStream);
            std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, held));
            TRY(m_io.writeAll(out.get(), std::span<const std::uint8_t>(m_window.current(), take)));
            m_window.consume(take);
            left -= take;
        }
        TRY(m_window.require(static_cast<std::size_t>(padding)));
        m_window.consume(static_cast<std::size_t>(padding));
        return base::ok();
    }

    Result<void> link(const std::string& path, std::uint64_t size) {
        // A longer target is refused rather than cut.
        if (size > kMaxPayloadLinkTarget)
            return base::fail(Error::InvalidLinkTarget);
        auto length = static_cast<std::size_t>(size);
        TRY(m_window.require(static_cast<std::size_t>(padded(size))));
        std::string target(reinterpret_cast<const char*>(m_window.current()), length);
        m_window.consume(static_cast<std::size_t>(padded(size)));
        std::string where = normalized(path);
        // The target's own form: relative, without empty or control-byte components.
        if (!archive_recipe::validateLinkTargetFor(where, target))
            return base::fail(Error::PathTraversal);
        Placed placed = TRY(placeEntry(m_io, m_stage, where));
        TRY(checkLinkWalk(m_io, m_stage, where, target));
        auto made = m_io.symlink(target, placed.parent.get(), placed.name);
        if (made)
            return base::ok();
        // Something is in the way: a file there is replaced, a folder is not. A link is not
        // replaced either: the walks of targets checked earlier may lead through it.
        auto status = m_io.stat(placed.parent.get(), placed.name, platform::Follow::No);
        if (status && status->kind == platform::FileKind::SymLink)
            return base::fail(Error::PathTraversal);
        (void)m_io.unlink(placed.parent.get(), placed.name);
        return m_io.symlink(target, placed.parent.get(), placed.name);
    }

    Result<void> extension(std::uint64_t size) {
        // The records and their padding are read from what the window already holds; records
        // that reach past it (or past the archive's end) are too big.
        if (padded(size) > m_window.available())
            return base::fail(Error::TarHeadersTooBig);
        std::string_view data(reinterpret_cast<const char*>(m_window.current()), static_cast<std::size_t>(size));
        // Records that would rename an entry, retarget a link or resize data are not obeyed
        // silently: they are refused.
        archive_recipe::TarOverrides slots;
        auto read = archive_recipe::readPaxRecords(data, slots);
        if (!read && read.error() == Error::UnsupportedTarType)
            return base::fail(Error::TarUnsupportedFileType);  // sparse file records
        if (!read)
            return base::fail(read.error());
        if (slots.any())
            return base::fail(Error::TarUnsupportedFileType);
        m_window.consume(static_cast<std::size_t>(padded(size)));
        return base::ok();
    }

    platform::IoContext& m_io;
    Window m_window;
    int m_stage;
};

}  // namespace

Result<void> extractPayloadTar(platform::IoContext& io, int tarFd, int stageDir) {
    PayloadReader reader(io, tarFd, stageDir);
    return reader.run();
}

}  // namespace extractor
