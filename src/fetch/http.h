// The HTTP client every request of Tarnwhistle goes through, with the request
// conventions fixed in one place: GET, our user agent, a time limit per request that
// covers its body, limits on connecting and on silence (the module's limits), at most
// 10 requests per redirect chain, gzip decoded, no cookies, HTTPS only (redirects
// included), certificates verified, proxies from the environment. libcurl stays behind
// this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::fetch {

inline constexpr std::string_view kUserAgent = "Velmoran-Tarnwhistle/1.0";
// The most a single onBody call delivers.
inline constexpr std::size_t kMaxChunk = 65536;

// Initialises libcurl once per process; later calls do nothing. HttpClient calls it
// before its first transfer, so a process that never downloads pays nothing for TLS.
// The window loads this module (and libcurl) only once its other threads run: the
// set-up relies on libcurl's thread-safe global initialisation (7.84 and later, built
// with it, as Debian 12's is).
void globalInit();

// How a client verifies the servers it talks to. The caller decides; nothing in this
// module reads the build's settings.
struct TlsTrust {
    std::string caFile;  // a PEM bundle that replaces the system's roots; empty: the system's roots
};

// The final response of a request, after any redirects.
struct ResponseHead {
    long status = 0;
    // The first Content-Type value, white space trimmed; empty when there is none.
    std::string contentType;
    // The body length the response declares; -1 when it declares none, or when the
    // client decodes a compressed body (a Content-Length then counts compressed bytes).
    std::int64_t declaredLength = -1;
    // The URL that produced this response, after redirects.
    std::string effectiveURL;
    // A Retry-After given in seconds; -1 without one.
    long retryAfterSeconds = -1;
};

// Receives one response. onHead runs exactly once for the final response before any
// body byte: for a 2xx status as soon as its headers are complete, otherwise at its
// first body byte or at its end. The body of a non-2xx response never reaches onBody.
// A failure returned by either stops the transfer and becomes the result of get().
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual Error onHead(const ResponseHead& head) = 0;
    // Body bytes as they arrive, decoded; at most kMaxChunk at a time.
    virtual Error onBody(std::string_view chunk) = 0;
};

// One connection pool: idle connections stay open for the next request to the same
// server. Not thread-safe; use one client per thread.
class HttpClient {
public:
    explicit HttpClient(const TlsTrust& trust);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a GET for `url` and feeds the response to `sink`. A URL that the request
    // builder refuses (requestURL in fetch/url.h) fails with the URL parser's error before
    // anything is sent. Otherwise returns the sink's failure, or the client's own one:
    // `GET "<url>": <cause>` for a transport or TLS failure, the redirect limit ("stopped
    // after 10 redirects"), a scheme other than https, the time limit, a silent
    // connection, a body that breaks off, or an exception thrown inside the sink
    // ("out of memory" for std::bad_alloc).
    Error get(const std::string& url, ResponseSink& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::fetch
