// apply-patch SOURCE PATCH OUT
//
// Rebuilds the next archive from SOURCE (read whole into memory) and the streaming patch PATCH,
// and writes it to OUT. The output goes to a temporary file beside OUT that replaces OUT only
// after the patch reader has verified its end (every block read to its end, every checksum
// matched); on any failure OUT is left untouched and the temporary file removed. Prints
// "wrote N bytes" and exits 0, or prints "error: Name" on standard error and exits 1.
#include <fcntl.h>

#include <cstdio>
#include <memory_resource>
#include <string>
#include <vector>

#include "base/error.h"
#include "extractor/stream_patch/patch_reader.h"
#include "platform/io_context.h"

namespace {

using base::Result;

// The largest archive the update path accepts (16 GiB).
constexpr std::size_t kMaxSourceBytes = std::size_t{16} << 30;

Result<std::uint64_t> run(const char* sourcePath, const char* patchPath, const std::string& outPath) {
    auto& io = platform::IoContext::process();
    std::pmr::memory_resource* allocator = std::pmr::new_delete_resource();

    platform::UniqueFd sourceFile = TRY(io.openRead(AT_FDCWD, sourcePath, platform::Follow::Yes));
    std::vector<std::uint8_t> source = TRY(platform::readWholeFile(io, sourceFile.get(), kMaxSourceBytes));
    sourceFile.reset();
    platform::UniqueFd patch = TRY(io.openRead(AT_FDCWD, patchPath, platform::Follow::Yes));
    stream_patch::MemorySource memory{source.data(), source.size()};
    auto reader = TRY(stream_patch::openPatchReader(allocator, io, patch.get(), memory));

    std::size_t slash = outPath.rfind('/');
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : outPath.substr(0, slash));
    std::string name = slash == std::string::npos ? outPath : outPath.substr(slash + 1);
    platform::UniqueFd dir = TRY(io.openDir(AT_FDCWD, folder, platform::Follow::Yes));
    std::string temporary = platform::randomTemporaryName(io);
    platform::UniqueFd out = TRY(io.createFile(dir.get(), temporary, 0644, platform::CreateMode::Exclusive));

    auto written = [&]() -> Result<std::uint64_t> {
        std::vector<std::uint8_t> buffer(256 * 1024);
        std::uint64_t total = 0;
        for (;;) {
            std::size_t n = TRY(reader->read(buffer));
            if (n == 0)
                break;
            TRY(io.writeAll(out.get(), std::span<const std::uint8_t>(buffer.data(), n)));
            total += n;
        }
        if (!reader->done())
            return base::fail(base::Error::IncompleteUpdatePatch);
        TRY(io.sync(out.get()));
        out.reset();
        TRY(io.rename(dir.get(), temporary, dir.get(), name));
        return total;
    }();
    if (!written) {
        out.reset();
        (void)io.unlink(dir.get(), temporary);
    }
    reader->deinit();
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: apply-patch SOURCE PATCH OUT\n");
        return 2;
    }
    auto written = run(argv[1], argv[2], argv[3]);
    if (!written) {
        std::fprintf(stderr, "error: %s\n", std::string(base::name(written.error())).c_str());
        return 1;
    }
    std::printf("wrote %llu bytes\n", static_cast<unsigned long long>(*written));
    return 0;
}
