// Many requests at once on the calling thread, for the mirror's engine: a seam of the
// fetch module's own, so that a simulation can stand in for the network. The one made
// with libcurl (makeCurlTransport) keeps the request conventions of HttpClient: all
// requests to an HTTP/2 server share its connections as multiplexed streams (never more
// on one connection than the server's SETTINGS_MAX_CONCURRENT_STREAMS), and a server
// that speaks only HTTP/1.1 gets at most kMaxHostConnections keep-alive connections.
// Sinks are called from within wait(). Not thread-safe.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clock.h"
#include "core/error.h"
#include "failure.h"
#include "fetch/http.h"

namespace tw::fetch::detail {

class Transport {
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

    // How a stream shares its connection with the others.
    enum class Share {
        Even,
        // Sent after the other streams' data whenever both are ready: a big body that
        // would otherwise queue every small response behind its bytes.
        Background,
    };

    virtual ~Transport() = default;

    // Starts a GET. Fails without a request for a URL that HttpClient::get() would refuse.
    // `holdBack`, if set, is asked before each body chunk: true pauses the transfer
    // until resume().
    virtual Result<Id> start(const std::string& url, ResponseSink& sink, Share share = Share::Even,
                             std::function<bool()> holdBack = {}) = 0;
    // Ends a transfer at once; its sink is not called again.
    virtual void cancel(Id id) = 0;
    // Continues a transfer whose sink held back a chunk.
    virtual void resume(Id id) = 0;
    // The request has gone out on a connection. One that waits for a place (a stream on
    // a connection that the server holds full, or a connection being made) has not.
    virtual bool sent(Id id) const = 0;
    // Drives the transfers until at least one ends or about `timeout` passes.
    virtual std::vector<Ended> wait(Duration timeout) = 0;
};

std::unique_ptr<Transport> makeCurlTransport(const TlsTrust& trust);

}  // namespace tw::fetch::detail
