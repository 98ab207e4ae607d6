// What the mirror's look-ahead requests next, and when: the pure part of the pipelined
// source, with no network and no files, so that its rules can be tested as tables.
//
//   candidates   links of listings in hand, in the walk's pre-order; listings (links that
//                look like directories) before files; files that their listing shows
//                big before both, a few at a time
//   horizon      the first link known to end the walk: nothing after it is requested
//   hosts        one window per server: how many requests made ahead may run there.
//                The cap is the protocol's (streams of one HTTP/2 connection, as many
//                as the server takes; HTTP/1.1 connections), one place always left
//                for the walk's own request. The window starts at the cap, halves on a push-back (503, 429, a
//                reset stream or connection) down to 1, grows by 1/window on each
//                success, and waits out a Retry-After. One host's window never holds
//                another host's requests back.
//   bounds       nodes fetched and not yet stored, page bytes, descriptors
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
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "failure.h"
#include "fetch_limits.h"
#include "node_source.h"

namespace tw::fetch::detail {

// "https://host:port" of a URL text: the unit of windows and caps.
std::string hostKey(const std::string& url);

// What follows a failed attempt at a node's turn: the one place that decides it.
enum class Then { Final, Again, AgainAlone };

struct Attempt {
    bool madeAhead;         // a request made ahead: ended before its turn, or adopted at it
    bool adopted;           // made ahead and still running at its turn
    bool alone;             // already the one attempt alone
    bool sharedConnection;  // requests made ahead went over a connection it may share
    bool sharedHost;        // requests made ahead went to its server
    bool refused;           // the server answered 503 or 429
    FailureCause cause;
};

// Requests made ahead never decide: whatever failed before the turn is asked again.
// A request adopted at its turn is the walk's own as far as its clocks go: a limit that
// ran out ran out no later than the walk's own request's would, and asking again would
// pay it twice. The walk's own request decides, except where requests made ahead may
// have caused its failure: a connection they shared broke under it, or the server
// refused it while they ran there. That is asked once more, alone.
Then afterFailure(const Attempt& a);

class Scheduler {
public:
    struct Bounds {
        std::size_t maxAhead = kMaxAhead;
        std::int64_t maxHeldPageBytes = kMaxHeldPageBytes;
        std::size_t maxDescriptors = kMaxHeldDescriptors;
    };
    explicit Scheduler(Bounds bounds) : bounds_(bounds) {}

    // A request to make ahead of the walk.
    struct Request {
        std::string url;  // the walk's key for it, trimmed
        std::string host;
        Position pos;
        bool big = false;
    };

    // A listing in hand: its links become candidates. `sizes` are what the page shows
    // beside them (listedSizes), or empty.
    void addListing(const std::string& base, const Links& links, const std::vector<std::int64_t>& sizes,
                    const Position& pos);
    // No candidate is ever requested (the look-ahead has no place for bodies).
    void dropCandidates();

    // The next request that the bounds and its host's window allow now, if any;
    // `taken(url)` says that the walk or the look-ahead has that URL already. A host that
    // is full keeps its candidates, in order, until it has room.
    std::optional<Request> next(TimePoint now, const std::function<bool(const std::string&)>& taken);

    // How a request made ahead ended, for its host's window.
    enum class Outcome { Success, PushBack, Failure };
    void started(const Request& r);
    void ended(const std::string& host, bool big, Outcome outcome, std::optional<std::chrono::seconds> retryAfter,
               TimePoint now);
    void learnProtocol(const std::string& host, bool multiplexed);
    // The host's connection took no more than `streams` requests at once (the server's
    // SETTINGS_MAX_CONCURRENT_STREAMS, as seen): its cap, the walk's own place included.
    void limitStreams(const std::string& host, std::size_t streams);
    // A request made ahead that never went out (it waited for a place) goes back to the
    // candidates, in its place in the walk's order.
    void requeue(Request r);
    // The host is known to multiplex.
    bool multiplexed(const std::string& host) const;
    // The host refused the walk's own request (503, 429): it pushes back as well.
    void refused(const std::string& host, std::optional<std::chrono::seconds> retryAfter, TimePoint now);
    // A request made ahead is no longer in flight (it became the walk's own, or it was
    // cancelled) and says nothing about the host.
    void forget(const std::string& host, bool big);
    // How long the host took to answer a request, from sending it to its response head.
    // The slowest so far is about how long it may go on working on one that is cancelled.
    void noteAnswerTime(const std::string& host, Duration took);
    Duration slowestAnswer(const std::string& host) const;

    // Nodes fetched ahead and not yet taken by the walk.
    void noteAhead(int delta) { ahead_ += delta; }
    // Page bytes held; a page whose next chunk finds no room is paused.
    bool pageRoomFor(std::size_t n) const { return heldPageBytes_ + static_cast<std::int64_t>(n) <= bounds_.maxHeldPageBytes; }
    void notePageBytes(std::int64_t delta) { heldPageBytes_ += delta; }
    // Descriptors of bodies held, reserved when a request starts and given back when its
    // body turns out to be a page, is stored or is dropped.
    void noteDescriptors(int delta) { descriptors_ += delta; }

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
    };
    struct Host {
        double window = 0;  // 0: not yet set
        std::size_t running = 0;
        std::size_t started = 0;
        bool known = false;
        bool multiplexed = false;
        Duration slowestAnswer{};
        // The most streams its connection took at once, once seen; 0: not seen.
        std::size_t streamLimit = 0;
        TimePoint notBefore{};
        // Candidates that found the host full, in the walk's order.
        std::map<std::pair<Position, std::uint64_t>, Request> waiting;
    };

    std::size_t cap(const Host& h) const;
    void pushBack(Host& h, std::optional<std::chrono::seconds> retryAfter, TimePoint now);
    Host& host(const std::string& key);
    bool hasRoom(const Host& h, TimePoint now) const;
    bool boundsAllow() const;
    bool beyondHorizon(const Position& pos) const { return horizon_ && pos > *horizon_; }
    std::optional<Candidate> nextCandidate();
    std::optional<Candidate> nextInPreOrder(std::map<std::pair<Position, std::uint64_t>, Open>& open);
    // The candidate's request, or nothing for a link the walk passes over or a URL taken.
    std::optional<Request> resolve(Candidate& c, const std::function<bool(const std::string&)>& taken);

    Bounds bounds_;
    std::map<std::pair<Position, std::uint64_t>, Open> openDirectories_;
    std::map<std::pair<Position, std::uint64_t>, Open> openFiles_;
    std::map<std::tuple<std::int64_t, Position, std::uint64_t>, Candidate> big_;
    std::size_t bigRunning_ = 0;
    std::uint64_t seq_ = 0;
    std::optional<Position> horizon_;
    std::unordered_map<std::string, Host> hosts_;
    std::size_t ahead_ = 0;
    std::int64_t heldPageBytes_ = 0;
    int descriptors_ = 0;
};

}  // namespace tw::fetch::detail
