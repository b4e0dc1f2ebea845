/*
 * Decides which URLs may be requested and turns redirect targets into absolute URLs, using
 * uriparser for the grammar. checkedUri runs cheap byte and scheme checks, parses, and then
 * applies the policy to the parsed parts before it builds an AcceptedUrl with strings of its own.
 * resolveRedirect only combines two URLs, so its result has to go through checkedUri before it is
 * requested. Parsed parts are ranges into the input text, which must therefore outlive the
 * ParsedUri.
 */
#include "extractor/prepare_update_http/checked_uri.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace prepare_update_http {

namespace {

using base::Error;
using base::fail;

// Owns a parsed uriparser URI.
class ParsedUri {
public:
    // Zeroed so that get() never exposes indeterminate pointers, even before a parse.
    ParsedUri() { std::memset(&m_uri, 0, sizeof m_uri); }
    ~ParsedUri() {
        if (m_parsed)
            uriFreeUriMembersA(&m_uri);
    }
    // A copy would share the members uriparser allocated, and both destructors would free them.
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;

    bool parse(std::string_view text) {
        const char* errorPos = nullptr;
        m_parsed = uriParseSingleUriExA(&m_uri, text.data(), text.data() + text.size(), &errorPos) == URI_SUCCESS;
        return m_parsed;
    }
    UriUriA* get() { return &m_uri; }
    // For a URI that another uriparser call filled in: parse() never ran on it, so without this
    // the destructor would leave its members allocated.
    void markOwned() { m_parsed = true; }

private:
    UriUriA m_uri;
    bool m_parsed = false;
};

// Tells a part that is absent from one that is there but empty; view() gives an empty string for
// both.
bool present(const UriTextRangeA& range) { return range.first != nullptr; }
std::string_view view(const UriTextRangeA& range) {
    if (range.first == nullptr)
        return {};
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The parser also accepts relative references, so this insists on a scheme up front. "updates/a"
// has no colon and "a/b:c" has a slash before it; both are refused.
bool validScheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAsciiLetter(url[0]))
        return false;
    return std::all_of(url.begin() + 1, url.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return isAsciiLetter(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
    });
}

// Compares the 16 parsed bytes, so "::1" and "0:0:0:0:0:0:0:1" both match, whatever their
// spelling.
bool isLoopbackIp6(const UriIp6& address) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address.data, kLoopback.data(), kLoopback.size()) == 0;
}

}  // namespace

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // The sizes must match first, because this form of std::equal reads as many bytes from b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool isUpdateUrlText(std::string_view text) {
    if (text.empty() || text.size() > kMaxUpdateUrlBytes)
        return false;
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // fail the test against 0x21.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x21 || byte == '\\' || byte == 0x7F;
    });
}

base::Result<AcceptedUrl> checkedUri(std::string_view url) {
    if (!isUpdateUrlText(url))
        return fail(Error::InvalidUpdateUrl);
    if (!validScheme(url))
        return fail(Error::InvalidUpdateUrl);

    ParsedUri parsed;
    if (!parsed.parse(url))
        return fail(Error::InvalidUpdateUrl);
    const UriUriA& uri = *parsed.get();
    // Credentials and fragments have no place in an artifact request; an empty "@" part counts.
    if (present(uri.userInfo) || present(uri.fragment))
        return fail(Error::InvalidUpdateUrl);
    std::string_view host = view(uri.hostText);
    if (host.empty() || host.find('%') != std::string_view::npos)
        return fail(Error::InvalidUpdateUrl);

    std::optional<std::uint16_t> port;
    std::string_view portText = view(uri.portText);
    if (!portText.empty()) {
        // Digits only (the grammar guarantees it); a value beyond 65535 cannot be connected to.
        std::uint32_t value = 0;
        for (char c : portText) {
            if (!isDigit(c))
                return fail(Error::InvalidUpdateUrl);
            // The value is at most 65535 before each step, so the product fits in 32 bits however
            // many digits follow. "65536" goes through 6, 65, 655 and 6553 and is refused at the
            // last digit, while "00443" gives 443.
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 65535)
                return fail(Error::InvalidUpdateUrl);
        }
        if (value == 0)
            return fail(Error::InvalidUpdateUrl);
        port = static_cast<std::uint16_t>(value);
    }

    std::string_view scheme = view(uri.scheme);
    bool localhost = equalsIgnoringAsciiCase(host, "localhost");
    if (scheme == "http") {
        bool loopback = localhost || (uri.hostData.ip4 != nullptr && uri.hostData.ip4->data[0] == 127) ||
                        (uri.hostData.ip6 != nullptr && isLoopbackIp6(*uri.hostData.ip6));
        if (!loopback)
            return fail(Error::InsecureUpdateUrl);
    } else if (scheme != "https") {
        return fail(Error::InsecureUpdateUrl);
    }

    AcceptedUrl accepted;
    accepted.scheme = std::string(scheme);
    accepted.port = port;
    std::size_t hostStart = static_cast<std::size_t>(uri.hostText.first - url.data());
    std::size_t hostEnd = static_cast<std::size_t>(uri.hostText.afterLast - url.data());
    bool bracketed = uri.hostData.ip6 != nullptr || present(uri.hostData.ipFuture);
    if (localhost) {
        accepted.text = std::string(url.substr(0, hostStart)) + "127.0.0.1" + std::string(url.substr(hostEnd));
        accepted.host = "127.0.0.1";
    } else {
        accepted.text = std::string(url);
        // The parsed host text leaves out the brackets of an IP literal, so they are put back
        // here.
        accepted.host = bracketed ? "[" + std::string(host) + "]" : std::string(host);
    }
    return accepted;
}

base::Result<std::string> resolveRedirect(std::string_view current, std::string_view location) {
    if (!isUpdateUrlText(location))
        return fail(Error::InvalidUpdateRedirect);
    ParsedUri base;
    ParsedUri reference;
    if (!base.parse(current) || !reference.parse(location))
        return fail(Error::InvalidUpdateRedirect);
    ParsedUri resolved;
    if (uriAddBaseUriExA(resolved.get(), reference.get(), base.get(), URI_RESOLVE_STRICTLY) != URI_SUCCESS)
        return fail(Error::InvalidUpdateRedirect);
    resolved.markOwned();
    int required = 0;
    if (uriToStringCharsRequiredA(resolved.get(), &required) != URI_SUCCESS)
        return fail(Error::InvalidUpdateRedirect);
    // The required count leaves out the terminating zero, hence the extra byte here and in the
    // size passed below.
    std::vector<char> text(static_cast<std::size_t>(required) + 1);
    if (uriToStringA(text.data(), resolved.get(), required + 1, nullptr) != URI_SUCCESS)
        return fail(Error::InvalidUpdateRedirect);
    return std::string(text.data());
}

}  // namespace prepare_update_http
