// Fetching ahead of the mirror's walk: the transport driver of the pipelined source.
// The walk (mirror.cpp) still decides and stores everything in pre-order and asks for one
// node at a time; this source answers from requests it made ahead of time, many at once
// over one client, so that a tree costs about one round trip per listing level instead
// of one per node. What to request next, and when, is the scheduler's (scheduler.h).
//
//   Ahead            one response requested ahead of its turn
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
// connection with requests made ahead, the node is requested once more, alone, since
// any of them may have broken it.
//
// Nothing fetched ahead touches the destination: a file's body lives in an anonymous
// O_TMPFILE file (in the directory it will be stored in, once the walk has made it) and
// a page's body in memory. At its turn the walk stores it like any other body.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "fetch/links.h"
#include "fetch/mirror_walk.h"
#include "multi_client.h"
#include "scheduler.h"

namespace tw::fetch::detail {

namespace {

constexpr int kWaitMs = 250;
// The shortest and the longest pause before the walk's own request is asked again alone.
constexpr std::chrono::milliseconds kMinPauseBeforeAlone{100};
constexpr std::chrono::seconds kMaxPauseBeforeAlone{10};
// A file's bytes are written in batches of up to this size: one system call per frame
// of a multiplexed stream costs more time than the bytes themselves. The batch is freed
// as the transfer ends.
constexpr std::size_t kWriteBatch = kMaxChunk;

class PipelinedSource;

// ---- Ahead ---------------------------------------------------------------------

struct Ahead final : ResponseSink {
    enum class Phase {
        Running,
        Paused,  // a page held back by the bound on page bytes
        Done,    // the body is in hand
        Dropped  // failed; requested again at its turn
    };

    Ahead(PipelinedSource& owner, Scheduler::Request r) : src(owner), req(std::move(r)) {}

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;
    bool holdBack();
    Error flushBody();

    PipelinedSource& src;
    const Scheduler::Request req;
    MultiClient::Id id = 0;
    Phase phase = Phase::Running;
    // The walk waits for it: it is never held back, and its end is the turn's.
    bool adopted = false;
    bool isPage = false;
    // It still counts against the bound on descriptors.
    bool holdsDescriptor = true;
    // Our own side failed (the anonymous file): the response proves nothing.
    bool ownFailure = false;
    long status = 0;
    long retryAfter = -1;
    Clock::time_point startedAt = Clock::now();
    Clock::time_point headAt{};
    Clock::time_point endedAt{};
    FailureCause cause = FailureCause::None;
    // It ended as one stream of a shared connection.
    bool multiplexed = false;
    int osErrno = 0;
    Error error;
    std::string page;
    std::string finalURL;
    Links links;
    Fd file;
    std::string fileDir;
    std::string pending;
};

// ---- PipelinedSource -----------------------------------------------------------

std::size_t descriptorBound() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxHeldDescriptors;
    return std::clamp<std::size_t>(static_cast<std::size_t>(lim.rlim_cur) / 4, 1, kMaxHeldDescriptors);
}

class PipelinedSource final : public NodeSource {
public:
    PipelinedSource(const TlsTrust& trust, const Visited& visited, MirrorObserver* observer)
        : observer_(observer), client_(trust), visited_(visited), scheduler_(Scheduler::Bounds{kMaxAhead, kMaxHeldPageBytes, descriptorBound()}) {}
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
            } else {
                scheduler_.dropCandidates();
            }
        }
        if (lookAhead_) dirs_[pos] = dir;
    }

    bool releaseAhead() override {
        const bool held = !ahead_.empty();
        cancelRunning();
        for (auto& [url, a] : ahead_) release(*a);
        scheduler_.noteAhead(-static_cast<int>(ahead_.size()));
        ahead_.clear();
        quietUntilTurnEnds_ = true;
        return held;
    }

    // For Ahead.
    Scheduler& scheduler() { return scheduler_; }
    MirrorObserver* observer() const { return observer_; }
    // The anonymous file for a body linked at `pos`: in the directory of its listing
    // once the walk has made it, else in the destination.
    int makeAnonymousFile(const Position& pos, std::string& dir) const {
        Position parent(pos.begin(), pos.end() - 1);
        auto it = dirs_.find(parent);
        dir = it != dirs_.end() ? it->second : rootDir_;
        return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    }

private:
    Result<NodeBody> fetchNode(const std::string& url, const Position& pos, NodeSink& sink) {
        auto it = ahead_.find(url);
        if (it == ahead_.end()) return fetchTurn(url, pos, sink, quietUntilTurnEnds_);
        Ahead& a = *it->second;
        if (a.phase == Ahead::Phase::Running || a.phase == Ahead::Phase::Paused) {
            a.adopted = true;
            if (a.phase == Ahead::Phase::Paused) {
                a.phase = Ahead::Phase::Running;
                client_.resume(a.id);
            }
            drive([&] { return a.phase == Ahead::Phase::Done || a.phase == Ahead::Phase::Dropped; });
        }
        std::unique_ptr<Ahead> owned = std::move(it->second);
        ahead_.erase(it);
        scheduler_.noteAhead(-1);
        if (owned->phase == Ahead::Phase::Dropped) {
            const Attempt attempt{true,
                                  owned->adopted,
                                  false,
                                  owned->multiplexed || scheduler_.sharesConnections(owned->req.host),
                                  true,
                                  owned->status == 503 || owned->status == 429,
                                  owned->ownFailure ? FailureCause::Other : owned->cause};
            switch (afterFailure(attempt)) {
                case Then::Final:
                    sink.noteErrno(owned->osErrno);
                    return fail(std::move(owned->error));
                case Then::Again:
                    owned.reset();
                    return fetchTurn(url, pos, sink, quietUntilTurnEnds_);
                case Then::AgainAlone:
                    settleBeforeAlone(owned->req.host, attempt.refused, owned->endedAt - owned->startedAt,
                                      owned->retryAfter);
                    owned.reset();
                    return fetchTurn(url, pos, sink, true);
            }
        }
        NodeBody body;
        if (owned->isPage) {
            body.kind = NodeBody::Kind::Page;
            scheduler_.notePageBytes(-static_cast<std::int64_t>(owned->page.size()));
            body.page = std::move(owned->page);
            body.finalURL = std::move(owned->finalURL);
            body.links = std::move(owned->links);
            resumePaused();
        } else {
            body.kind = NodeBody::Kind::Held;
            body.finalURL = std::move(owned->finalURL);
            body.file = std::move(owned->file);
            body.fileDir = std::move(owned->fileDir);
            if (owned->holdsDescriptor) scheduler_.noteDescriptors(-1);
            owned->holdsDescriptor = false;
        }
        return body;
    }

    // The walk's own request, made at its turn. `alone`: nothing else is in flight.
    Result<NodeBody> fetchTurn(const std::string& url, const Position& pos, NodeSink& sink, bool alone) {
        if (alone) cancelRunning();
        quiet_ = alone;
        auto id = client_.start(url, sink);
        if (!id) {
            quiet_ = false;
            return fail(std::move(id.error()));
        }
        turnId_ = *id;
        turnEnded_.reset();
        const Clock::time_point startedAt = Clock::now();
        const std::string host = hostKey(url);
        turnHost_ = host;
        bool shared = false;
        drive([&] {
            shared = shared || scheduler_.running(host) > 0;
            return turnEnded_.has_value();
        });
        turnId_ = 0;
        quiet_ = false;
        MultiClient::Ended ended = std::move(*turnEnded_);
        turnEnded_.reset();
        if (ended.error.ok() || ended.cause == FailureCause::None) scheduler_.learnProtocol(host, ended.multiplexed);
        if (ended.error.failed()) {
            // A stream we cancelled, or one that ended for us, may still run at the
            // server: what counts is that requests made ahead went there at all.
            const bool lookedAhead = shared || scheduler_.lookedAheadAt(host);
            if (sink.status() == 503 || sink.status() == 429) {
                const long ra = sink.retryAfter();
                scheduler_.refused(host, ra >= 0 ? std::optional(std::chrono::seconds(ra)) : std::nullopt, Clock::now());
            }
            const Attempt attempt{false,
                                  false,
                                  alone,
                                  lookedAhead && (ended.multiplexed || scheduler_.sharesConnections(host)),
                                  lookedAhead,
                                  sink.status() == 503 || sink.status() == 429,
                                  ended.cause};
            if (afterFailure(attempt) == Then::AgainAlone) {
                settleBeforeAlone(host, attempt.refused, Clock::now() - startedAt, sink.retryAfter());
                sink.reset();
                return fetchTurn(url, pos, sink, true);
            }
            sink.noteErrno(ended.osErrno);
            return fail(std::move(ended.error));
        }
        NodeBody body;
        if (sink.isPage()) body.links = judgeListing(sink.page(), sink.finalURL(), pos);
        return body;
    }

    // Before the walk's own request is asked again alone: the requests made ahead are
    // cancelled, and the server is given time to let them go. One it had already read is
    // still worked on there after the cancel, for about as long as it takes to answer,
    // and a server that counts requests in progress counts it against the retry. So the
    // pause is at least the slowest answer seen from the host, and at least 100 ms. After
    // a refusal, also what the server asked for, and as long as it took to refuse. Nothing
    // runs meanwhile.
    void settleBeforeAlone(const std::string& host, bool refused, Clock::duration took, long retryAfter) {
        cancelRunning();
        Clock::duration pause = std::max<Clock::duration>(kMinPauseBeforeAlone, scheduler_.slowestAnswer(host));
        if (refused) pause = std::max({pause, took, Clock::duration(std::chrono::seconds(std::max(retryAfter, 0L)))});
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, kMaxPauseBeforeAlone));
    }

    // A page in hand that is a listing: its links, judged here so that the page is read
    // once, and handed to the scheduler as candidates.
    Links judgeListing(const std::string& page, const std::string& base, const Position& pos) {
        if (!isDirectoryListing(page)) return nullptr;
        auto links = std::make_shared<const std::vector<std::string>>(extractLinks(page));
        if (lookAhead_ || !triedTmp_) scheduler_.addListing(base, links, listedSizes(page), pos);
        return links;
    }

    // Ends every transfer made ahead; each is made again at its turn, if it comes.
    void cancelRunning() {
        for (auto& [id, a] : running_) {
            client_.cancel(id);
            scheduler_.forget(a->req.host, a->req.big);
            a->phase = Ahead::Phase::Dropped;
            a->cause = FailureCause::Other;
            a->ownFailure = true;
            release(*a);
        }
        running_.clear();
    }

    // Gives back what a body fetched ahead holds: page bytes, descriptor, batch.
    void release(Ahead& a) {
        scheduler_.notePageBytes(-static_cast<std::int64_t>(a.page.size()));
        std::string().swap(a.page);
        a.file.reset();
        std::string().swap(a.pending);
        if (a.holdsDescriptor) scheduler_.noteDescriptors(-1);
        a.holdsDescriptor = false;
    }

    template <class Done>
    void drive(Done done) {
        while (!done()) {
            startAhead();
            handle(client_.wait(kWaitMs));
            noticeFullConnections();
        }
    }

    // A multiplexing server that takes fewer streams than were sent to it leaves the rest
    // waiting in the client, where the walk's own request would wait behind them. The
    // streams it took at once become its host's cap, and the requests that waited go
    // back to the candidates: they never went out, so nothing is asked twice.
    void noticeFullConnections() {
        struct Count {
            std::size_t sent = 0;
            std::vector<MultiClient::Id> waiting;
        };
        std::unordered_map<std::string, Count> hosts;
        for (auto& [id, a] : running_) {
            if (!scheduler_.multiplexed(a->req.host)) continue;
            Count& c = hosts[a->req.host];
            if (client_.sent(id))
                ++c.sent;
            else if (!a->adopted)
                c.waiting.push_back(id);
        }
        if (turnId_ != 0 && client_.sent(turnId_)) {
            auto it = hosts.find(turnHost_);
            if (it != hosts.end()) ++it->second.sent;
        }
        for (auto& [host, c] : hosts) {
            if (c.sent == 0 || c.waiting.empty()) continue;
            scheduler_.limitStreams(host, c.sent);
            for (MultiClient::Id id : c.waiting) {
                auto it = running_.find(id);
                Ahead& a = *it->second;
                client_.cancel(id);
                running_.erase(it);
                a.holdsDescriptor = false;
                Scheduler::Request r = a.req;
                ahead_.erase(r.url);
                scheduler_.requeue(std::move(r));
            }
        }
    }

    void handle(std::vector<MultiClient::Ended> ended) {
        const Clock::time_point now = Clock::now();
        for (MultiClient::Ended& e : ended) {
            if (turnId_ != 0 && e.id == turnId_) {
                turnEnded_ = std::move(e);
                continue;
            }
            auto it = running_.find(e.id);
            if (it == running_.end()) continue;
            Ahead& a = *it->second;
            running_.erase(it);
            a.endedAt = now;
            if (a.headAt != Clock::time_point{}) scheduler_.noteAnswerTime(a.req.host, a.headAt - a.startedAt);
            const std::optional<std::chrono::seconds> retryAfter =
                a.retryAfter >= 0 ? std::optional(std::chrono::seconds(a.retryAfter)) : std::nullopt;
            if (e.error.ok() && !a.isPage) {
                if (Error err = a.flushBody(); err.failed()) e.error = std::move(err);
            }
            if (e.error.ok() || e.cause == FailureCause::None) scheduler_.learnProtocol(a.req.host, e.multiplexed);
            if (e.error.failed()) {
                a.multiplexed = e.multiplexed;
                const bool pushBack = a.status == 503 || a.status == 429 || e.cause == FailureCause::StreamReset ||
                                      e.cause == FailureCause::ConnectionBroke;
                scheduler_.ended(a.req.host, a.req.big,
                                 pushBack ? Scheduler::Outcome::PushBack : Scheduler::Outcome::Failure, retryAfter, now);
                a.phase = Ahead::Phase::Dropped;
                a.cause = e.cause;
                a.osErrno = e.osErrno;
                a.error = std::move(e.error);
                release(a);
                resumePaused();
                continue;
            }
            scheduler_.ended(a.req.host, a.req.big, Scheduler::Outcome::Success, retryAfter, now);
            if (a.isPage) a.links = judgeListing(a.page, a.finalURL, a.req.pos);
            std::string().swap(a.pending);
            a.phase = Ahead::Phase::Done;
        }
    }

    void resumePaused() {
        for (auto& [id, a] : running_) {
            if (a->phase == Ahead::Phase::Paused && scheduler_.pageRoomFor(kMaxChunk)) {
                a->phase = Ahead::Phase::Running;
                client_.resume(id);
            }
        }
    }

    // Makes the requests the scheduler allows now.
    void startAhead() {
        if (!lookAhead_ || quiet_ || quietUntilTurnEnds_) return;
        const Clock::time_point now = Clock::now();
        auto taken = [&](const std::string& url) { return visited_.contains(url) || ahead_.contains(url); };
        while (std::optional<Scheduler::Request> r = scheduler_.next(now, taken)) {
            auto a = std::make_unique<Ahead>(*this, std::move(*r));
            Ahead* raw = a.get();
            // A URL the client refuses is refused again at its turn, without a request.
            auto id = client_.start(a->req.url, *a, a->req.big ? MultiClient::Share::Background : MultiClient::Share::Even,
                                    [raw] { return raw->holdBack(); });
            if (!id) continue;
            a->id = *id;
            scheduler_.started(a->req);
            running_[*id] = raw;
            ahead_.emplace(a->req.url, std::move(a));
        }
    }

    MirrorObserver* const observer_;
    MultiClient client_;
    const Visited& visited_;
    Scheduler scheduler_;
    std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;
    std::unordered_map<MultiClient::Id, Ahead*> running_;
    // The directories of the listings the walk has made, by position.
    std::map<Position, std::string> dirs_;
    std::string rootDir_;
    bool triedTmp_ = false;
    bool lookAhead_ = false;
    MultiClient::Id turnId_ = 0;
    std::string turnHost_;
    std::optional<MultiClient::Ended> turnEnded_;
    // The walk's own request runs alone: nothing is started ahead meanwhile.
    bool quiet_ = false;
    // After releaseAhead: nothing is held until the walk's next node is done.
    bool quietUntilTurnEnds_ = false;
};

Error Ahead::onHead(const ResponseHead& head) {
    headAt = Clock::now();
    status = head.status;
    retryAfter = head.retryAfterSeconds;
    noteRefusal(src.observer(), req.url, head, true);
    if (Error err = statusError(req.url, head.status); err.failed()) return err;
    finalURL = head.effectiveURL;
    isPage = isPageType(head.contentType);
    if (isPage) {
        src.scheduler().noteDescriptors(-1);
        holdsDescriptor = false;
        if (head.declaredLength > kMaxPageBytes) return pageTooLarge(req.url);
        // Room for the whole page at once where the bound has it, so that a big page is
        // not copied as it grows.
        if (head.declaredLength > 0 && src.scheduler().pageRoomFor(static_cast<std::size_t>(head.declaredLength)))
            page.reserve(static_cast<std::size_t>(head.declaredLength));
        return {};
    }
    file = Fd(src.makeAnonymousFile(req.pos, fileDir));
    if (file.get() < 0) {
        ownFailure = true;
        return Error::fromErrno("open", "anonymous file", errno);
    }
    return {};
}

Error Ahead::onBody(std::string_view chunk) {
    if (!isPage) {
        if (pending.empty() && chunk.size() >= kWriteBatch) {
            Error err = fs::writeAll(file.get(), chunk, "anonymous file");
            if (err.failed()) ownFailure = true;
            return err;
        }
        if (pending.capacity() == 0) pending.reserve(kWriteBatch);
        pending.append(chunk);
        if (pending.size() >= kWriteBatch) return flushBody();
        return {};
    }
    if (static_cast<std::int64_t>(page.size() + chunk.size()) > kMaxPageBytes) return pageTooLarge(req.url);
    page.append(chunk);
    src.scheduler().notePageBytes(static_cast<std::int64_t>(chunk.size()));
    return {};
}

bool Ahead::holdBack() {
    if (!isPage || adopted || src.scheduler().pageRoomFor(kMaxChunk)) return false;
    phase = Phase::Paused;
    return true;
}

Error Ahead::flushBody() {
    Error err = fs::writeAll(file.get(), pending, "anonymous file");
    if (err.failed()) ownFailure = true;
    pending.clear();
    return err;
}

}  // namespace

std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited,
                                                MirrorObserver* observer) {
    return std::make_unique<PipelinedSource>(trust, visited, observer);
}

}  // namespace tw::fetch::detail
