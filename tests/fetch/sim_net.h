// A simulated network in virtual time, for the mirror's real engine: a server that
// serves a tree as autoindex pages, a link with a round-trip time, a bandwidth shared
// by the streams in flight, a per-connection stream limit, optional push-back, a loss
// rate that limits each connection's window (each with its luck, if asked) and a reset
// of one stream, and a client side that chooses connections as libcurl does. No
// sockets, no sleeps: time moves only when the engine waits, from one event to the next.
//
//   Tree   names, sizes and nesting: recorded from a real runtime tree, or generated
//   Site   the server's answers for a tree: listings in nginx's style, file bodies
//   Net    the transport and the clock the engine runs on
//
// The model, per request: it leaves the client once a connection has room for it (a
// new connection is ready two round trips after it is opened: TCP, then TLS), its first
// byte arrives one round trip later, and its bytes then arrive at the rate it gets:
// the link's bandwidth shared fairly among connections, each connection held to its
// loss-limited window per round trip (Mathis: MSS * sqrt(3 / (2 * loss)) / RTT), and a
// connection's share split among its streams by their HTTP/2 weights. A cancelled
// stream goes on using its share until the cancel has reached the server.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "transport.h"

namespace tw::test::sim {

using fetch::detail::Duration;
using fetch::detail::TimePoint;

// A directory tree: every entry by its path below the root ("lib/server/libjvm.so"),
// directories without a trailing "/".
struct Tree {
    struct Entry {
        std::string path;
        bool dir = false;
        std::int64_t size = 0;
    };
    std::vector<Entry> entries;

    // A shape file: "d PATH" and "f SIZE PATH" lines, "#" comments.
    static Tree load(const std::string& file);
    // A random tree of `nodes` entries, seeded, shaped as a runtime tree is: directories
    // of 1 to `fanOut` entries nested up to `maxDepth` levels, `dirPercent` of entries a
    // directory; file sizes from empty to a few hundred KiB, and now and then one of a
    // few MiB up to 45 MB, near the root (as the big files of a runtime tree are: a big
    // file deep down would put its listings' round trips before its bytes, which no
    // engine can overlap).
    static Tree generate(std::uint32_t seed, int nodes, int fanOut = 30, int dirPercent = 15, int maxDepth = 6);
    // Only the files below `maxSize` bytes (and every directory).
    Tree withFilesBelow(std::int64_t maxSize) const;
};

class Site {
public:
    explicit Site(const Tree& tree);

    struct Response {
        int status = 404;
        std::string type;
        std::string page;        // a listing's page
        std::int64_t size = 0;   // a file's length
        std::uint32_t seed = 0;  // of a file's bytes (fillBody)
    };
    const Response& at(const std::string& target) const;

    static constexpr const char* kHost = "https://sim.test";
    std::string rootURL() const { return std::string(kHost) + "/t/"; }

    // What the walk stores, in its order: the URL of each file, and its path and size.
    struct File {
        std::string url;
        std::string path;
        std::int64_t size;
        std::uint32_t seed;
    };
    const std::vector<File>& files() const { return files_; }
    // Bytes of every response, pages included.
    std::int64_t bytes() const { return bytes_; }
    // Requests in the longest chain the tree makes: a node at depth d (the root at 0)
    // can be asked for once d listings have arrived.
    int levels() const { return levels_; }
    // Bytes of the responses at depth d and deeper, for each d.
    const std::vector<std::int64_t>& bytesFromDepth() const { return bytesFromDepth_; }

private:
    void add(const std::string& dir, const std::map<std::string, std::vector<const Tree::Entry*>>& children,
             int depth);

    std::map<std::string, Response> responses_;
    std::vector<File> files_;
    std::int64_t bytes_ = 0;
    int levels_ = 0;
    std::vector<std::int64_t> bytesFromDepth_;
    Response notFound_;
};

// The bytes of a file body: `n` bytes from `offset`, the same for the same seed.
void fillBody(std::uint32_t seed, std::int64_t offset, char* out, std::size_t n);

struct Link {
    Duration rtt{};
    double bytesPerSecond = 0;  // 0: unlimited
    double loss = 0;            // the share of packets lost, each way
    // Connections over a lossy path differ by the luck of their losses: each one's
    // window is scaled by a factor drawn log-uniformly between 1 / (1 + luck) and
    // 1 + luck, from `luckSeed`, in the order they are opened. 0: all alike.
    double luck = 0;
    std::uint32_t luckSeed = 0;
    // The server's SETTINGS_MAX_CONCURRENT_STREAMS.
    std::size_t serverStreams = 128;
    bool http1Only = false;
    // While more than `busyAbove` requests are in progress at the server, every
    // `every`-th request that arrives is refused with `status`.
    struct PushBack {
        int status = 503;
        int busyAbove = 1;
        int every = 3;
    };
    std::optional<PushBack> pushBack;
    // The first request for this target ("/t/lib/ct.sym") has its stream reset by the
    // server once half of its body has arrived.
    std::string resetOnce;
};

class Net final : public fetch::detail::Transport, public fetch::detail::Clock {
public:
    Net(const Site& site, Link link);
    ~Net() override;

    Result<Id> start(const std::string& url, fetch::ResponseSink& sink, Share share, std::function<bool()> holdBack,
                     Connection connection) override;
    void cancel(Id id) override;
    void resume(Id id) override;
    bool sent(Id id) const override;
    std::uint64_t connectionOf(Id id) const override;
    void spread(std::size_t streams, std::size_t connections, bool atOnce) override;
    std::vector<LinkSample> link() override;
    std::vector<Ended> wait(Duration timeout) override;

    TimePoint now() const override { return now_; }
    void sleepFor(Duration d) override { now_ += d; }

    // Virtual time since the net was made.
    Duration elapsed() const { return now_ - start_; }

    struct Stats {
        std::size_t requests = 0;
        std::size_t connections = 0;
        std::size_t maxInFlight = 0;       // sent and not yet complete, over all connections
        std::size_t maxOnConnection = 0;   // the same on one connection
        std::size_t refused = 0;
        // Requests of a target that was asked for before.
        std::size_t repeated = 0;
    };
    const Stats& stats() const { return stats_; }

private:
    struct Conn;
    struct Transfer;

    void place();
    void sendReady();
    void deliver(std::vector<Ended>& ended);
    void finish(Transfer& t, Error error, std::vector<Ended>& ended);
    TimePoint nextEvent(TimePoint deadline);
    void advance(TimePoint to);
    void computeRates();
    Conn& open(const std::string& host);
    std::size_t streamRoom(const Conn& c) const;
    void detach(Transfer& t);

    const Site& site_;
    Link link_;
    std::size_t clientStreams_ = 64;
    std::size_t clientConnections_ = 6;
    bool atOnce_ = false;
    TimePoint start_;
    TimePoint now_;
    Id nextId_ = 1;
    std::map<Id, std::unique_ptr<Transfer>> transfers_;
    std::vector<std::unique_ptr<Transfer>> ghosts_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::map<std::string, bool> knownHosts_;
    std::size_t arrivals_ = 0;
    std::set<std::string> asked_;
    std::mt19937 luck_;
    bool resetDone_ = false;
    Stats stats_;
};

}  // namespace tw::test::sim
