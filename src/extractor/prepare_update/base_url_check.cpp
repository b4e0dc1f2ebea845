// The request's base URL check. Until the update URL policy of the download layer lands here,
// this is a conservative subset of it: an https URL, or an http URL on a loopback host, with a
// host, without user information, query or fragment, and made of visible ASCII only.
#include "extractor/prepare_update/request.h"

namespace prepare_update {

using base::Error;
using base::Result;

Result<void> checkBaseUrl(std::string_view url) {
    if (url.empty() || url.size() > 8192)
        return base::fail(Error::InvalidUpdateUrl);
    for (unsigned char c : url) {
        if (c < 0x21 || c == '\\' || c >= 0x7F)
            return base::fail(Error::InvalidUpdateUrl);
    }
    if (url.find_first_of("?#") != std::string_view::npos)
        return base::fail(Error::InvalidUpdateUrl);
    std::string_view rest;
    bool secure = false;
    if (url.starts_with("https://")) {
        rest = url.substr(8);
        secure = true;
    } else if (url.starts_with("http://")) {
        rest = url.substr(7);
    } else {
        std::size_t colon = url.find(':');
        return base::fail(colon == 0 || colon == std::string_view::npos ? Error::InvalidUpdateUrl
                                                                        : Error::InsecureUpdateUrl);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        authority.find('%') != std::string_view::npos)
        return base::fail(Error::InvalidUpdateUrl);
    if (secure)
        return base::ok();
    std::string_view host = authority;
    if (host.starts_with("[")) {
        host = host.substr(0, host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    std::string lower(host);
    for (char& c : lower)
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower == "localhost" || lower == "[::1]" || lower.starts_with("127."))
        return base::ok();
    return base::fail(Error::InsecureUpdateUrl);
}

}  // namespace prepare_update
