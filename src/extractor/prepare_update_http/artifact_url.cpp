/*
 * Builds the request URL in one string from the caller's allocator and turns a failed allocation
 * into OutOfMemory. Only the artifact name is escaped; the base URL, less its trailing slashes,
 * and the transaction id go in as given.
 */
#include "extractor/prepare_update_http/artifact_url.h"

#include <new>

namespace prepare_update {

void appendPercentEncoded(std::pmr::string& out, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '-' || byte == '.' || byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
            continue;
        }
        out.push_back('%');
        // The high four bits come first: a space, 0x20, gives digits 2 and 0, so "%20".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0xF]);
    }
}

base::Result<std::pmr::string> artifactUrl(std::pmr::memory_resource* allocator, std::string_view baseUrl,
                                           std::string_view artifactName, std::string_view transactionId) {
    while (!baseUrl.empty() && baseUrl.back() == '/')
        baseUrl.remove_suffix(1);
    try {
        std::pmr::string url(allocator);
        // Each name byte may grow to three and "?cache=" takes 7, so the appends below need no
        // second allocation.
        url.reserve(baseUrl.size() + 1 + artifactName.size() * 3 + 7 + transactionId.size());
        url.append(baseUrl);
        url.push_back('/');
        appendPercentEncoded(url, artifactName);
        url.append("?cache=");
        url.append(transactionId);
        return url;
    } catch (const std::bad_alloc&) {
        return base::fail(base::Error::OutOfMemory);
    }
}

}  // namespace prepare_update
