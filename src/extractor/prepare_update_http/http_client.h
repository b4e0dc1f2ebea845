// A minimal HTTP/1.1 client over libcurl for artifact downloads, used as a pull stream: get()
// returns once the response head has arrived, and the body is then read through the response's
// ByteReader as it arrives, holding at most about 64 KiB of it at any time.
//
// Fixed behaviour: GET only, HTTP/1.1, http and https only, TLS 1.2 or newer with peer and host
// verification against the given roots, no redirects followed, no proxy (the environment's proxy
// variables are ignored), no content decoding (the body arrives as sent; chunked framing is
// removed), "Accept-Encoding: identity", and a new connection for every request, closed when the
// response is destroyed. Waiting for the network checks the cancellation every 50 ms; the client
// sets no time limit of its own, not even on connecting: the caller's cancellation ends a stall.
// A response whose head and trailers together pass 64 KiB, or that has a header line longer than
// libcurl takes, ends with HttpProtocolError.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "extractor/prepare_update_http/cancellation.h"
#include "extractor/prepare_update_http/trusted_roots.h"
#include "platform/byte_reader.h"

namespace prepare_update_http {

class HttpResponse : public platform::ByteReader {
public:
    ~HttpResponse() override = default;
    virtual long status() const = 0;
    // The final response's headers (a 1xx interim response is skipped). Content-Length is absent
    // when not sent; a value too large for 64 bits reads as UINT64_MAX.
    virtual std::optional<std::uint64_t> contentLength() const = 0;
    virtual const std::optional<std::string>& location() const = 0;
};

class HttpClient {
public:
    static base::Result<std::unique_ptr<HttpClient>> create(TrustedRoots roots, const Cancellation& cancellation);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends the request and waits for the response head. One response at a time.
    base::Result<std::unique_ptr<HttpResponse>> get(const std::string& url);

private:
    HttpClient(TrustedRoots roots, const Cancellation& cancellation);
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace prepare_update_http
