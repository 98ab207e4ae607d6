// A loopback TLS server for generated sites that speaks HTTP/2 (by ALPN) or, when told
// to, only HTTP/1.1, and that can break a response on purpose. It records every request
// and how many requests it served at once, so a test can hold a client to the limits.
//
//   SiteServer server(SiteServer::Protocol::Http2);
//   server.put("/d/", {.type = "text/html", .body = "<title>Index of /d/</title>..."});
//   server.put("/d/f", {.body = bytes, .gzip = true});
//   server.put("/d/bad", {.body = bytes, .fault = SiteServer::Fault::ResetMidBody});
//   server.url("/d/")    // https://127.0.0.1:<port>/d/
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tw::test {

class SiteServer {
public:
    enum class Protocol { Http2, Http1Only };
    enum class Fault {
        None,
        // Half the body, then a TCP reset of the whole connection.
        ResetMidBody,
        // The full length is declared, half the body is sent, and the response ends.
        ShortBody,
        // Over HTTP/1.1: nothing is sent until releaseStalls().
        Stall,
    };
    struct Reply {
        int status = 200;
        // No Content-Type header when empty.
        std::string type;
        std::string body;
        std::string location;
        // Sent gzip-encoded to a client that accepts it.
        bool gzip = false;
        Fault fault = Fault::None;
        // Sent as Retry-After (seconds) when not negative.
        int retryAfter = -1;
        // Over HTTP/1.1: how long the server works on it before it answers. It counts as
        // in progress meanwhile, even once its client has gone.
        int thinkMs = 0;
    };

    // The certificate is testPki()'s good one unless `wrongHost`, which names another host.
    explicit SiteServer(Protocol protocol, bool wrongHost = false, std::uint32_t maxStreams = 100);
    ~SiteServer();
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    // Targets are matched with their query; a target with a query that is not in the
    // table gets the answer of its path, as a server index ignores its sort parameters.
    // Anything else is a 404.
    void put(const std::string& target, Reply reply);
    void clear();
    // A server that pushes back: while more than `busyAbove` requests are in progress,
    // every `every`-th request that arrives is answered `status` (503, 429) with an
    // optional Retry-After, whatever its target. A client that sends one request at a
    // time never sees it.
    struct PushBack {
        int status = 503;
        int busyAbove = 1;
        int every = 3;
        int retryAfter = -1;
        // When set, only requests for this target are counted and refused.
        std::string only{};
    };
    void setPushBack(std::optional<PushBack> pushBack);
    // Answers targets that are not in the table, when it gives an answer.
    void setFallback(std::function<std::optional<Reply>(const std::string& target)> fallback);
    std::string url(const std::string& path) const;
    int port() const { return port_; }

    // Requests and limits seen since the last call.
    struct Seen {
        std::vector<std::string> targets;
        // The most requests in progress at once on one connection, and on all of them
        // (from reading a request to the end of writing its response).
        int maxStreams = 0;
        int maxInFlight = 0;
    };
    Seen takeSeen();
    // The same, left in place.
    Seen peekSeen();
    // Waits (up to 5 s) until no request is in progress, so that what an earlier client
    // left behind is not counted against the next one.
    void waitIdle();
    void releaseStalls();

private:
    struct Conn;
    void acceptLoop();
    void serve(int fd);
    void serveHttp1(Conn& c);
    void serveHttp2(Conn& c);
    bool lookup(const std::string& target, Reply& out);
    void noteStreams(int open);
    void noteRequest(int delta);
    // An HTTP/1.1 response is complete and about to be written: the request no longer
    // counts for push-back, so that a client that has read it and sends its next
    // request on another connection does not find it still counted.
    void noteResponded();

    Protocol protocol_;
    std::uint32_t maxStreams_;
    void* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::function<std::optional<Reply>(const std::string&)> fallback_;
    // Connections are served on detached threads; the destructor waits for them.
    std::condition_variable idle_;
    int workers_ = 0;
    std::vector<int> fds_;
    Seen seen_;
    int inFlight_ = 0;
    std::optional<PushBack> pushBack_;
    int busySeen_ = 0;
    // Requests in progress, as push-back counts them.
    int load_ = 0;
    bool released_ = false;
    std::condition_variable release_;
};

}  // namespace tw::test
