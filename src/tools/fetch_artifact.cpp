// fetch-artifact URL OUT
//
// Downloads URL under the update download rules (URL policy, redirects, caps, deadline) into
// the new file OUT. Prints the number of bytes written and exits 0, or prints the error's name,
// removes OUT and exits 1. Trusted roots come from the keychain files below MACOS_SYSTEM_ROOT
// when it is set.
#include <fcntl.h>

#include <cstdio>
#include <memory_resource>
#include <string>

#include "base/error.h"
#include "extractor/prepare_update_http/download_context.h"
#include "extractor/prepare_update_http/fetch.h"
#include "platform/io_context.h"

namespace {

base::Result<std::uint64_t> run(const char* url, const char* outPath) {
    auto& io = platform::IoContext::process();
    platform::UniqueFd out = TRY(io.createFile(AT_FDCWD, outPath, 0644, platform::CreateMode::Exclusive));
    prepare_update_http::download::Context context{io, out.get()};
    auto fetched = prepare_update_http::fetch(std::pmr::new_delete_resource(), io, url, context);
    if (!fetched) {
        (void)io.unlink(AT_FDCWD, outPath);
        return base::fail(fetched.error());
    }
    platform::FileStat stat = TRY(io.fstat(out.get()));
    return stat.size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch-artifact URL OUT\n");
        return 2;
    }
    auto fetched = run(argv[1], argv[2]);
    if (!fetched) {
        std::printf("error: %s\n", std::string(base::name(fetched.error())).c_str());
        return 1;
    }
    std::printf("%llu bytes\n", static_cast<unsigned long long>(*fetched));
    return 0;
}
