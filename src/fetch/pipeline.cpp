// Fetching ahead of the mirror's walk: the transport driver of the pipelined source.
// The walk (mirror.cpp) still decides and stores everything in pre-order and asks for one
// node at a time; this source answers from requests it made ahead of time, many at once
// over one transport, so that a tree costs about one round trip per listing level
// instead of one per node. What to request next, and when, and what follows a failure,
// are the scheduler's (scheduler.h); how a response becomes a node is NodeResponse's.
//
//   AheadFile        where the file body of a request made ahead waits for its turn
//   Ahead            one response requested ahead of its turn, and its rival if it has
//                    one: the same request over a fresh connection (Scheduler::rivalFor)
//   PipelinedSource  fetch() for the walk; drive() and handle() run the transfers;
//                    startAhead() makes the requests the scheduler hands out
//
// Speculation is keyed by URL text: the walk requests a URL text exactly once, at the
// first node that reaches it, and the response does not depend on which node that is.
//
// A request made ahead never decides a result. Whatever it ends in before its turn, a
// failure is dropped and the node is requested again at its turn, by the walk's own
// request, whose outcome is final. A request still running at its turn becomes the
// walk's own, so that no time limit is paid twice; its failure is final when a limit ran
// out, and otherwise dropped as above. The one deliberate exception: when the whole
// connection broke (a reset, GOAWAY) under the walk's own request while it shared that
// connection with requests made ahead, or the server refused it while they ran there,
// the node is requested once more, alone, since any of them may have caused it.
//
// Over a link that shows losses, a big body races a copy of itself over a fresh
// connection (Scheduler::rivalFor). The first copy to arrive whole is kept and the other
// cancelled; a copy that fails while the other runs is dropped, and the other takes its
// place, the walk's own if the failed one was.
//
// Nothing fetched ahead touches the destination: a file's body lives in an anonymous
// O_TMPFILE file (a big one in a file of its own, in the directory it will be stored
// in once the walk has made it; the rest in extents of one spool file) and a page's
// body in memory. At its turn the walk stores it like any other body.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "fetch/links.h"
#include "node_source.h"
#include "scheduler.h"
#include "transport.h"

namespace tw::fetch::detail {

namespace {

constexpr std::chrono::milliseconds kWait{250};
// A file's bytes are written in batches of up to this size: one system call per frame
// of a multiplexed stream costs more time than the bytes themselves. A batch is freed as
// its transfer ends, and at most kMaxBatches exist at once.
constexpr std::size_t kWriteBatch = kMaxChunk;
constexpr std::size_t kMaxBatches = 32;
// A body declared at least this long gets a file of its own while descriptors last, to
// be linked into place at its turn instead of copied; the others share the spool.
constexpr std::int64_t kOwnFileBytes = std::int64_t{1} << 20;

class PipelinedSource;
struct Ahead;

// ---- AheadFile ------------------------------------------------------------------------

class AheadFile final : public FileDestination {
public:
    AheadFile(PipelinedSource& src, Ahead& ahead) : src_(src), ahead_(ahead) {}
    ~AheadFile() override { freeBatch(); }

    Error open(std::int64_t declaredLength) override;
    Error write(std::string_view bytes) override;
    // The transfer has ended: what waits in the batch is written.
    Error flush();
    // The complete body, for the walk.
    HeldBody take();

private:
    Error put(std::string_view bytes);
    void freeBatch();

    PipelinedSource& src_;
    Ahead& ahead_;
    Fd file_;
    std::string dir_;
    bool spooled_ = false;
    Spool::Extents extents_;
    std::string batch_;
    bool hasBatch_ = false;
};

// ---- Ahead ----------------------------------------------------------------------------

struct Ahead final : ResponseSink, PageRoom {
    enum class State {
        Running,
        Paused,   // a page held back by the bound on page bytes
        Adopted,  // its turn came while it ran: it is the walk's own request now
        Held,     // the body is in hand
        Failed,   // it failed after it was adopted: its turn decides what follows
    };

    Ahead(PipelinedSource& owner, Scheduler::Request r, Hold h, TimePoint now, bool isRival = false);

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;
    bool holdBack();
    bool inFlight() const { return state == State::Running || state == State::Paused || state == State::Adopted; }

    bool roomFor(std::int64_t bytes) const override { return hold.pageRoomFor(bytes); }
    void add(std::int64_t bytes) override { hold.addPageBytes(bytes); }

    PipelinedSource& src;
    const Scheduler::Request req;
    Hold hold;
    // It holds one of the scheduler's places for big bodies (a rival does not).
    const bool countsBig;
    // While two copies race: the rival of the request first made, or, in the rival,
    // that request. The first copy to arrive whole is kept.
    std::unique_ptr<Ahead> rival;
    Ahead* rivalOf = nullptr;
    State state = State::Running;
    Transport::Id id = 0;
    AheadFile file;
    NodeResponse response;
    TimePoint startedAt;
    TimePoint headAt{};
    TimePoint endedAt{};
    // How it ended, once it failed adopted.
    Transport::Ended failure{};
    // A page's links, judged as it ends.
    Links links;
};

// The attempt at a node's turn, for the scheduler's decision: what the response and the
// transport said, however the request came to be the walk's.
Attempt attemptOf(Attempt::Origin origin, const NodeResponse& r, const Transport::Ended& e, Duration took,
                  bool lookedAhead) {
    return Attempt{origin, r.ourFailure() ? FailureCause::Other : e.cause, r.status(), r.retryAfter(), took,
                   e.multiplexed, lookedAhead};
}

// ---- PipelinedSource ------------------------------------------------------------------

std::size_t descriptorBound() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxHeldDescriptors;
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 4, 1, kMaxHeldDescriptors);
}

class PipelinedSource final : public NodeSource {
public:
    PipelinedSource(Transport& transport, Clock& clock, const Visited& visited, std::unique_ptr<Transport> owned = {},
                    Tuning tuning = {}, MirrorObserver* observer = nullptr)
        : transport_(transport), clock_(clock), ownedTransport_(std::move(owned)), observer_(observer),
          visited_(visited), scheduler_(Scheduler::Bounds{kMaxAhead, kMaxHeldPageBytes, descriptorBound()}) {
        if (tuning.connections > 0) scheduler_.fixConnections(tuning.connections);
        if (!tuning.rivals) scheduler_.noRivals();
        applySpread();
    }
    // Transfers made ahead end here, before their sinks do: after a failure they are moot.
    ~PipelinedSource() override { cancelRunning(); }

    Result<NodeBody> fetch(const std::string& url, const Position& pos, NodeSink& sink) override {
        auto result = fetchNode(url, pos, sink);
        quietUntilTurnEnds_ = false;
        return result;
    }

    void listingEntered(const std::string& dir, const Position& pos) override {
        if (!triedTmp_) {
            // The first listing is the destination itself: where anonymous files are not
            // possible, nothing is looked ahead for.
            triedTmp_ = true;
            Fd probe(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
            if (probe.get() >= 0) {
                rootDir_ = dir;
                lookAhead_ = true;
                spool_.emplace(dir);
                scheduler_.ledger().noteSpool(true);
            } else {
                scheduler_.dropCandidates();
            }
        }
        if (lookAhead_) dirs_[pos] = dir;
    }

    bool releaseAhead() override {
        const bool held = !ahead_.empty() || (spool_ && spool_->inUse());
        cancelRunning();
        ahead_.clear();
        if (spool_) spool_->reset();
        quietUntilTurnEnds_ = true;
        return held;
    }

    // For Ahead and AheadFile.
    Clock& clock() { return clock_; }
    MirrorObserver* observer() const { return observer_; }
    Spool& spool() { return *spool_; }
    bool takeBatch() {
        if (batches_ == kMaxBatches) return false;
        ++batches_;
        return true;
    }
    void giveBatch() { --batches_; }
    // The anonymous file for a body linked at `pos`: in the directory of its listing
    // once the walk has made it, else in the destination.
    int makeAnonymousFile(const Position& pos, std::string& dir) const {
        Position parent(pos.begin(), pos.end() - 1);
        auto it = dirs_.find(parent);
        dir = it != dirs_.end() ? it->second : rootDir_;
        return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    }

private:
    using Origin = Attempt::Origin;

    Result<NodeBody> fetchNode(const std::string& url, const Position& pos, NodeSink& sink) {
        const Origin own = quietUntilTurnEnds_ ? Origin::OwnAlone : Origin::Own;
        dropped_.erase(url);
        auto it = ahead_.find(url);
        if (it == ahead_.end()) return fetchTurn(url, pos, sink, own);
        Ahead& a = *it->second;
        if (a.inFlight()) {
            adopt(a);
            // Whichever of two copies is kept takes the other's place.
            drive([&] { return !ahead_.at(url)->inFlight(); });
            it = ahead_.find(url);
        }
        std::unique_ptr<Ahead> owned = std::move(it->second);
        ahead_.erase(it);
        if (owned->state == Ahead::State::Failed) {
            const Decision d = scheduler_.afterFailure(
                owned->req.host,
                attemptOf(Origin::Adopted, owned->response, owned->failure, owned->endedAt - owned->startedAt, true),
                clock_.now());
            switch (d.then) {
                case Then::Final:
                    sink.noteErrno(owned->failure.osErrno);
                    return fail(std::move(owned->failure.error));
                case Then::Again:
                    owned.reset();
                    return fetchTurn(url, pos, sink, own);
                case Then::AgainAlone:
                    owned.reset();
                    settle(d.pause);
                    return fetchTurn(url, pos, sink, Origin::OwnAlone);
            }
        }
        NodeBody body;
        if (owned->response.isPage()) {
            body.kind = NodeBody::Kind::Page;
            body.page = owned->response.takePage();
            body.finalURL = owned->response.finalURL();
            body.links = std::move(owned->links);
            owned.reset();
            resumePaused();
        } else {
            body.kind = NodeBody::Kind::Held;
            body.finalURL = owned->response.finalURL();
            body.file = owned->file.take();
        }
        return body;
    }

    // The walk's own request, made at its turn. Alone: nothing else is in flight.
    Result<NodeBody> fetchTurn(const std::string& url, const Position& pos, NodeSink& sink, Origin origin) {
        const bool alone = origin == Origin::OwnAlone;
        if (alone) cancelRunning();
        quiet_ = alone;
        auto id = transport_.start(url, sink);
        if (!id) {
            quiet_ = false;
            return fail(std::move(id.error()));
        }
        turnId_ = *id;
        turnEnded_.reset();
        const TimePoint startedAt = clock_.now();
        const std::string host = hostKey(url);
        bool shared = false;
        drive([&] {
            shared = shared || scheduler_.running(host) > 0;
            return turnEnded_.has_value();
        });
        turnId_ = 0;
        quiet_ = false;
        Transport::Ended ended = std::move(*turnEnded_);
        turnEnded_.reset();
        if (ended.error.ok() || ended.cause == FailureCause::None) scheduler_.learnProtocol(host, ended.multiplexed);
        if (ended.error.failed()) {
            // A stream we cancelled, or one that ended for us, may still run at the
            // server: what counts is that requests made ahead went there at all.
            const Attempt attempt = attemptOf(origin, sink.response(), ended, clock_.now() - startedAt,
                                              shared || scheduler_.lookedAheadAt(host));
            const Decision d = scheduler_.afterFailure(host, attempt, clock_.now());
            if (d.then == Then::AgainAlone) {
                settle(d.pause);
                sink.reset();
                return fetchTurn(url, pos, sink, Origin::OwnAlone);
            }
            sink.noteErrno(ended.osErrno);
            return fail(std::move(ended.error));
        }
        NodeBody body;
        if (sink.isPage()) body.links = judgeListing(sink.response().page(), sink.finalURL(), pos);
        return body;
    }

    // Before the walk's own request is asked again alone: the requests made ahead are
    // cancelled, and the server is given the scheduler's pause to let them go. Nothing
    // runs meanwhile.
    void settle(Duration pause) {
        cancelRunning();
        clock_.sleepFor(pause);
    }

    // A page in hand that is a listing: its links, judged here so that the page is read
    // once, and handed to the scheduler as candidates.
    Links judgeListing(const std::string& page, const std::string& base, const Position& pos) {
        if (!isDirectoryListing(page)) return nullptr;
        auto links = std::make_shared<const std::vector<std::string>>(extractLinks(page));
        if (lookAhead_ || !triedTmp_) scheduler_.addListing(base, links, listedSizes(page), pos);
        return links;
    }

    // Ends every transfer made ahead; each is requested at its turn by the walk.
    void cancelRunning() {
        std::vector<std::string> urls;
        for (auto& [id, a] : running_) {
            transport_.cancel(id);
            scheduler_.forget(a->req.host, a->countsBig);
            urls.push_back(a->req.url);
        }
        running_.clear();
        for (const std::string& url : urls) {
            dropped_.insert(url);
            ahead_.erase(url);
        }
    }

    // Ends the transfers of a request made ahead, its rival's too, and gives back their
    // places at the host.
    void stopTransfers(Ahead& a) {
        if (a.rival) stopTransfers(*a.rival);
        if (running_.erase(a.id) == 0) return;
        transport_.cancel(a.id);
        scheduler_.forget(a.req.host, a.countsBig);
    }

    // Lets go of what a request made ahead holds, to make room for one nearer the walk or
    // to send it again over other connections, and hands its request back to be asked
    // for again later.
    void dropForRoom(const std::string& url) {
        auto it = ahead_.find(url);
        if (it == ahead_.end()) return;
        Ahead& a = *it->second;
        stopTransfers(a);
        Scheduler::Request r = a.req;
        ahead_.erase(it);
        scheduler_.requeue(std::move(r));
    }

    // A big body over a lossy link races a copy of itself over a fresh connection.
    void startRival(Ahead& a) {
        if (a.rival || a.rivalOf || !a.inFlight()) return;
        auto r = std::make_unique<Ahead>(*this, a.req, scheduler_.started(a.req, true), clock_.now(), true);
        Ahead* raw = r.get();
        auto id = transport_.start(r->req.url, *r, Transport::Share::Foreground, [raw] { return raw->holdBack(); },
                                   Transport::Connection::Fresh);
        if (!id) {
            scheduler_.forget(a.req.host, false);
            return;
        }
        r->id = *id;
        r->rivalOf = &a;
        if (a.state == Ahead::State::Adopted) r->hold.pin();
        running_[*id] = raw;
        a.rival = std::move(r);
    }

    // The copy that arrived whole first is kept, in the place of the request; the other
    // is cancelled.
    void winRace(Ahead& winner) {
        if (winner.rival) {
            stopTransfers(*winner.rival);
            winner.rival.reset();
            return;
        }
        promoteRival(*winner.rivalOf);
    }

    // A copy that failed while the other still runs says nothing of the node: the other
    // goes on in its place, the walk's own if the failed one was. `loser` is gone after.
    void loseRace(Ahead& loser) {
        if (loser.rivalOf) {
            loser.rivalOf->rival.reset();
            return;
        }
        if (loser.state == Ahead::State::Adopted) adopt(*loser.rival);
        promoteRival(loser);
    }

    // The rival takes the place of the request it copied, whose transfer ends; `first`
    // is gone after.
    void promoteRival(Ahead& first) {
        std::unique_ptr<Ahead> kept = std::move(first.rival);
        kept->rivalOf = nullptr;
        stopTransfers(first);
        const std::string url = kept->req.url;
        ahead_.at(url) = std::move(kept);
    }

    // A request still in flight at its turn becomes the walk's own: it and its rival are
    // no longer dropped to make room.
    void adopt(Ahead& a) {
        a.hold.pin();
        if (a.rival) a.rival->hold.pin();
        // Adopted before it is resumed: resuming hands it what waits at once.
        const bool paused = a.state == Ahead::State::Paused;
        a.state = Ahead::State::Adopted;
        if (paused) transport_.resume(a.id);
    }

    template <class Done>
    void drive(Done done) {
        while (!done()) {
            startAhead();
            handle(transport_.wait(kWait));
            noticeFullConnections();
            watchLink();
        }
    }

    // A multiplexing server that takes fewer streams than were sent to it leaves the rest
    // waiting on its connection, where the walk's own request would wait behind them.
    // The streams it took at once become its host's limit per connection, and the
    // requests that waited go back to the candidates: they never went out, so nothing
    // is asked twice. Requests waiting for a connection being made are not counted.
    void noticeFullConnections() {
        struct Count {
            std::string host;
            std::size_t sent = 0;
            std::vector<Transport::Id> waiting;
        };
        std::map<std::uint64_t, Count> conns;
        for (auto& [id, a] : running_) {
            if (!scheduler_.multiplexed(a->req.host)) continue;
            const std::uint64_t conn = transport_.connectionOf(id);
            if (conn == 0) continue;
            Count& c = conns[conn];
            c.host = a->req.host;
            if (transport_.sent(id))
                ++c.sent;
            else if (a->state != Ahead::State::Adopted)
                c.waiting.push_back(id);
        }
        if (turnId_ != 0 && transport_.sent(turnId_)) {
            auto it = conns.find(transport_.connectionOf(turnId_));
            if (it != conns.end()) ++it->second.sent;
        }
        for (auto& [conn, c] : conns) {
            if (c.sent == 0 || c.waiting.empty()) continue;
            scheduler_.limitStreams(c.host, c.sent);
            for (Transport::Id id : c.waiting) {
                auto w = running_.find(id);
                if (w == running_.end()) continue;
                Ahead& a = *w->second;
                stopTransfers(a);
                if (a.rivalOf) {
                    // A rival only races: the request it copies goes on.
                    a.rivalOf->rival.reset();
                    continue;
                }
                Scheduler::Request r = a.req;
                ahead_.erase(r.url);
                scheduler_.requeue(std::move(r));
            }
        }
    }

    // What the connections have seen of the link decides how the streams spread. Once
    // they spread, the requests made ahead that wait on the connections they started on,
    // and have received little, are asked again over the new ones (a big body with a
    // rival); a big body that has received more stays and gets its rival there.
    void watchLink() {
        if (!lookAhead_) return;
        for (const Transport::LinkSample& s : transport_.link()) scheduler_.linkSeen(s.host, s.losses);
        applySpread();
        if (!scheduler_.takeRespread()) return;
        std::vector<std::string> again;
        std::vector<Ahead*> race;
        for (auto& [id, a] : running_) {
            if (a->rivalOf) continue;
            if (a->state != Ahead::State::Adopted && a->hold.cheapToAskAgain())
                again.push_back(a->req.url);
            else if (scheduler_.rivalFor(a->req))
                race.push_back(a);
        }
        for (Ahead* a : race) startRival(*a);
        for (const std::string& url : again) dropForRoom(url);
    }

    void applySpread() {
        const Scheduler::Spread s = scheduler_.spread();
        if (applied_ && *applied_ == s) return;
        transport_.spread(s.streamsPerConnection, s.connections, s.atOnce);
        applied_ = s;
    }

    void handle(std::vector<Transport::Ended> ended) {
        const TimePoint now = clock_.now();
        for (Transport::Ended& e : ended) {
            if (turnId_ != 0 && e.id == turnId_) {
                turnEnded_ = std::move(e);
                continue;
            }
            auto it = running_.find(e.id);
            if (it == running_.end()) continue;
            Ahead& a = *it->second;
            running_.erase(it);
            a.endedAt = now;
            if (a.headAt != TimePoint{}) scheduler_.noteAnswerTime(a.req.host, a.headAt - a.startedAt);
            const long ra = a.response.retryAfter();
            const std::optional<std::chrono::seconds> retryAfter =
                ra >= 0 ? std::optional(std::chrono::seconds(ra)) : std::nullopt;
            FailureCause cause = a.response.ourFailure() ? FailureCause::Other : e.cause;
            if (e.error.ok() && !a.response.isPage()) {
                if (Error err = a.file.flush(); err.failed()) {
                    e.error = std::move(err);
                    cause = FailureCause::Other;
                }
            }
            if (e.error.ok() || e.cause == FailureCause::None) scheduler_.learnProtocol(a.req.host, e.multiplexed);
            if (e.error.failed()) {
                const bool pushBack = isRefusal(a.response.status()) || cause == FailureCause::StreamReset ||
                                      cause == FailureCause::ConnectionBroke;
                scheduler_.ended(a.req.host, a.countsBig,
                                 pushBack ? Scheduler::Outcome::PushBack : Scheduler::Outcome::Failure, retryAfter, now);
                if (a.rival || a.rivalOf) {
                    loseRace(a);
                } else if (a.state == Ahead::State::Adopted) {
                    a.failure = std::move(e);
                    a.failure.cause = cause;
                    a.state = Ahead::State::Failed;
                } else {
                    // Asked for again at its turn.
                    dropped_.insert(a.req.url);
                    ahead_.erase(a.req.url);
                }
                resumePaused();
                continue;
            }
            scheduler_.ended(a.req.host, a.countsBig, Scheduler::Outcome::Success, retryAfter, now);
            a.state = Ahead::State::Held;
            if (a.response.isPage()) a.links = judgeListing(a.response.page(), a.response.finalURL(), a.req.pos);
            if (a.rival || a.rivalOf) winRace(a);
        }
    }

    void resumePaused() {
        for (auto& [id, a] : running_) {
            if (a->state == Ahead::State::Paused && scheduler_.ledger().pageRoomFor(kMaxChunk)) {
                // Running again before it is resumed, which may hand it more at once.
                a->state = Ahead::State::Running;
                transport_.resume(id);
            }
        }
    }

    // Makes the requests the scheduler allows now.
    void startAhead() {
        if (!lookAhead_ || quiet_ || quietUntilTurnEnds_) return;
        const TimePoint now = clock_.now();
        auto taken = [&](const std::string& url) {
            return visited_.contains(url) || ahead_.contains(url) || dropped_.contains(url);
        };
        auto drop = [&](const std::string& url) { dropForRoom(url); };
        while (std::optional<Scheduler::Request> r = scheduler_.next(now, taken, drop)) {
            Hold hold = scheduler_.started(*r);
            auto a = std::make_unique<Ahead>(*this, std::move(*r), std::move(hold), now);
            Ahead* raw = a.get();
            // A big body goes in the background of a connection that small responses
            // share. Once the streams have spread, each connection is held to the window
            // its losses allow, and a big body, the run's longest wait, goes in the
            // foreground of a connection of its own: two of them on one would take turns.
            const bool spread = scheduler_.spread().atOnce;
            const Transport::Share share = !a->req.big ? Transport::Share::Even
                                           : spread    ? Transport::Share::Foreground
                                                       : Transport::Share::Background;
            const auto connection = a->req.big && spread ? Transport::Connection::Fresh : Transport::Connection::Any;
            // A URL the client refuses is refused again at its turn, without a request.
            auto id = transport_.start(a->req.url, *a, share, [raw] { return raw->holdBack(); }, connection);
            if (!id) {
                scheduler_.forget(a->req.host, a->req.big);
                continue;
            }
            a->id = *id;
            running_[*id] = raw;
            ahead_.emplace(a->req.url, std::move(a));
            if (scheduler_.rivalFor(raw->req)) startRival(*raw);
        }
    }

    Transport& transport_;
    Clock& clock_;
    std::unique_ptr<Transport> ownedTransport_;
    MirrorObserver* const observer_;
    const Visited& visited_;
    Scheduler scheduler_;
    std::optional<Scheduler::Spread> applied_;
    std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;
    std::unordered_map<Transport::Id, Ahead*> running_;
    // Requests made ahead that failed or were cancelled: asked for at their turn.
    std::unordered_set<std::string> dropped_;
    // The directories of the listings the walk has made, by position.
    std::map<Position, std::string> dirs_;
    std::string rootDir_;
    std::optional<Spool> spool_;
    std::size_t batches_ = 0;
    bool triedTmp_ = false;
    bool lookAhead_ = false;
    Transport::Id turnId_ = 0;
    std::optional<Transport::Ended> turnEnded_;
    // The walk's own request runs alone: nothing is started ahead meanwhile.
    bool quiet_ = false;
    // After releaseAhead: nothing is held until the walk's next node is done.
    bool quietUntilTurnEnds_ = false;
};

// ---- Ahead and AheadFile, out of line -------------------------------------------------

Ahead::Ahead(PipelinedSource& owner, Scheduler::Request r, Hold h, TimePoint now, bool isRival)
    : src(owner), req(std::move(r)), hold(std::move(h)), countsBig(req.big && !isRival), file(owner, *this),
      response(req.url, file, this, owner.observer(), AskedBy::Ahead), startedAt(now) {}

Error Ahead::onHead(const ResponseHead& head) {
    headAt = src.clock().now();
    return response.onHead(head);
}

Error Ahead::onBody(std::string_view chunk) {
    if (!response.isPage()) hold.addBodyBytes(static_cast<std::int64_t>(chunk.size()));
    return response.onBody(chunk);
}

bool Ahead::holdBack() {
    if (!response.isPage() || state == State::Adopted || hold.pageRoomFor(kMaxChunk)) return false;
    state = State::Paused;
    return true;
}

Error AheadFile::open(std::int64_t declaredLength) {
    if (declaredLength >= kOwnFileBytes && ahead_.hold.takeDescriptor()) {
        file_ = Fd(src_.makeAnonymousFile(ahead_.req.pos, dir_));
        if (file_.get() < 0) return Error::fromErrno("open", "anonymous file", errno);
        return {};
    }
    spooled_ = true;
    return {};
}

Error AheadFile::write(std::string_view bytes) {
    if (!hasBatch_ && (bytes.size() >= kWriteBatch || !src_.takeBatch())) return put(bytes);
    if (!hasBatch_) {
        hasBatch_ = true;
        batch_.reserve(kWriteBatch);
    }
    batch_.append(bytes);
    if (batch_.size() < kWriteBatch) return {};
    Error err = put(batch_);
    batch_.clear();
    return err;
}

Error AheadFile::flush() {
    Error err = batch_.empty() ? Error() : put(batch_);
    freeBatch();
    return err;
}

Error AheadFile::put(std::string_view bytes) {
    if (spooled_) return src_.spool().append(extents_, bytes);
    return fs::writeAll(file_.get(), bytes, "anonymous file");
}

void AheadFile::freeBatch() {
    if (!hasBatch_) return;
    std::string().swap(batch_);
    hasBatch_ = false;
    src_.giveBatch();
}

HeldBody AheadFile::take() {
    if (spooled_) return HeldBody(src_.spool(), std::move(extents_));
    return HeldBody(std::move(file_), std::move(dir_));
}

}  // namespace

std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited,
                                                MirrorObserver* observer) {
    auto transport = makeCurlTransport(trust);
    Transport& t = *transport;
    return std::make_unique<PipelinedSource>(t, systemClock(), visited, std::move(transport), Tuning{}, observer);
}

std::unique_ptr<NodeSource> makePipelinedSource(Transport& transport, Clock& clock, const Visited& visited,
                                                Tuning tuning) {
    return std::make_unique<PipelinedSource>(transport, clock, visited, nullptr, tuning);
}

}  // namespace tw::fetch::detail
