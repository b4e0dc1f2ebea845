// Extracts arbitrary bytes into a fresh folder. When indexing succeeds, the written tree must pass
// verifyTree against the returned recipe. Works in /dev/shm when it exists, so that flushing each
// file costs nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>

#include "extractor/archive_recipe/tar_indexer.h"
#include "extractor/archive_recipe/verify_tree.h"
#include "platform/byte_reader.h"
#include "platform/io_context.h"

namespace {

// A fresh folder per input, in /dev/shm when it exists.
std::string makeWorkFolder() {
    // The parentheses pick the parent folder before the suffix is appended. mkdtemp then fills in
    // the X's within the string's own buffer, so pattern ends up holding the real path.
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/tar-extract-fuzz-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr)
        std::abort();
    return pattern;
}

// Extracted folders may be read-only; open them up before removing everything below dirFd.
void clearFolder(int dirFd) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and dirFd stays usable for the calls below.
    int listFd = ::dup(dirFd);
    DIR* stream = ::fdopendir(listFd);
    if (stream == nullptr)
        std::abort();
    while (dirent* item = ::readdir(stream)) {
        std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st{};
        // Without following links, a symbolic link is seen as itself and unlinked below, and
        // whatever it points to is left alone.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            std::abort();
        if (S_ISDIR(st.st_mode)) {
            ::fchmodat(dirFd, name.c_str(), 0700, 0);
            int child = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                std::abort();
            // Emptying the child comes first, since AT_REMOVEDIR fails on a folder that still has
            // entries.
            clearFolder(child);
            ::close(child);
            if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
                std::abort();
        } else if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
            std::abort();
        }
    }
    ::closedir(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<std::uint64_t> expected;
    // The first byte is used up as a switch. For 513 bytes starting with 0x01, expected becomes
    // 512 and the remaining 512 bytes are the archive. Empty input announces no length.
    if (size > 0) {
        if (data[0] & 1)
            expected = size - 1;
        ++data;
        --size;
    }
    std::string work = makeWorkFolder();
    platform::UniqueFd destination(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination)
        std::abort();
    {
        archive_recipe::ExtractTarget target;
        target.io = &platform::IoContext::process();
        target.destination_dir = destination.get();
        platform::MemoryReader reader(std::span<const std::uint8_t>(data, size));
        auto owned = archive_recipe::indexStream(std::pmr::get_default_resource(), reader, {expected}, &target);
        // Rejected input is an ordinary outcome. It may leave some files behind, so the cleanup
        // below runs either way.
        if (owned) {
            auto verified = archive_recipe::verifyTree(std::pmr::get_default_resource(), platform::IoContext::process(),
                                                       owned->recipe(), target.root_dir.get());
            if (!verified) {
                std::fprintf(stderr, "verifyTree failed: %s\n", std::string(base::name(verified.error())).c_str());
                std::abort();
            }
        }
    }
    // Clearing works through the open descriptor, so it must precede the reset, and rmdir needs
    // the folder empty.
    clearFolder(destination.get());
    destination.reset();
    if (::rmdir(work.c_str()) != 0)
        std::abort();
    return 0;
}
