// The update URL policy. Every URL that update preparation requests, and every redirect target,
// passes checkedUri first: a bounded printable byte string, a URI without user information,
// fragment, port 0 or "%" in the host, and either "https" to any host or "http" to a loopback
// address only. A "localhost" host (any ASCII case) is replaced by "127.0.0.1" so that the
// request never depends on name resolution for plain HTTP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace prepare_update_http {

inline constexpr std::size_t kMaxUpdateUrlBytes = 8192;

// A URL that passed the policy.
struct AcceptedUrl {
    std::string text;    // the URL as it is requested (with the localhost replacement)
    std::string scheme;  // "https" or "http"
    std::string host;    // as written, IPv6 literals with their brackets
    std::optional<std::uint16_t> port;
};

// Host names and header names compare without regard to ASCII case.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when the bytes are 1 to 8,192 long, none below 0x21 and none of "\" and 0x7F.
bool isUpdateUrlText(std::string_view text);

base::Result<AcceptedUrl> checkedUri(std::string_view url);

// Resolves a redirect's Location against the current URL (RFC 3986 reference resolution).
// An empty, oversized, non-printable or unresolvable Location is InvalidUpdateRedirect; the
// result is not yet checked against the policy.
base::Result<std::string> resolveRedirect(std::string_view current, std::string_view location);

}  // namespace prepare_update_http
