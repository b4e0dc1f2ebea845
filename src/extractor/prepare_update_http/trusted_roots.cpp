/*
 * Gathers the PEM text of two keychain files below the directory named by an environment variable,
 * and yields no PEM at all when that variable is unset or empty.
 */
#include "extractor/prepare_update_http/trusted_roots.h"

#include <cstdlib>
#include <string_view>

#include "platform/system_paths.h"

namespace prepare_update_http {

namespace {

constexpr std::size_t kMaxKeychainBytes = 64 * 1024 * 1024;

}  // namespace

base::Result<TrustedRoots> loadTrustedRoots(platform::IoContext& io) {
    const char* root = std::getenv(std::string(platform::kSystemRootVariable).c_str());
    if (root == nullptr || *root == '\0')
        return TrustedRoots{};
    std::string pem;
    for (std::string_view keychain : {std::string_view(kSystemRootsKeychain), std::string_view(kSystemKeychain)}) {
        auto file = io.openRead(AT_FDCWD, platform::systemPath(keychain, root), platform::Follow::Yes);
        if (!file) {
            if (file.error() == base::Error::FileNotFound)
                continue;
            return base::fail(file.error());
        }
        pem += TRY(platform::readAll(io, file->get(), kMaxKeychainBytes));
        // Keeps the last line of one bundle apart from the first line of the next when a file has
        // no final newline.
        pem += '\n';
    }
    return TrustedRoots{std::move(pem)};
}

}  // namespace prepare_update_http
