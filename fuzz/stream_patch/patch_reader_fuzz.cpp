// Reads arbitrary bytes as a patch file (header, frames, control stream) over a fixed source.
// Whatever happens, the reader may never deliver more than the header's new size, and a verified
// end must come with exactly that many bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory_resource>
#include <vector>

#include "extractor/stream_patch/patch_reader.h"
#include "platform/io_context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int fd = ::memfd_create("patch", 0);
    static std::vector<std::uint8_t> source = [] {
        std::vector<std::uint8_t> bytes(4096);
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
        return bytes;
    }();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        std::abort();
    auto& io = platform::IoContext::process();
    auto header = stream_patch::readPatchHeader(io, fd);
    // Huge outputs only cost time.
    if (header && header->new_size > (std::uint64_t{1} << 24))
        return 0;
    auto reader = stream_patch::openPatchReader(std::pmr::new_delete_resource(), io, fd,
                                                stream_patch::MemorySource{source.data(), source.size()});
    if (!reader)
        return 0;
    std::vector<std::uint8_t> buffer(1 + size % 8191);
    std::uint64_t total = 0;
    for (;;) {
        auto n = (*reader)->read(buffer);
        if (!n)
            break;
        if (*n == 0) {
            if (!(*reader)->done() || total != header->new_size)
                std::abort();
            break;
        }
        total += *n;
        if (total > header->new_size)
            std::abort();
    }
    return 0;
}
