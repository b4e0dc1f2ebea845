/*
 * Performs HTTP GETs through libcurl's multi interface and offers each body as a stream that the
 * caller pulls. HttpClient holds the multi handle, the request headers and the roots; get()
 * creates a CurlResponse, whose start() pumps libcurl until the final head has arrived. After that
 * read() drives the same pump() on the caller's thread: libcurl's callbacks fill a pending buffer
 * and read() empties it, pausing and resuming the transfer as needed. Responses borrow the
 * client's handles and the cancellation, so they must be destroyed before either.
 */
#include "extractor/prepare_update_http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "extractor/prepare_update_http/checked_uri.h"

namespace prepare_update_http {

namespace {

using base::Error;
using base::fail;

constexpr long kBufferBytes = 64 * 1024;
// A response stops taking body bytes from libcurl while this much is waiting to be read.
constexpr std::size_t kPendingLimit = 64 * 1024;
// Bounds how long an idle poll can delay the next look at the cancellation.
constexpr int kPollMilliseconds = 50;
// A response's head (with any interim heads before it) and the trailers of a chunked body, taken
// together, end the transfer past this many bytes: libcurl keeps every trailer line, so endless
// trailers would otherwise grow memory until the deadline. A normal head is a few KiB.
constexpr std::size_t kHeadBytesLimit = 64 * 1024;
// libcurl has no way to switch its connect timeout off (0 means its 300-second default), so a day
// stands in for none: the caller's deadline and cancellation decide how long a connect may take.
constexpr long kConnectTimeoutMilliseconds = 24L * 60 * 60 * 1000;

// Groups libcurl's codes into the errors callers tell apart. CURLE_OK would fall into the default
// and become Unexpected, so callers test for success first.
Error errorFromCurl(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return Error::UnknownHostName;
    case CURLE_COULDNT_CONNECT:
        return Error::ConnectionRefused;
    case CURLE_OPERATION_TIMEDOUT:
        return Error::ConnectionTimedOut;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
        return Error::ConnectionResetByPeer;
    case CURLE_PARTIAL_FILE:
        return Error::TruncatedUpdateDownload;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return Error::TlsCertificateRejected;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
        return Error::TlsFailure;
    case CURLE_OUT_OF_MEMORY:
        return Error::OutOfMemory;
    case CURLE_ABORTED_BY_CALLBACK:
        return Error::Canceled;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_RANGE_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
        return Error::HttpProtocolError;
    default:
        return Error::Unexpected;
    }
}

std::string_view trimmed(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Gives nothing for an empty or non-digit value, as if the header were absent. A number too large
// for 64 bits becomes UINT64_MAX instead of wrapping, so a size check still sees it as huge.
std::optional<std::uint64_t> parseContentLength(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, so the step below cannot overflow. With 1844674407370955161 so
        // far, a next digit of 5 gives exactly UINT64_MAX and passes, while 6 saturates.
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Global initialization has to come before other libcurl use; call_once makes clients created at
// the same time on several threads wait for a single run.
void initializeCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlResponse final : public HttpResponse {
public:
    CurlResponse(CURLM* multi, const Cancellation& cancellation) : m_multi(multi), m_cancellation(cancellation) {}
    ~CurlResponse() override {
        if (m_easy == nullptr)
            return;
        // The connection is never kept: removing the transfer closes it.
        if (m_added)
            curl_multi_remove_handle(m_multi, m_easy);
        // The easy handle has to leave the multi handle before it is cleaned up, hence the order
        // here.
        curl_easy_cleanup(m_easy);
    }

    // Returns once the final head is complete, so status(), contentLength() and location() are
    // settled before the caller sees the response. On failure the destructor releases whatever was
    // set up.
    base::Result<void> start(const std::string& url, const TrustedRoots& roots, curl_slist* headers) {
        m_easy = curl_easy_init();
        if (m_easy == nullptr)
            return fail(Error::OutOfMemory);
        bool set = true;
        // Remembers the first failure and skips the options after it, so one test at the end
        // covers them all. libcurl reads numeric options as long, which is why the constants carry
        // an L or a cast.
        auto option = [&](CURLoption name, auto value) { set = set && curl_easy_setopt(m_easy, name, value) == CURLE_OK; };
        option(CURLOPT_URL, url.c_str());
        option(CURLOPT_HTTPGET, 1L);
        // Transfers run on worker threads, where libcurl must not use signals for its timeouts.
        option(CURLOPT_NOSIGNAL, 1L);
        // A redirect comes back as an ordinary response, so the caller can check the target before
        // requesting it.
        option(CURLOPT_FOLLOWLOCATION, 0L);
        option(CURLOPT_PROTOCOLS_STR, "http,https");
        option(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // This sets the lowest accepted version, TLS 1.2; newer ones may still be negotiated.
        option(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        option(CURLOPT_SSL_VERIFYPEER, 1L);
        option(CURLOPT_SSL_VERIFYHOST, 2L);
        option(CURLOPT_PROXY, "");
        option(CURLOPT_FORBID_REUSE, 1L);
        option(CURLOPT_FRESH_CONNECT, 1L);
        // The body is delivered without undoing any Content-Encoding, so the bytes counted can be
        // compared with Content-Length.
        option(CURLOPT_HTTP_CONTENT_DECODING, 0L);
        // libcurl keeps the pointer and does not copy the list, so the list must live as long as
        // the transfer.
        option(CURLOPT_HTTPHEADER, headers);
        option(CURLOPT_BUFFERSIZE, kBufferBytes);
        option(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMilliseconds);
        option(CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
        option(CURLOPT_HEADERDATA, this);
        option(CURLOPT_WRITEFUNCTION, &CurlResponse::onBody);
        option(CURLOPT_WRITEDATA, this);
        if (roots.pem) {
            // CURL_BLOB_COPY makes libcurl take its own copy, so this local blob may go out of
            // scope. The cast is needed only because the field is a non-const pointer.
            curl_blob blob{const_cast<char*>(roots.pem->data()), roots.pem->size(), CURL_BLOB_COPY};
            option(CURLOPT_CAINFO_BLOB, &blob);
            // Clears libcurl's default certificate file and directory, leaving the given PEM data
            // as the source of roots. The casts pass a real pointer through the variadic call.
            option(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
            option(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (!set)
            return fail(Error::Unexpected);
        if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK)
            return fail(Error::Unexpected);
        m_added = true;

        while (!m_headComplete && !m_done) {
            if (m_cancellation.canceled())
                return fail(Error::Canceled);
            TRY(pump());
        }
        // The transfer ended without a full head. If libcurl still calls that a success, the reply
        // was not usable HTTP.
        if (!m_headComplete)
            return fail(m_result == CURLE_OK ? Error::HttpProtocolError : failure());
        return base::ok();
    }

    long status() const override { return m_status; }
    std::optional<std::uint64_t> contentLength() const override { return m_contentLength; }
    const std::optional<std::string>& location() const override { return m_location; }

    // Hands out pending bytes first and looks at the end of the transfer only when none are left,
    // so data that arrived before a failure is still delivered. A return of 0 for a non-empty
    // buffer means the body ended without an error.
    base::Result<std::size_t> read(std::span<std::uint8_t> buffer) override {
        if (buffer.empty())
            return 0;
        for (;;) {
            if (m_pendingOffset < m_pending.size()) {
                std::size_t n = std::min(buffer.size(), m_pending.size() - m_pendingOffset);
                std::memcpy(buffer.data(), m_pending.data() + m_pendingOffset, n);
                m_pendingOffset += n;
                return n;
            }
            if (m_done) {
                if (m_result != CURLE_OK)
                    return fail(failure());
                return 0;
            }
            if (m_cancellation.canceled())
                return fail(Error::Canceled);
            if (m_paused) {
                // Cleared before resuming, because the resume may call body() at once and that
                // call may pause the transfer again.
                m_paused = false;
                // Resuming may hand over the held-back bytes at once.
                if (curl_easy_pause(m_easy, CURLPAUSE_CONT) != CURLE_OK)
                    return fail(Error::Unexpected);
                continue;
            }
            TRY(pump());
        }
    }

private:
    // The error of a transfer that libcurl ended with m_result.
    Error failure() const {
        // Stopping in onHeader reaches libcurl as a write error, which errorFromCurl would report
        // as Unexpected; the flag keeps the real cause.
        if (m_headTooLarge)
            return Error::HttpProtocolError;
        // libcurl reports a header line longer than its own limit as running out of memory: a
        // fault of the server, not of this machine.
        if (m_result == CURLE_OUT_OF_MEMORY && !m_headComplete)
            return Error::HttpProtocolError;
        return errorFromCurl(m_result);
    }

    // Lets libcurl move the transfer on, waiting up to one poll interval for the network.
    base::Result<void> pump() {
        // These snapshots show whether the perform call changed anything the caller is waiting
        // for.
        bool doneBefore = m_done;
        bool headBefore = m_headComplete;
        std::size_t pendingBefore = m_pending.size() - m_pendingOffset;
        int running = 0;
        if (curl_multi_perform(m_multi, &running) != CURLM_OK)
            return fail(Error::Unexpected);
        int queued = 0;
        // The result of a finished transfer is available only through this message queue, so it is
        // emptied after each perform.
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy) {
                m_done = true;
                m_result = message->data.result;
            }
        }
        bool progressed = m_done != doneBefore || m_headComplete != headBefore ||
                          m_pending.size() - m_pendingOffset != pendingBefore;
        // Polls only when nothing changed, so new bytes or a finished head reach the caller
        // without delay. A paused transfer skips the wait too, since it is read() that has to
        // resume it.
        if (!progressed && !m_paused && curl_multi_poll(m_multi, nullptr, 0, kPollMilliseconds, nullptr) != CURLM_OK)
            return fail(Error::Unexpected);
        return base::ok();
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
        auto* response = static_cast<CurlResponse*>(self);
        std::size_t length = size * count;
        // Counted before header() gets the line, because header() ignores trailers and they must
        // count as well. A head of 60,000 bytes and 5,537 bytes of trailers make 65,537, one past
        // the limit.
        response->m_headBytes += length;
        if (response->m_headBytes > kHeadBytesLimit) {
            response->m_headTooLarge = true;
            return 0;  // a short count ends the transfer
        }
        response->header(std::string_view(data, length));
        return length;
    }

    void header(std::string_view line) {
        if (m_headComplete)
            return;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            // A new response block: an interim 1xx response is replaced by the final one.
            m_status = 0;
            m_contentLength.reset();
            m_location.reset();
            std::size_t space = line.find(' ');
            if (space != std::string_view::npos) {
                // In "HTTP/1.1 200 OK" the first space is at index 8, so the code is the three
                // bytes from index 9. Anything but three digits leaves the status at 0.
                std::string_view code = line.substr(space + 1, 3);
                if (code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                    m_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
            }
            return;
        }
        if (trimmed(line).empty()) {
            // The blank line after a 1xx block does not end the head, since the final response is
            // still to come. A status that could not be read does end it, and the caller then sees
            // 0.
            if (m_status >= 200 || m_status == 0)
                m_headComplete = true;
            return;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        std::string_view name = line.substr(0, colon);
        // Trimming also removes the line ending that libcurl leaves on each header line. When a
        // header is repeated, the last value stays.
        std::string_view value = trimmed(line.substr(colon + 1));
        if (equalsIgnoringAsciiCase(name, "Content-Length"))
            m_contentLength = parseContentLength(value);
        else if (equalsIgnoringAsciiCase(name, "Location"))
            m_location = std::string(value);
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
        return static_cast<CurlResponse*>(self)->body(data, size * count);
    }

    std::size_t body(const char* data, std::size_t size) {
        // Storage is reused once everything in it has been read; until then read bytes stay in
        // front and m_pendingOffset skips them.
        if (m_pendingOffset == m_pending.size()) {
            m_pending.clear();
            m_pendingOffset = 0;
        }
        // The limit is tested before the chunk is added, so the buffer may pass it by one chunk:
        // with 65,535 bytes waiting, the next chunk is still taken whole. Pausing takes none of
        // the current chunk, and libcurl delivers it again after the resume.
        if (m_pending.size() - m_pendingOffset >= kPendingLimit) {
            m_paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        m_pending.insert(m_pending.end(), data, data + size);
        return size;
    }

    CURLM* m_multi;
    const Cancellation& m_cancellation;
    CURL* m_easy = nullptr;
    bool m_added = false;

    bool m_headComplete = false;
    std::size_t m_headBytes = 0;
    bool m_headTooLarge = false;
    long m_status = 0;
    std::optional<std::uint64_t> m_contentLength;
    std::optional<std::string> m_location;

    std::vector<std::uint8_t> m_pending;
    std::size_t m_pendingOffset = 0;
    bool m_paused = false;
    bool m_done = false;
    CURLcode m_result = CURLE_OK;
};

}  // namespace

// Owns what the responses share. The header list and multi handle may be null when create() fails
// halfway, so the destructor tests each one.
struct HttpClient::State {
    State(TrustedRoots trusted, const Cancellation& cancel) : roots(std::move(trusted)), cancellation(cancel) {}
    ~State() {
        if (headers != nullptr)
            curl_slist_free_all(headers);
        if (multi != nullptr)
            curl_multi_cleanup(multi);
    }
    TrustedRoots roots;
    const Cancellation& cancellation;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
};

HttpClient::HttpClient(TrustedRoots roots, const Cancellation& cancellation)
    : m_state(std::make_unique<State>(std::move(roots), cancellation)) {}

// Defined here because State is a complete type only in this source file.
HttpClient::~HttpClient() = default;

base::Result<std::unique_ptr<HttpClient>> HttpClient::create(TrustedRoots roots, const Cancellation& cancellation) {
    initializeCurlOnce();
    std::unique_ptr<HttpClient> client(new HttpClient(std::move(roots), cancellation));
    client->m_state->multi = curl_multi_init();
    client->m_state->headers = curl_slist_append(nullptr, "Accept-Encoding: identity");
    // Returning here destroys the client, and State's destructor frees whichever of the two was
    // created.
    if (client->m_state->multi == nullptr || client->m_state->headers == nullptr)
        return fail(Error::OutOfMemory);
    return client;
}

// If start() fails, the response is destroyed on return, which takes its transfer out of the
// shared multi handle.
base::Result<std::unique_ptr<HttpResponse>> HttpClient::get(const std::string& url) {
    auto response = std::make_unique<CurlResponse>(m_state->multi, m_state->cancellation);
    TRY(response->start(url, m_state->roots, m_state->headers));
    return std::unique_ptr<HttpResponse>(std::move(response));
}

}  // namespace prepare_update_http
