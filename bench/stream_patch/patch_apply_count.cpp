// patch_apply_count SOURCE PATCH
//
// Reads SOURCE into memory, applies PATCH through the streaming patch reader into a writer that
// only counts bytes, and prints the byte count and the seconds the application took (the source
// read excluded). Exit status 1 on any error.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <memory_resource>
#include <string>
#include <vector>

#include "base/error.h"
#include "extractor/stream_patch/patch_reader.h"
#include "platform/byte_writer.h"
#include "platform/io_context.h"

namespace {

class CountingWriter final : public platform::ByteWriter {
protected:
    base::Result<void> drain(std::span<const std::uint8_t>) override { return base::ok(); }
};

base::Result<std::uint64_t> run(const char* sourcePath, const char* patchPath, double& seconds) {
    auto& io = platform::IoContext::process();
    platform::UniqueFd sourceFile = TRY(io.openRead(AT_FDCWD, sourcePath, platform::Follow::Yes));
    std::vector<std::uint8_t> source = TRY(platform::readWholeFile(io, sourceFile.get(), std::uint64_t{16} << 30));
    platform::UniqueFd patch = TRY(io.openRead(AT_FDCWD, patchPath, platform::Follow::Yes));
    auto start = std::chrono::steady_clock::now();
    stream_patch::MemorySource memory{source.data(), source.size()};
    auto reader = TRY(stream_patch::openPatchReader(std::pmr::new_delete_resource(), io, patch.get(), memory));
    CountingWriter counter;
    // The tar indexer reads in 64 KiB pieces; so does this.
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        std::size_t n = TRY(reader->read(buffer));
        if (n == 0)
            break;
        TRY(counter.write(std::span<const std::uint8_t>(buffer.data(), n)));
    }
    TRY(counter.flush());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return counter.bytesWritten();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: patch_apply_count SOURCE PATCH\n");
        return 2;
    }
    double seconds = 0;
    auto bytes = run(argv[1], argv[2], seconds);
    if (!bytes) {
        std::fprintf(stderr, "error: %s\n", std::string(base::name(bytes.error())).c_str());
        return 1;
    }
    std::printf("%llu bytes in %.3f s\n", static_cast<unsigned long long>(*bytes), seconds);
    return 0;
}
