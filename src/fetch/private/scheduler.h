// What the mirror's look-ahead requests next, and when, and what follows a failure: the
// pure part of the pipelined source, with no network and no files, so that its rules
// can be tested as tables.
//
//   afterFailure  what follows a failed attempt at a node's turn, and the pause first
//   Ledger, Hold  what the look-ahead holds: nodes, page bytes, descriptors; one Hold
//                 per request made ahead gives back everything it took when it goes
//   candidates    links of listings in hand, in the walk's pre-order: files that their
//                listing shows big first, a few at a time; then what looks like a
//                directory; then the rest
//   horizon       the first link known to end the walk: nothing after it is requested
//   nearest first when a bound is full, a request nearer the walk than something held
//                 makes room: the furthest holding that is cheap to fetch again is
//                 dropped, and asked for again later
//   hosts         one window per server: how many requests made ahead may run there.
//                 The cap is the protocol's (streams on its connections, never more on
//                 one than the server takes; HTTP/1.1 connections), one place always
//                 left for the walk's own request. The window starts at the cap, halves
//                 on a push-back (503, 429, a reset stream or connection) down to 1,
//                 grows by 1/window on each success, and waits out a Retry-After. One
//                 host's window never holds another host's requests back.
//   spread        how many connections a multiplexing server's streams go over: one,
//                 or several once the link shows losses that hold each connection's
//                 window down
//   rivals        once it shows them, a big body in flight also goes over a fresh
//                 connection, and the first copy to arrive whole is kept
//
// The scheduler goes by the walk's own rules: followLink for what a link becomes (URL
// key and local name), Position for the order.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "failure.h"
#include "fetch_limits.h"
#include "node_source.h"

namespace tw::fetch::detail {

// ---- After a failure ----------------------------------------------------------------

// What follows a failed attempt at a node's turn.
enum class Then { Final, Again, AgainAlone };

struct Attempt {
    enum class Origin {
        Ahead,     // made ahead, ended before its turn
        Adopted,   // made ahead and still running at its turn: the walk's own since then
        Own,       // the walk's own request
        OwnAlone,  // the walk's own request, sent again with nothing else in flight
    };
    Origin origin = Origin::Own;
    FailureCause cause = FailureCause::None;
    // The status of the response, 0 when none came.
    long status = 0;
    // The response's Retry-After in seconds, -1 without one.
    long retryAfter = -1;
    // From sending the request to its failure.
    Duration took{};
    // The response came over a multiplexed connection.
    bool multiplexed = false;
    // Requests made ahead went to its server during this run.
    bool lookedAhead = false;
};

struct Decision {
    Then then = Then::Final;
    // How long to wait first, with nothing in flight, before asking alone.
    Duration pause{};
};

class Scheduler;

// ---- What the look-ahead holds --------------------------------------------------------

class Ledger {
public:
    struct Bounds {
        std::size_t maxAhead = kMaxAhead;
        std::int64_t maxHeldPageBytes = kMaxHeldPageBytes;
        std::size_t maxDescriptors = kMaxHeldDescriptors;
    };
    explicit Ledger(Bounds bounds) : bounds_(bounds) {}
    Ledger(const Ledger&) = delete;
    Ledger& operator=(const Ledger&) = delete;

    // One node fetched ahead and not yet stored, from its request to its turn.
    class Hold {
    public:
        Hold() = default;
        Hold(Hold&& o) noexcept { *this = std::move(o); }
        Hold& operator=(Hold&& o) noexcept;
        ~Hold() { release(); }

        // A descriptor for a body in a file of its own; false when none is left.
        bool takeDescriptor();
        bool pageRoomFor(std::int64_t bytes) const;
        void addPageBytes(std::int64_t bytes);
        // Body bytes received: what dropping it would cost.
        void addBodyBytes(std::int64_t bytes);
        // The walk waits for it: it is not dropped to make room.
        void pin();
        // Dropping it and asking again costs little: the walk does not wait for it, and it
        // has received little.
        bool cheapToAskAgain() const;
        // Gives back everything it holds.
        void release();
        explicit operator bool() const { return ledger_ != nullptr; }

    private:
        friend class Ledger;
        Ledger* ledger_ = nullptr;
        std::uint64_t key_ = 0;
    };

    Hold hold(const std::string& url, const Position& pos, bool big);

    std::size_t nodes() const { return holdings_.size(); }
    std::int64_t pageBytes() const { return pageBytes_; }
    std::size_t descriptors() const { return descriptors_; }
    bool roomForNode() const { return holdings_.size() + 1 < bounds_.maxAhead; }
    bool pageRoomFor(std::int64_t bytes) const { return pageBytes_ + bytes <= bounds_.maxHeldPageBytes; }
    // The spool's file counts as one of the descriptors.
    void noteSpool(bool open) { spool_ = open; }

    // The URL of the furthest holding beyond `pos` in the walk's order that is cheap to
    // fetch again (not pinned, not big, at most kMaxDropBytes received) and whose going
    // makes room: a node, or page bytes where those are short; empty if none.
    std::string furthestDroppableBeyond(const Position& pos) const;

private:
    struct Holding {
        std::string url;
        Position pos;
        bool big = false;
        bool pinned = false;
        bool descriptor = false;
        std::int64_t pageBytes = 0;
        std::int64_t bodyBytes = 0;
    };
    void drop(std::uint64_t key);

    Bounds bounds_;
    std::unordered_map<std::uint64_t, Holding> holdings_;
    std::map<std::pair<Position, std::uint64_t>, std::uint64_t> byPosition_;
    std::uint64_t nextKey_ = 1;
    std::int64_t pageBytes_ = 0;
    std::size_t descriptors_ = 0;
    bool spool_ = false;
};

using Hold = Ledger::Hold;

// ---- The scheduler -------------------------------------------------------------------

class Scheduler {
public:
    using Bounds = Ledger::Bounds;
    explicit Scheduler(Bounds bounds) : ledger_(bounds) {}

    // A request to make ahead of the walk.
    struct Request {
        std::string url;  // the walk's key for it, trimmed
        std::string host;
        Position pos;
        bool big = false;
        // What it looked like: a directory's listing.
        bool directory = false;
        // The size its listing shows beside a big file.
        std::int64_t listed = 0;
    };

    Ledger& ledger() { return ledger_; }

    // A listing in hand: its links become candidates. `sizes` are what the page shows
    // beside them (listedSizes), or empty.
    void addListing(const std::string& base, const Links& links, const std::vector<std::int64_t>& sizes,
                    const Position& pos);
    // No candidate is ever requested (the look-ahead has no place for bodies).
    void dropCandidates();

    // The next request that the bounds and its host's window allow now, if any;
    // `taken(url)` says that the walk or the look-ahead has that URL already. Where a
    // bound is full and the request is nearer the walk than something held, `drop(url)`
    // is asked to let go of the furthest such holding first, and to hand its request
    // back (requeue). A host that is full keeps its candidates, in order, until it has
    // room.
    std::optional<Request> next(TimePoint now, const std::function<bool(const std::string&)>& taken,
                                const std::function<void(const std::string&)>& drop = {});

    // A request made ahead has been sent: its host's place, and the node it holds. A
    // rival (rivalFor) takes no place among the big bodies in flight: forget and ended
    // are told so with `big` false.
    Hold started(const Request& r, bool rival = false);
    // How a request made ahead ended, for its host's window.
    enum class Outcome { Success, PushBack, Failure };
    void ended(const std::string& host, bool big, Outcome outcome, std::optional<std::chrono::seconds> retryAfter,
               TimePoint now);
    // A request made ahead is no longer in flight (it became the walk's own, or it was
    // cancelled) and says nothing about the host.
    void forget(const std::string& host, bool big);
    // A request made ahead that never went out, or that was dropped to make room, goes
    // back to the candidates, in its place in the walk's order.
    void requeue(Request r);

    // What follows the failed attempt of the walk's own request, or of one made ahead at
    // its turn, for the node of `host`; a refusal of the walk's own request is a
    // push-back as well.
    Decision afterFailure(const std::string& host, const Attempt& a, TimePoint now);

    void learnProtocol(const std::string& host, bool multiplexed);
    // The host's connection took no more than `streams` requests at once (the server's
    // SETTINGS_MAX_CONCURRENT_STREAMS, as seen).
    void limitStreams(const std::string& host, std::size_t streams);
    // The host is known to multiplex.
    bool multiplexed(const std::string& host) const;
    // How long the host took to answer a request, from sending it to its response head.
    // The slowest so far is about how long it may go on working on one that is cancelled.
    void noteAnswerTime(const std::string& host, Duration took);
    Duration slowestAnswer(const std::string& host) const;

    // How requests to a multiplexing server spread over connections: at most
    // `streamsPerConnection` on one and `connections` in all, each opened as the others
    // fill up, or all at once.
    struct Spread {
        std::size_t streamsPerConnection;
        std::size_t connections;
        bool atOnce = false;
        bool operator==(const Spread&) const = default;
    };
    Spread spread() const { return spread_; }
    // One connection of the host has seen `losses` of the link's own so far (not a
    // queue that overflowed; Transport::link).
    void linkSeen(const std::string& host, std::uint64_t losses);
    // The streams have just spread over more connections: once true, then false until
    // they spread again. Requests in flight that are cheap to ask again are best asked
    // again, over the new connections.
    bool takeRespread() { return std::exchange(respread_, false); }
    // A big body in flight gets a rival: the same request over a fresh connection, the
    // first of the two to arrive whole kept and the other cancelled. Over a link whose
    // losses hold each connection's window down, a big body takes as long as the one
    // connection it is on, and connections over the same path differ widely by the luck
    // of their losses; the rest of the run is over long before. Only up to
    // kMaxRivalBytes: a longer body spans more of the link's losses, so that connections
    // end closer together, and a copy would cost the server that much again.
    bool rivalFor(const Request& r) const { return r.big && r.listed <= kMaxRivalBytes && rivals_ && lossy_; }
    // Tests only: no rivals, whatever the link.
    void noRivals() { rivals_ = false; }
    // Tests only: a fixed number of connections per multiplexing server, whatever the link.
    void fixConnections(std::size_t connections);

    // The window of a host, for tests: how many requests made ahead may run there.
    std::size_t window(const std::string& host) const;
    std::size_t running(const std::string& host) const;
    // Requests have been made ahead to the host during this run.
    bool lookedAheadAt(const std::string& host) const { return hosts_.contains(host) && hosts_.at(host).started > 0; }
    // Requests to the host may share a connection: it speaks HTTP/2, or it is not known yet.
    bool sharesConnections(const std::string& host) const;

private:
    struct Open {
        std::string base;
        Links links;
        std::size_t next = 0;
        Position pos;
        bool directories = false;
    };
    struct Candidate {
        std::string base;
        std::string link;
        Position pos;
        bool big = false;
        bool directory = false;
        std::int64_t listed = 0;
    };
    // The order requests are handed out in: big files (biggest first), then what looks
    // like a directory, then the rest; each in the walk's order.
    using Key = std::tuple<int, std::int64_t, Position, std::uint64_t>;
    struct Host {
        double window = 0;  // 0: not yet set
        std::size_t running = 0;
        std::size_t started = 0;
        bool known = false;
        bool multiplexed = false;
        Duration slowestAnswer{};
        // The most streams one of its connections took at once, once seen; 0: not seen.
        std::size_t streamLimit = 0;
        TimePoint notBefore{};
        // Requests that found the host full, in the order they are handed out.
        std::map<Key, Request> waiting;
    };

    std::size_t cap(const Host& h) const;
    void pushBack(Host& h, std::optional<std::chrono::seconds> retryAfter, TimePoint now);
    Host& host(const std::string& key);
    bool hasRoom(const Host& h, TimePoint now) const;
    bool pagesShort() const;
    std::map<Key, Request>::iterator firstAllowed(Host& h, const std::function<bool(const std::string&)>& taken);
    bool beyondHorizon(const Position& pos) const { return horizon_ && pos > *horizon_; }
    Key keyOf(const Request& r);
    enum class Source { Big, Directories, Files };
    std::optional<std::pair<Key, Source>> nextSource();
    std::optional<Candidate> take(Source source);
    std::optional<Request> nearestMakingRoom(TimePoint now, const std::function<bool(const std::string&)>& taken,
                                             const std::function<void(const std::string&)>& drop);
    // The earliest link of the kind `o` follows: a listing whose cursor is there.
    std::optional<Candidate> nextInPreOrder(std::map<std::pair<Position, std::uint64_t>, Open>& open);
    // The candidate's request, or nothing for a link the walk passes over or a URL taken.
    std::optional<Request> resolve(Candidate& c, const std::function<bool(const std::string&)>& taken);
    void resize(Host& h);

    Ledger ledger_;
    std::map<std::pair<Position, std::uint64_t>, Open> openDirectories_;
    std::map<std::pair<Position, std::uint64_t>, Open> openFiles_;
    std::map<std::tuple<std::int64_t, Position, std::uint64_t>, Candidate> big_;
    std::size_t bigRunning_ = 0;
    std::uint64_t seq_ = 0;
    std::optional<Position> horizon_;
    std::unordered_map<std::string, Host> hosts_;
    Spread spread_{kMaxStreamsPerConnection, kConnections, false};
    bool fixed_ = false;
    bool respread_ = false;
    // The streams spread because of the link's losses.
    bool lossy_ = false;
    bool rivals_ = true;
};

}  // namespace tw::fetch::detail
