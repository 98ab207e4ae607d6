#include "scheduler.h"

#include <algorithm>

#include "core/text.h"
#include "fetch/http.h"

namespace tw::fetch::detail {

namespace {

// A link that names a directory ("lib/", "b/?C=N;O=D") leads to a listing. The order of
// requests decides nothing but time, so a link that only looks like one does no harm.
bool looksLikeDirectory(std::string_view link) {
    link = link.substr(0, link.find_first_of("?#"));
    return !link.empty() && link.back() == '/';
}

// A file that its listing shows at least this big is requested early. Two such streams
// fill a connection (one may be held to a window too small for the path); more would
// only take places from small requests.
constexpr std::int64_t kBigFile = std::int64_t{1} << 20;
constexpr std::size_t kMaxBig = 256;
constexpr std::size_t kMaxBigInFlight = 2;
// Candidates kept aside for hosts that are full, over all hosts.
constexpr std::size_t kMaxWaiting = 1024;
// A Retry-After is waited out up to this long; the walk's own requests never wait.
constexpr std::chrono::seconds kMaxRetryAfter{3600};

}  // namespace

Then afterFailure(const Attempt& a) {
    if (a.madeAhead && !a.adopted) return Then::Again;
    if (!a.alone && a.cause == FailureCause::ConnectionBroke && a.sharedConnection) return Then::AgainAlone;
    if (!a.alone && a.refused && a.sharedHost) return Then::AgainAlone;
    if (a.adopted && a.cause != FailureCause::TimeLimit) return Then::Again;
    return Then::Final;
}

std::string hostKey(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return text::toLowerAscii(url.substr(0, end));
}

void Scheduler::addListing(const std::string& base, const Links& links, const std::vector<std::int64_t>& sizes,
                           const Position& pos) {
    openDirectories_.emplace(std::make_pair(pos, seq_), Open{base, links, 0, pos, true});
    openFiles_.emplace(std::make_pair(pos, seq_), Open{base, links, 0, pos, false});
    ++seq_;
    for (std::size_t i = 0; i < sizes.size() && i < links->size() && big_.size() < kMaxBig; ++i) {
        if (sizes[i] < kBigFile || looksLikeDirectory((*links)[i])) continue;
        Position at = pos;
        at.push_back(static_cast<std::uint32_t>(i));
        big_.emplace(std::make_tuple(-sizes[i], at, seq_++), Candidate{base, (*links)[i], at, true});
    }
}

void Scheduler::dropCandidates() {
    openDirectories_.clear();
    openFiles_.clear();
    big_.clear();
    for (auto& [key, h] : hosts_) h.waiting.clear();
}

std::size_t Scheduler::cap(const Host& h) const {
    std::size_t places = h.known && h.multiplexed ? kMaxStreamsPerConnection : kMaxHostConnections;
    if (h.streamLimit > 0) places = std::min(places, h.streamLimit);
    // One place is always left for the walk's own request.
    return places - 1;
}

void Scheduler::limitStreams(const std::string& key, std::size_t streams) {
    Host& h = host(key);
    const std::size_t limit = std::max<std::size_t>(streams, 1);
    if (h.streamLimit != 0 && h.streamLimit <= limit) return;
    h.streamLimit = limit;
    h.window = std::min(h.window, static_cast<double>(cap(h)));
}

void Scheduler::requeue(Request r) {
    forget(r.host, r.big);
    if (ahead_ > 0) --ahead_;
    --descriptors_;
    Host& h = host(r.host);
    const Position pos = r.pos;
    h.waiting.emplace(std::make_pair(pos, seq_++), std::move(r));
}

bool Scheduler::multiplexed(const std::string& key) const {
    auto it = hosts_.find(key);
    return it != hosts_.end() && it->second.known && it->second.multiplexed;
}

Scheduler::Host& Scheduler::host(const std::string& key) {
    Host& h = hosts_[key];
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

bool Scheduler::boundsAllow() const {
    return ahead_ + 1 < bounds_.maxAhead && pageRoomFor(kMaxChunk) &&
           descriptors_ < static_cast<int>(bounds_.maxDescriptors);
}

std::optional<Scheduler::Request> Scheduler::next(TimePoint now,
                                                   const std::function<bool(const std::string&)>& taken) {
    if (!boundsAllow()) return std::nullopt;
    std::size_t waiting = 0;
    // Candidates kept for a host that has room again come first, earliest in the walk first.
    Host* from = nullptr;
    for (auto& [key, h] : hosts_) {
        while (!h.waiting.empty() && (beyondHorizon(h.waiting.begin()->first.first) ||
                                      taken(h.waiting.begin()->second.url)))
            h.waiting.erase(h.waiting.begin());
        waiting += h.waiting.size();
        if (h.waiting.empty() || !hasRoom(h, now)) continue;
        if (!from || h.waiting.begin()->first < from->waiting.begin()->first) from = &h;
    }
    if (from) {
        Request r = std::move(from->waiting.begin()->second);
        from->waiting.erase(from->waiting.begin());
        return r;
    }
    while (waiting < kMaxWaiting) {
        std::optional<Candidate> c = nextCandidate();
        if (!c) return std::nullopt;
        std::optional<Request> r = resolve(*c, taken);
        if (!r) continue;
        Host& h = host(r->host);
        if (hasRoom(h, now)) return r;
        const Position pos = r->pos;
        h.waiting.emplace(std::make_pair(pos, seq_++), std::move(*r));
        ++waiting;
    }
    return std::nullopt;
}

std::optional<Scheduler::Candidate> Scheduler::nextCandidate() {
    while (!big_.empty() && bigRunning_ < kMaxBigInFlight) {
        Candidate c = std::move(big_.extract(big_.begin()).mapped());
        if (!beyondHorizon(c.pos)) return c;
    }
    if (auto c = nextInPreOrder(openDirectories_)) return c;
    return nextInPreOrder(openFiles_);
}

std::optional<Scheduler::Candidate> Scheduler::nextInPreOrder(std::map<std::pair<Position, std::uint64_t>, Open>& open) {
    while (!open.empty()) {
        auto it = open.begin();
        Open& o = it->second;
        if (o.next == o.links->size() || beyondHorizon(o.pos)) {
            open.erase(it);
            continue;
        }
        const std::size_t index = o.next++;
        if (looksLikeDirectory((*o.links)[index]) != o.directories) continue;
        Position pos = o.pos;
        pos.push_back(static_cast<std::uint32_t>(index));
        if (beyondHorizon(pos)) {
            open.erase(it);
            continue;
        }
        return Candidate{o.base, (*o.links)[index], std::move(pos), false};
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
    return Request{std::move(url), std::move(key), std::move(c.pos), c.big};
}

void Scheduler::started(const Request& r) {
    Host& h = host(r.host);
    ++h.running;
    ++h.started;
    if (r.big) ++bigRunning_;
    ++ahead_;
    ++descriptors_;
}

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

void Scheduler::refused(const std::string& key, std::optional<std::chrono::seconds> retryAfter, TimePoint now) {
    pushBack(host(key), retryAfter, now);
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
    const bool full = h.window >= static_cast<double>(cap(h));
    h.known = true;
    h.multiplexed = multiplexed;
    h.window = full ? static_cast<double>(cap(h)) : std::min(h.window, static_cast<double>(cap(h)));
}

}  // namespace tw::fetch::detail
