// The update URL policy and redirect resolution on arbitrary bytes. An accepted URL must be
// accepted again unchanged (the localhost replacement is done once), and a resolved redirect
// target is itself put through the policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extractor/prepare_update_http/checked_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto accepted = prepare_update_http::checkedUri(input);
    if (accepted) {
        if (accepted->scheme != "https" && accepted->scheme != "http")
            std::abort();
        if (accepted->host.empty())
            std::abort();
        auto again = prepare_update_http::checkedUri(accepted->text);
        if (!again || again->text != accepted->text || again->host != accepted->host || again->port != accepted->port)
            std::abort();
    }
    auto resolved = prepare_update_http::resolveRedirect("https://updates.example:8443/channel/file?x=1", input);
    if (resolved)
        (void)prepare_update_http::checkedUri(*resolved);
    return 0;
}
