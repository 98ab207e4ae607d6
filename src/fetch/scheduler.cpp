#include "scheduler.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "fetch/http.h"
#include "transport.h"

namespace tw::fetch::detail {

namespace {

// A link that names a directory ("lib/", "b/?C=N;O=D") leads to a listing. The order of
// requests decides nothing but time, so a link that only looks like one does no harm.
bool looksLikeDirectory(std::string_view link) {
    // The query goes first: "a?d=/x/" is cut to "a", which is no directory, while "b/?C=N" is cut
    // to "b/".
    link = link.substr(0, link.find_first_of("?#"));
    return !link.empty() && link.back() == '/';
}

// A file that its listing shows at least this big is requested early. Two such streams
// fill a connection (one may be held to a window too small for the path); more would
// only take places from small requests.
constexpr std::int64_t kBigFile = std::int64_t{1} << 20;
constexpr std::size_t kMaxBig = 256;
constexpr std::size_t kMaxBigInFlight = 2;
// Requests kept aside for hosts that are full, over all hosts.
constexpr std::size_t kMaxWaiting = 1024;
// A Retry-After is waited out up to this long; the walk's own requests never wait.
constexpr std::chrono::seconds kMaxRetryAfter{3600};
// A holding that has received more than this is not dropped to make room: fetching it
// again would cost more than the walk's waiting for a nearer one.
constexpr std::int64_t kMaxDropBytes = std::int64_t{1} << 20;
// The order classes of Key.
constexpr int kClassBig = 0;
constexpr int kClassDirectory = 1;
constexpr int kClassFile = 2;

}  // namespace

// ---- After a failure ----------------------------------------------------------------

// Requests made ahead never decide: whatever failed before the turn is asked again.
// A request adopted at its turn is the walk's own as far as its clocks go: a limit that
// ran out ran out no later than the walk's own request's would, and asking again would
// pay it twice. The walk's own request decides, except where requests made ahead may
// have caused its failure: a connection they shared broke under it, or the server
// refused it while they ran there. That is asked once more, alone, after a pause: the
// requests made ahead are cancelled first, and a server goes on working on one it has
// read for about as long as it takes to answer one, counting it against the retry. So
// the pause is at least the slowest answer seen from the host, and at least
// kMinPauseBeforeAlone; after a refusal, also what the server asked for, and as long as
// it took to refuse; at most kMaxPauseBeforeAlone.
Decision Scheduler::afterFailure(const std::string& key, const Attempt& a, TimePoint now) {
    using Origin = Attempt::Origin;
    const bool refused = isRefusal(a.status);
    if (refused && (a.origin == Origin::Own || a.origin == Origin::OwnAlone)) {
        pushBack(host(key), a.retryAfter >= 0 ? std::optional(std::chrono::seconds(a.retryAfter)) : std::nullopt, now);
    }
    if (a.origin == Origin::Ahead) return {Then::Again, {}};
    const bool alone = a.origin == Origin::OwnAlone;
    const bool adopted = a.origin == Origin::Adopted;
    // An adopted request ran beside the look-ahead by definition.
    const bool lookedAhead = adopted || a.lookedAhead;
    const bool sharedConnection = lookedAhead && (a.multiplexed || sharesConnections(key));
    const bool brokeShared = a.cause == FailureCause::ConnectionBroke && sharedConnection;
    if (!alone && (brokeShared || (refused && lookedAhead))) {
        Duration pause = std::max<Duration>(kMinPauseBeforeAlone, slowestAnswer(key));
        if (refused)
            pause = std::max({pause, a.took, Duration(std::chrono::seconds(std::max(a.retryAfter, 0L)))});
        return {Then::AgainAlone, std::min<Duration>(pause, kMaxPauseBeforeAlone)};
    }
    if (adopted && a.cause != FailureCause::TimeLimit) return {Then::Again, {}};
    return {Then::Final, {}};
}

// ---- Ledger ---------------------------------------------------------------------------

Ledger::Hold Ledger::hold(const std::string& url, const Position& pos, bool big) {
    Hold h;
    h.ledger_ = this;
    h.key_ = nextKey_++;
    holdings_.emplace(h.key_, Holding{url, pos, big});
    byPosition_.emplace(std::make_pair(pos, h.key_), h.key_);
    return h;
}

void Ledger::drop(std::uint64_t key) {
    auto it = holdings_.find(key);
    if (it == holdings_.end()) return;
    pageBytes_ -= it->second.pageBytes;
    if (it->second.descriptor) --descriptors_;
    byPosition_.erase(std::make_pair(it->second.pos, key));
    holdings_.erase(it);
}

std::string Ledger::furthestDroppableBeyond(const Position& pos) const {
    for (auto it = byPosition_.rbegin(); it != byPosition_.rend() && it->first.first > pos; ++it) {
        const Holding& h = holdings_.at(it->second);
        if (!h.pinned && !h.big && h.bodyBytes + h.pageBytes <= kMaxDropBytes) return h.url;
    }
    return {};
}

Ledger::Hold& Ledger::Hold::operator=(Hold&& o) noexcept {
    if (this != &o) {
        release();
        ledger_ = std::exchange(o.ledger_, nullptr);
        key_ = o.key_;
    }
    return *this;
}

bool Ledger::Hold::takeDescriptor() {
    if (!ledger_) return false;
    Holding& h = ledger_->holdings_.at(key_);
    if (h.descriptor) return true;
    const std::size_t used = ledger_->descriptors_ + (ledger_->spool_ ? 1 : 0);
    if (used >= ledger_->bounds_.maxDescriptors) return false;
    h.descriptor = true;
    ++ledger_->descriptors_;
    return true;
}

bool Ledger::Hold::pageRoomFor(std::int64_t bytes) const { return ledger_ && ledger_->pageRoomFor(bytes); }

void Ledger::Hold::addPageBytes(std::int64_t bytes) {
    if (!ledger_) return;
    ledger_->holdings_.at(key_).pageBytes += bytes;
    ledger_->pageBytes_ += bytes;
}

void Ledger::Hold::addBodyBytes(std::int64_t bytes) {
    if (ledger_) ledger_->holdings_.at(key_).bodyBytes += bytes;
}

void Ledger::Hold::pin() {
    if (ledger_) ledger_->holdings_.at(key_).pinned = true;
}

bool Ledger::Hold::cheapToAskAgain() const {
    if (!ledger_) return false;
    const Holding& h = ledger_->holdings_.at(key_);
    return !h.pinned && h.bodyBytes + h.pageBytes <= kMaxDropBytes;
}

void Ledger::Hold::release() {
    if (ledger_) ledger_->drop(key_);
    ledger_ = nullptr;
}

// ---- Candidates ------------------------------------------------------------------------

std::string hostKey(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return text::toLowerAscii(url.substr(0, end));
}

void Scheduler::addListing(const std::string& base, const Links& links, const std::vector<std::int64_t>& sizes,
                           const Position& pos) {
    // Each kind's cursor is keyed by the position of its next link, so that the
    // earliest link of all open listings comes first.
    for (bool directories : {true, false}) {
        Open o{base, links, 0, pos, directories};
        while (o.next < links->size() && looksLikeDirectory((*links)[o.next]) != directories) ++o.next;
        if (o.next == links->size()) continue;
        Position at = pos;
        at.push_back(static_cast<std::uint32_t>(o.next));
        (directories ? openDirectories_ : openFiles_).emplace(std::make_pair(std::move(at), seq_++), std::move(o));
    }
    for (std::size_t i = 0; i < sizes.size() && i < links->size() && big_.size() < kMaxBig; ++i) {
        if (sizes[i] < kBigFile || looksLikeDirectory((*links)[i])) continue;
        Position at = pos;
        at.push_back(static_cast<std::uint32_t>(i));
        big_.emplace(std::make_tuple(-sizes[i], at, seq_++), Candidate{base, (*links)[i], at, true, false, sizes[i]});
    }
}

void Scheduler::dropCandidates() {
    openDirectories_.clear();
    openFiles_.clear();
    big_.clear();
    for (auto& [key, h] : hosts_) h.waiting.clear();
}

// Where the next candidate comes from, by the order of Key: a file shown big, then what
// looks like a directory, then the rest; nothing when none is left.
std::optional<std::pair<Scheduler::Key, Scheduler::Source>> Scheduler::nextSource() {
    while (!big_.empty() && beyondHorizon(std::get<1>(big_.begin()->first))) big_.erase(big_.begin());
    if (!big_.empty() && bigRunning_ < kMaxBigInFlight) {
        const auto& [size, pos, seq] = big_.begin()->first;
        return std::make_pair(Key{kClassBig, size, pos, seq}, Source::Big);
    }
    if (!openDirectories_.empty() && !pagesShort())
        return std::make_pair(Key{kClassDirectory, 0, openDirectories_.begin()->first.first, 0}, Source::Directories);
    if (!openFiles_.empty()) return std::make_pair(Key{kClassFile, 0, openFiles_.begin()->first.first, 0}, Source::Files);
    return std::nullopt;
}

std::optional<Scheduler::Candidate> Scheduler::take(Source source) {
    switch (source) {
        case Source::Big:
            return std::move(big_.extract(big_.begin()).mapped());
        case Source::Directories:
            return nextInPreOrder(openDirectories_);
        case Source::Files:
            return nextInPreOrder(openFiles_);
    }
    return std::nullopt;
}

std::optional<Scheduler::Candidate> Scheduler::nextInPreOrder(std::map<std::pair<Position, std::uint64_t>, Open>& open) {
    while (!open.empty()) {
        auto node = open.extract(open.begin());
        Position pos = std::move(node.key().first);
        Open& o = node.mapped();
        if (beyondHorizon(pos)) continue;
        Candidate c{o.base, (*o.links)[o.next], pos, false, o.directories};
        for (++o.next; o.next < o.links->size() && looksLikeDirectory((*o.links)[o.next]) != o.directories;) ++o.next;
        if (o.next < o.links->size()) {
            pos.back() = static_cast<std::uint32_t>(o.next);
            node.key().first = std::move(pos);
            open.insert(std::move(node));
        }
        return c;
    }
    return std::nullopt;
}

std::optional<Scheduler::Request> Scheduler::resolve(Candidate& c,
                                                      const std::function<bool(const std::string&)>& taken) {
    auto link = followLink(c.base, c.link);
    if (!link) {
        // The walk ends at this link when it comes to it, so everything after it is
        // moot: nothing beyond it is requested.
        if (!horizon_ || c.pos < *horizon_) horizon_ = c.pos;
        return std::nullopt;
    }
    if (!*link) return std::nullopt;
    std::string url(text::trimSpace((*link)->url));
    if (url.empty() || taken(url)) return std::nullopt;
    std::string key = hostKey(url);
    return Request{std::move(url), std::move(key), std::move(c.pos), c.big, c.directory, c.listed};
}

Scheduler::Key Scheduler::keyOf(const Request& r) {
    return {r.big ? kClassBig : r.directory ? kClassDirectory : kClassFile, 0, r.pos, ++seq_};
}

// ---- Handing out requests ----------------------------------------------------------------

// Where the bytes of pages held are at their bound, a listing would only wait for room
// (its transfer is held back); a file goes on, as its body waits on disk.
bool Scheduler::pagesShort() const { return !ledger_.pageRoomFor(kMaxChunk); }

// The first request kept for the host that may go now; those that became moot go.
std::map<Scheduler::Key, Scheduler::Request>::iterator Scheduler::firstAllowed(
    Host& h, const std::function<bool(const std::string&)>& taken) {
    const bool skipDirectories = pagesShort();
    for (auto it = h.waiting.begin(); it != h.waiting.end();) {
        if (beyondHorizon(it->second.pos) || taken(it->second.url)) {
            it = h.waiting.erase(it);
        } else if (skipDirectories && it->second.directory) {
            ++it;
        } else {
            return it;
        }
    }
    return h.waiting.end();
}

std::optional<Scheduler::Request> Scheduler::next(TimePoint now, const std::function<bool(const std::string&)>& taken,
                                                   const std::function<void(const std::string&)>& drop) {
    if (!ledger_.roomForNode()) return drop ? nearestMakingRoom(now, taken, drop) : std::nullopt;
    for (std::size_t pulled = 0;;) {
        // The first of: a request kept for a host that has room again, and the next
        // candidate; by the order of Key.
        std::size_t waiting = 0;
        Host* from = nullptr;
        std::map<Key, Request>::iterator fromAt;
        for (auto& [key, h] : hosts_) {
            while (!h.waiting.empty() &&
                   (beyondHorizon(h.waiting.begin()->second.pos) || taken(h.waiting.begin()->second.url)))
                h.waiting.erase(h.waiting.begin());
            const auto at = hasRoom(h, now) ? firstAllowed(h, taken) : h.waiting.end();
            waiting += h.waiting.size();
            if (at == h.waiting.end()) continue;
            if (!from || at->first < fromAt->first) {
                from = &h;
                fromAt = at;
            }
        }
        const auto source = waiting < kMaxWaiting && pulled < kMaxWaiting ? nextSource() : std::nullopt;
        if (from && (!source || fromAt->first < source->first)) {
            Request r = std::move(fromAt->second);
            from->waiting.erase(fromAt);
            return r;
        }
        if (!source) return std::nullopt;
        ++pulled;
        std::optional<Candidate> c = take(source->second);
        if (!c) continue;
        std::optional<Request> r = resolve(*c, taken);
        if (!r) continue;
        Host& h = host(r->host);
        if (hasRoom(h, now)) return r;
        h.waiting.emplace(keyOf(*r), std::move(*r));
    }
}

// The bound on nodes is full: the request nearest the walk (big files aside, which are
// asked for early on purpose) gets the room of the furthest holding beyond it that is
// cheap to fetch again, if there is one.
std::optional<Scheduler::Request> Scheduler::nearestMakingRoom(TimePoint now,
                                                                const std::function<bool(const std::string&)>& taken,
                                                                const std::function<void(const std::string&)>& drop) {
    for (std::size_t tries = 0; tries < kMaxWaiting; ++tries) {
        // The nearest of: a request kept for a host that has room, the next listing,
        // the next file.
        Host* waitingHost = nullptr;
        std::map<Key, Request>::iterator waitingAt;
        for (auto& [key, h] : hosts_) {
            if (!hasRoom(h, now)) continue;
            for (auto it = h.waiting.begin(); it != h.waiting.end(); ++it) {
                if (it->second.big || beyondHorizon(it->second.pos) || taken(it->second.url)) continue;
                if (it->second.directory && pagesShort()) continue;
                if (!waitingHost || it->second.pos < waitingAt->second.pos) {
                    waitingHost = &h;
                    waitingAt = it;
                }
            }
        }
        const Position* nearest = waitingHost ? &waitingAt->second.pos : nullptr;
        std::map<std::pair<Position, std::uint64_t>, Open>* cursor = nullptr;
        for (auto* open : {&openDirectories_, &openFiles_}) {
            if (open == &openDirectories_ && pagesShort()) continue;
            if (!open->empty() && (!nearest || open->begin()->first.first < *nearest)) {
                nearest = &open->begin()->first.first;
                cursor = open;
            }
        }
        if (!nearest || ledger_.furthestDroppableBeyond(*nearest).empty()) return std::nullopt;
        std::optional<Request> r;
        if (cursor) {
            std::optional<Candidate> c = nextInPreOrder(*cursor);
            if (c) r = resolve(*c, taken);
            if (!r) continue;
            if (!hasRoom(host(r->host), now)) {
                requeue(std::move(*r));
                continue;
            }
        } else {
            r = std::move(waitingAt->second);
            waitingHost->waiting.erase(waitingAt);
        }
        std::string last;
        while (!ledger_.roomForNode()) {
            const std::string victim = ledger_.furthestDroppableBeyond(r->pos);
            if (victim.empty() || victim == last) {
                requeue(std::move(*r));
                return std::nullopt;
            }
            drop(victim);
            last = victim;
        }
        return r;
    }
    return std::nullopt;
}

// ---- Hosts ---------------------------------------------------------------------------------

std::size_t Scheduler::cap(const Host& h) const {
    std::size_t places = kMaxHostConnections;
    if (h.known && h.multiplexed) {
        const std::size_t perConnection =
            h.streamLimit > 0 ? std::min(h.streamLimit, spread_.streamsPerConnection) : spread_.streamsPerConnection;
        places = perConnection * spread_.connections;
    }
    // One place is always left for the walk's own request.
    return places - 1;
}

void Scheduler::resize(Host& h) { h.window = std::min(h.window, static_cast<double>(std::max<std::size_t>(cap(h), 1))); }

void Scheduler::limitStreams(const std::string& key, std::size_t streams) {
    Host& h = host(key);
    const std::size_t limit = std::max<std::size_t>(streams, 1);
    if (h.streamLimit != 0 && h.streamLimit <= limit) return;
    h.streamLimit = limit;
    // Its limit holds on each connection, and so on all of them.
    resize(h);
}

void Scheduler::requeue(Request r) {
    Host& h = host(r.host);
    h.waiting.emplace(keyOf(r), std::move(r));
}

bool Scheduler::multiplexed(const std::string& key) const {
    auto it = hosts_.find(key);
    return it != hosts_.end() && it->second.known && it->second.multiplexed;
}

Scheduler::Host& Scheduler::host(const std::string& key) {
    Host& h = hosts_[key];
    // A success divides by the window, so it starts at 1 or more even where the cap is 0.
    if (h.window == 0) h.window = static_cast<double>(std::max<std::size_t>(cap(h), 1));
    return h;
}

std::size_t Scheduler::window(const std::string& key) const {
    auto it = hosts_.find(key);
    if (it == hosts_.end()) return kMaxHostConnections - 1;
    return std::min(static_cast<std::size_t>(it->second.window), cap(it->second));
}

std::size_t Scheduler::running(const std::string& key) const {
    auto it = hosts_.find(key);
    return it == hosts_.end() ? 0 : it->second.running;
}

bool Scheduler::sharesConnections(const std::string& key) const {
    auto it = hosts_.find(key);
    return it == hosts_.end() || !it->second.known || it->second.multiplexed;
}

bool Scheduler::hasRoom(const Host& h, TimePoint now) const {
    return now >= h.notBefore && h.running < std::min(static_cast<std::size_t>(std::max(h.window, 1.0)), cap(h));
}

Hold Scheduler::started(const Request& r, bool rival) {
    Host& h = host(r.host);
    ++h.running;
    ++h.started;
    if (r.big && !rival) ++bigRunning_;
    return ledger_.hold(r.url, r.pos, r.big);
}

// ahead_ and descriptors_ stay as they are, since a node can be held after its transfer;
// noteAhead() and noteDescriptors() give those back.
void Scheduler::forget(const std::string& key, bool big) {
    Host& h = host(key);
    if (h.running > 0) --h.running;
    if (big && bigRunning_ > 0) --bigRunning_;
}

void Scheduler::ended(const std::string& key, bool big, Outcome outcome, std::optional<std::chrono::seconds> retryAfter,
                      TimePoint now) {
    forget(key, big);
    Host& h = host(key);
    const double top = static_cast<double>(cap(h));
    switch (outcome) {
        case Outcome::Success:
            h.window = std::max(1.0, std::min(top, h.window + 1.0 / h.window));
            break;
        case Outcome::PushBack:
            pushBack(h, retryAfter, now);
            return;
        case Outcome::Failure:
            break;
    }
    if (retryAfter) h.notBefore = std::max(h.notBefore, now + std::min(*retryAfter, kMaxRetryAfter));
}

void Scheduler::pushBack(Host& h, std::optional<std::chrono::seconds> retryAfter, TimePoint now) {
    h.window = std::max(1.0, std::min(h.window, static_cast<double>(cap(h))) / 2);
    if (retryAfter) h.notBefore = std::max(h.notBefore, now + std::min(*retryAfter, kMaxRetryAfter));
}

void Scheduler::noteAnswerTime(const std::string& key, Duration took) {
    Host& h = host(key);
    h.slowestAnswer = std::max(h.slowestAnswer, took);
}

Duration Scheduler::slowestAnswer(const std::string& key) const {
    auto it = hosts_.find(key);
    return it == hosts_.end() ? Duration{} : it->second.slowestAnswer;
}

void Scheduler::learnProtocol(const std::string& key, bool multiplexed) {
    Host& h = host(key);
    if (h.known) return;
    // Read before the protocol is stored, because cap() depends on it. A window at the old cap
    // moves to the new one; a window lowered by push-backs keeps its value unless the new cap is
    // smaller.
    const bool full = h.window >= static_cast<double>(cap(h));
    h.known = true;
    h.multiplexed = multiplexed;
    h.window = full ? static_cast<double>(cap(h)) : std::min(h.window, static_cast<double>(cap(h)));
}

// ---- Spread ----------------------------------------------------------------------------------

namespace {

// The streams of kConnections full connections over `connections`. Connections that
// carry a share of the streams from the start are opened at once; one that is only
// there for streams beyond a full one is opened when they come.
Scheduler::Spread spreadOver(std::size_t connections) {
    const std::size_t streams = kMaxStreamsPerConnection * kConnections;
    const std::size_t perConnection = std::min(kMaxStreamsPerConnection, (streams + connections - 1) / connections);
    return {perConnection, connections, perConnection < kMaxStreamsPerConnection};
}

}  // namespace

// A connection that loses segments of the link's own is held to the window the loss
// allows, however much the link could carry, and each connection more brings a window
// of its own. The sooner the streams spread, the more of the run has them: the first
// such loss decides.
void Scheduler::linkSeen(const std::string&, std::uint64_t losses) {
    if (fixed_ || losses == 0 || spread_.connections == kSpreadConnections) return;
    // The streams in all stay as they were: the host's window is not changed.
    spread_ = spreadOver(kSpreadConnections);
    respread_ = true;
    lossy_ = true;
}

void Scheduler::fixConnections(std::size_t connections) {
    fixed_ = true;
    spread_ = spreadOver(connections);
    for (auto& [key, h] : hosts_) {
        if (h.known && h.multiplexed) h.window = static_cast<double>(std::max<std::size_t>(cap(h), 1));
    }
}

}  // namespace tw::fetch::detail
