// Many requests at once on the calling thread, for the mirror's look-ahead, with the
// request conventions of HttpClient: all requests to an HTTP/2 server share one
// connection as multiplexed streams (at most kMaxStreamsPerConnection on one connection,
// never more than the server's SETTINGS_MAX_CONCURRENT_STREAMS); a server that speaks
// only HTTP/1.1 gets at most kMaxHostConnections keep-alive connections. Sinks are called
// from within wait(). Not thread-safe.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "fetch/curl_request.h"
#include "fetch/http.h"

namespace tw::fetch::detail {

class MultiClient {
public:
    using Id = std::uint64_t;
    struct Ended {
        Id id;
        // As HttpClient::get() would return it.
        Error error;
        FailureCause cause = FailureCause::None;
        // The system's reason of a transport failure (EMFILE for a socket), or 0.
        int osErrno = 0;
        // The response came over HTTP/2 or later, as one stream of a shared connection.
        bool multiplexed = false;
    };

    explicit MultiClient(const TlsTrust& trust);
    ~MultiClient();
    MultiClient(const MultiClient&) = delete;
    MultiClient& operator=(const MultiClient&) = delete;

    // How a stream shares its connection with the others.
    enum class Share {
        Even,
        // Sent after the other streams' data whenever both are ready: a big body that
        // would otherwise queue every small response behind its bytes.
        Background,
    };

    // Starts a GET. Fails without a request for a URL that get() would refuse.
    // `holdBack`, if set, is asked before each body chunk: true pauses the transfer
    // until resume().
    Result<Id> start(const std::string& url, ResponseSink& sink, Share share = Share::Even,
                     std::function<bool()> holdBack = {});
    // Ends a transfer at once; its sink is not called again.
    void cancel(Id id);
    // Continues a transfer whose sink held back a chunk.
    void resume(Id id);
    // The request has gone out on a connection. One that waits for a place (a stream on
    // a connection that the server holds full, or a connection being made) has not.
    bool sent(Id id) const;
    // Drives the transfers until at least one ends or about timeoutMs pass.
    std::vector<Ended> wait(int timeoutMs);

private:
    struct Transfer;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::fetch::detail
