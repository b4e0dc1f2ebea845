// The trusted root certificates for HTTPS. With MACOS_SYSTEM_ROOT set, the two system keychain
// files below it are read as PEM bundles and are the only roots trusted; without it the
// system's own certificate store is used.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "platform/io_context.h"

namespace prepare_update_http {

inline constexpr const char* kSystemRootsKeychain = "/System/Library/Keychains/SystemRootCertificates.keychain";
inline constexpr const char* kSystemKeychain = "/Library/Keychains/System.keychain";

struct TrustedRoots {
    // PEM text of every root, or nothing for the system store.
    std::optional<std::string> pem;
};

// A keychain file that is missing adds no roots; one that cannot be read is an error.
base::Result<TrustedRoots> loadTrustedRoots(platform::IoContext& io);

}  // namespace prepare_update_http
