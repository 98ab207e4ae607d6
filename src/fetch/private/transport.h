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

// "https://host:port" of a URL text: the unit of connections, windows and caps.
std::string hostKey(const std::string& url);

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
        // Sent before the others' data whenever both are ready: a big body over a link
        // whose losses hold each connection's window down, where it is the run's longest
        // wait.
        Foreground,
    };

    // Which connection a stream goes on.
    enum class Connection {
        // One that has room: a connection is shared.
        Any,
        // One made for it (an idle one is closed for it where the server has as many as
        // allowed): a big body, whose bytes would otherwise wait in one connection's
        // window with everything else's.
        Fresh,
    };

    virtual ~Transport() = default;

    // Starts a GET. Fails without a request for a URL that HttpClient::get() would refuse.
    // `holdBack`, if set, is asked before each body chunk: true pauses the transfer
    // until resume().
    virtual Result<Id> start(const std::string& url, ResponseSink& sink, Share share = Share::Even,
                             std::function<bool()> holdBack = {}, Connection connection = Connection::Any) = 0;
    // Ends a transfer at once; its sink is not called again.
    virtual void cancel(Id id) = 0;
    // Continues a transfer whose sink held back a chunk.
    virtual void resume(Id id) = 0;
    // The request has gone out on a connection. One that waits for a place (a stream on
    // a connection that the server holds full, or a connection being made) has not.
    virtual bool sent(Id id) const = 0;
    // The connection the transfer is on, 0 while it has none.
    virtual std::uint64_t connectionOf(Id id) const = 0;

    // How requests to a server that multiplexes spread over connections: at most
    // `streams` on one, at most `connections` to the server. A server's own
    // SETTINGS_MAX_CONCURRENT_STREAMS still holds each connection to its number. A
    // request that finds every connection full waits for one being made (PIPEWAIT),
    // unless `atOnce`: then it opens another at once.
    virtual void spread(std::size_t streams, std::size_t connections, bool atOnce) = 0;
    // What each connection in use has seen of the link: losses of segments that were
    // not the path's queue overflowing (the round trip was no longer than usual), that
    // is losses that hold the connection's window down whatever it sends.
    struct LinkSample {
        std::string host;
        std::uint64_t connection = 0;
        std::uint64_t losses = 0;
    };
    virtual std::vector<LinkSample> link() = 0;
    // Drives the transfers until at least one ends or about `timeout` passes.
    virtual std::vector<Ended> wait(Duration timeout) = 0;
};

std::unique_ptr<Transport> makeCurlTransport(const TlsTrust& trust);

}  // namespace tw::fetch::detail
