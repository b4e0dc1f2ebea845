#include "extractor/prepare_update_http/trusted_roots.h"

#include <cstdlib>
#include <string_view>

namespace prepare_update_http {

namespace {

constexpr std::size_t kMaxKeychainBytes = 64 * 1024 * 1024;

std::optional<std::string> systemRoot() {
    const char* root = std::getenv("MACOS_SYSTEM_ROOT");
    if (root == nullptr || *root == '\0')
        return std::nullopt;
    std::string text(root);
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

base::Result<TrustedRoots> loadTrustedRoots(platform::IoContext& io) {
    std::optional<std::string> root = systemRoot();
    if (!root)
        return TrustedRoots{};
    std::string pem;
    for (std::string_view keychain : {std::string_view(kSystemRootsKeychain), std::string_view(kSystemKeychain)}) {
        auto file = io.openRead(AT_FDCWD, *root + std::string(keychain), platform::Follow::Yes);
        if (!file) {
            if (file.error() == base::Error::FileNotFound)
                continue;
            return base::fail(file.error());
        }
        pem += TRY(platform::readAll(io, file->get(), kMaxKeychainBytes));
        pem += '\n';
    }
    return TrustedRoots{std::move(pem)};
}

}  // namespace prepare_update_http
