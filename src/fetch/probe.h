// What one request says about the server beyond its response: the protocol it spoke,
// the redirects it took, the certificate it was shown and the headers that decide how a
// body arrives. For a publisher's check of a download server (tarnwhistle-check); the
// install never probes. The request follows the same conventions as every other
// (HttpClient): the same user agent, time limits, redirects, HTTPS only and the same
// trust, so a server that fails the probe fails a player's install the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "fetch/http.h"

namespace tw::fetch {

struct ProbeResult {
    // The client's failure, worded as HttpClient::get() words it ("GET "<url>": the
    // certificate of ... is not trusted: ..."); empty when a response came.
    Error error;
    long status = 0;
    // After redirects; the Location of every redirect followed, in order.
    std::string finalURL;
    std::vector<std::string> redirects;
    // "HTTP/2", "HTTP/1.1", ... of the final response; empty without one.
    std::string protocol;
    bool http2 = false;
    // The final response's own headers, as sent: its Content-Length (nullopt without
    // one), and its Content-Encoding, Transfer-Encoding, Content-Type and Server ("" without).
    std::optional<std::int64_t> contentLength;
    std::string contentEncoding;
    std::string transferEncoding;
    std::string contentType;
    std::string server;  // its Server header
    // The server's own certificate as the connection presented it; empty where the
    // TLS library could not say (a failed handshake).
    std::string certSubject;
    std::string certIssuer;
    // Its end of validity in seconds since the epoch; nullopt where unknown.
    std::optional<std::int64_t> certNotAfter;
};

// GETs `url` on a connection of its own and stops once the final response's head is
// in: the body is not read.
ProbeResult probe(const std::string& url, const TlsTrust& trust);

}  // namespace tw::fetch
