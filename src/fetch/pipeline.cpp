// Fetching ahead of the mirror's walk. The walk (mirror.cpp) still decides everything
// in pre-order and asks for one node at a time; this source answers from requests it
// started ahead of time, many at once over one client, so that a tree costs about one
// round trip per listing level instead of one per node.
//
// Speculation is keyed by URL text: the walk requests a URL text exactly once, at the
// first node that reaches it, and the response does not depend on which node that is.
// Everything requested ahead comes from the links of a listing whose response is in
// hand, after the walk's own skip, resolve and name rules, so on success the walk asks
// for every one of them; after a failure the rest are moot and are cancelled when the
// source is destroyed.
//
// Nothing fetched ahead touches the destination before its turn: a file's body lives
// in an anonymous O_TMPFILE file on the destination's file system and a page's body in
// memory. At its turn a file is stored as the walk stores it, its ".part" linked in
// from the anonymous file instead of written. A response whose transfer broke (a reset,
// a TLS failure, the time limit) proves nothing about what the walk would have got,
// since a broken connection fails every stream on it; such a node is requested again
// at its turn, exactly as the one-at-a-time walk would request it.
//
// Order: the files that their listings show big come first, a few at a time and behind
// every other stream of the connection, so that their bytes flow while everything else
// waits out its round trips. Then the links that look like directories, so that the
// tree's shape is known after about one round trip per level; then the rest in
// pre-order.
//
// Bounds: at most 32 requests in flight (6 over HTTP/1.1), 256 nodes fetched and not
// yet stored, and 64 MiB of page bodies held; a page that would exceed it is paused.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "fetch/links.h"
#include "fetch/mirror_walk.h"

namespace tw::fetch::detail {

namespace {

// Each bound counts the walk's own request, which always has room.
constexpr std::size_t kMaxInFlight = 32;
constexpr std::size_t kMaxInFlightHttp1 = 6;
constexpr std::size_t kMaxAhead = 256;
constexpr std::int64_t kMaxHeldPageBytes = std::int64_t{64} << 20;
// A file that its listing shows at least this big is requested early. Two such streams
// fill the connection (one may be held to a window too small for the path); more would
// only take places from small requests. At most kMaxBig such links are kept aside; the
// rest come at their turn in pre-order.
constexpr std::int64_t kBigFile = std::int64_t{1} << 20;
constexpr std::size_t kMaxBig = 256;
constexpr std::size_t kMaxBigInFlight = 2;
constexpr int kWaitMs = 1000;
// A file's bytes are written in batches of this size: one system call per frame of a
// multiplexed stream costs more time than the bytes themselves.
constexpr std::size_t kWriteBatch = std::size_t{256} << 10;
static_assert(kWriteBatch >= kMaxChunk, "a chunk fits in a batch");

class PipelinedSource;

// One response requested ahead of its turn.
struct Ahead final : ResponseSink {
    enum class State { Running, Done, Failed, Again };

    Ahead(PipelinedSource& owner, std::string u, Position p) : src(owner), url(std::move(u)), pos(std::move(p)) {}
    ~Ahead() override { closeBody(); }

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;
    bool holdBack() override;

    void closeBody();
    // Writes what onBody has gathered; a failure sets ownFailure.
    Error flushBody();

    PipelinedSource& src;
    const std::string url;
    const Position pos;
    MultiClient::Id id = 0;
    State state = State::Running;
    bool headSeen = false;
    bool isPage = false;
    bool paused = false;
    // The walk waits for this one; it is never held back.
    bool isTurn = false;
    // Requested ahead of its turn for its size.
    bool big = false;
    // Our own side failed (the anonymous file): the response proves nothing.
    bool ownFailure = false;
    std::string page;
    std::string finalURL;
    Links links;
    int fd = -1;
    std::string pending;
    Error error;
};

// A listing whose links are being requested ahead: one cursor for the links that look
// like directories, one for the rest.
struct Open {
    std::string base;
    Links links;
    std::size_t next = 0;
    Position pos;
    bool directories = false;
};

// A link to request ahead, and where it stands in the walk.
struct Next {
    std::string base;
    std::string link;
    Position pos;
    bool big = false;
};

// A link that names a directory ("lib/", "b/?C=N;O=D") leads to a listing. The order of
// requests decides nothing but time, so a link that only looks like one does no harm.
bool looksLikeDirectory(std::string_view link) {
    link = link.substr(0, link.find_first_of("?#"));
    return !link.empty() && link.back() == '/';
}

class PipelinedSource final : public NodeSource {
public:
    PipelinedSource(const TlsTrust& trust, const Visited& visited) : client_(trust), visited_(visited) {}
    // Transfers made ahead end here, before their sinks do: after a failure they are moot.
    ~PipelinedSource() override { cancelAhead(); }

    Result<NodeBody> fetch(const std::string& url, const std::string& dest, const Position& pos) override {
        for (;;) {
            auto it = ahead_.find(url);
            if (it == ahead_.end()) return fetchTurn(url, dest, pos, false);
            Ahead& a = *it->second;
            if (a.state == Ahead::State::Running) {
                a.isTurn = true;
                if (a.paused) {
                    a.paused = false;
                    client_.resume(a.id);
                }
                drive([&] { return a.state != Ahead::State::Running; });
                continue;
            }
            std::unique_ptr<Ahead> owned = std::move(it->second);
            ahead_.erase(it);
            switch (owned->state) {
                case Ahead::State::Failed:
                    return fail(std::move(owned->error));
                case Ahead::State::Again:
                    owned.reset();
                    return fetchTurn(url, dest, pos, true);
                default:
                    break;
            }
            if (!owned->isPage) {
                if (Error err = storeFile(*owned, dest); err.failed()) return fail(std::move(err));
                return NodeBody{};
            }
            NodeBody body;
            body.isPage = true;
            held_ -= static_cast<std::int64_t>(owned->page.size());
            body.page = std::move(owned->page);
            body.finalURL = std::move(owned->finalURL);
            body.links = std::move(owned->links);
            resumePaused();
            return body;
        }
    }

    // Every listing has passed through judgeListing already, which opened its links.
    void listingEntered(const std::string& dir) override {
        if (!triedTmp_) {
            // The first listing is the destination itself; anonymous files made there
            // can be linked anywhere below it.
            triedTmp_ = true;
            int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                tmpDir_ = dir;
                lookAhead_ = true;
            } else {
                openDirectories_.clear();
                openFiles_.clear();
                big_.clear();
            }
        }
    }

    // For Ahead.
    int makeAnonymousFile() const { return ::open(tmpDir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666); }
    bool pageRoomFor(std::size_t n) const { return held_ + static_cast<std::int64_t>(n) <= kMaxHeldPageBytes; }
    void holdPage(std::size_t n) { held_ += static_cast<std::int64_t>(n); }

private:
    // A listing in hand: its links become candidates for requests ahead; `sizes` are
    // what the page shows beside them (listedSizes), or empty.
    void addOpen(const std::string& base, const Links& links, const std::vector<std::int64_t>& sizes,
                 const Position& pos) {
        openDirectories_.emplace(std::make_pair(pos, seq_), Open{base, links, 0, pos, true});
        openFiles_.emplace(std::make_pair(pos, seq_), Open{base, links, 0, pos, false});
        ++seq_;
        for (std::size_t i = 0; i < sizes.size() && i < links->size() && big_.size() < kMaxBig; ++i) {
            if (sizes[i] < kBigFile || looksLikeDirectory((*links)[i])) continue;
            Position at = pos;
            at.push_back(static_cast<std::uint32_t>(i));
            big_.emplace(std::make_tuple(-sizes[i], at, seq_++), Next{base, (*links)[i], at});
        }
    }

    // A page in hand that is a listing: its links, judged here so that the page is read
    // once, and handed on as candidates for requests ahead.
    Links judgeListing(const std::string& page, const std::string& base, const Position& pos) {
        if (!isDirectoryListing(page)) return nullptr;
        auto links = std::make_shared<const std::vector<std::string>>(extractLinks(page));
        if (lookAhead_ || !triedTmp_) addOpen(base, links, listedSizes(page), pos);
        return links;
    }

    // The walk's own request, made at its turn; stored as the one-at-a-time walk stores
    // it. A transfer that broke while others shared the connection may have broken
    // because of them, so it is made once more with nothing else in flight: that attempt
    // sees what the one-at-a-time walk would see.
    Result<NodeBody> fetchTurn(const std::string& url, const std::string& dest, const Position& pos, bool alone) {
        if (alone) cancelAhead();
        quiet_ = alone;
        NodeSink sink(url, dest);
        auto id = client_.start(url, sink);
        if (!id) {
            quiet_ = false;
            return fail(std::move(id.error()));
        }
        turnId_ = *id;
        turnEnded_.reset();
        bool shared = false;
        drive([&] {
            shared = shared || !running_.empty();
            return turnEnded_.has_value();
        });
        turnId_ = 0;
        quiet_ = false;
        MultiClient::Ended ended = std::move(*turnEnded_);
        turnEnded_.reset();
        if (ended.error.failed()) {
            if (ended.transient && shared) return fetchTurn(url, dest, pos, true);
            return fail(std::move(ended.error));
        }
        auto body = sink.finish();
        if (body && body->isPage) body->links = judgeListing(body->page, body->finalURL, pos);
        return body;
    }

    // Ends every transfer made ahead; each is made again at its turn, if it comes.
    void cancelAhead() {
        for (auto& [id, a] : running_) {
            client_.cancel(id);
            a->state = Ahead::State::Again;
            held_ -= static_cast<std::int64_t>(a->page.size());
            std::string().swap(a->page);
            a->closeBody();
        }
        running_.clear();
        bigRunning_ = 0;
    }

    template <class Done>
    void drive(Done done) {
        while (!done()) {
            startAhead();
            handle(client_.wait(kWaitMs));
        }
    }

    void handle(std::vector<MultiClient::Ended> ended) {
        for (MultiClient::Ended& e : ended) {
            inFlightCap_ = e.multiplexed ? kMaxInFlight : kMaxInFlightHttp1;
            if (turnId_ != 0 && e.id == turnId_) {
                turnEnded_ = std::move(e);
                continue;
            }
            auto it = running_.find(e.id);
            if (it == running_.end()) continue;
            Ahead& a = *it->second;
            running_.erase(it);
            if (a.big) --bigRunning_;
            if (a.paused) a.paused = false;
            if (e.error.failed()) {
                a.state = (e.transient || a.ownFailure) ? Ahead::State::Again : Ahead::State::Failed;
                a.error = std::move(e.error);
                dropBody(a);
                continue;
            }
            if (a.isPage) {
                a.links = judgeListing(a.page, a.finalURL, a.pos);
            } else if (Error err = a.flushBody(); err.failed()) {
                a.state = Ahead::State::Again;
                dropBody(a);
                continue;
            }
            a.state = Ahead::State::Done;
        }
    }

    void dropBody(Ahead& a) {
        held_ -= static_cast<std::int64_t>(a.page.size());
        std::string().swap(a.page);
        a.closeBody();
        resumePaused();
    }

    void resumePaused() {
        for (auto& [id, a] : running_) {
            if (a->paused && (a->isTurn || pageRoomFor(kMaxChunk))) {
                a->paused = false;
                client_.resume(id);
            }
        }
    }

    // Requests the next links, in the order above, as far as the bounds allow.
    void startAhead() {
        if (!lookAhead_ || quiet_) return;
        // The walk's own request needs a place in flight only while it runs: it is made
        // between two drives, and every drive ends as the transfer it waited for ends, so
        // that at most all places but one are then taken. One place in the other bounds
        // stays free for it.
        const std::size_t places = inFlightCap_ - (turnId_ != 0 ? 1 : 0);
        while (running_.size() < places && ahead_.size() + 1 < kMaxAhead && pageRoomFor(kMaxChunk)) {
            std::optional<Next> next = nextLink();
            if (!next) return;
            request(*next);
        }
    }

    std::optional<Next> nextLink() {
        while (!big_.empty() && bigRunning_ < std::min(kMaxBigInFlight, inFlightCap_ / 2)) {
            Next next = std::move(big_.extract(big_.begin()).mapped());
            next.big = true;
            if (!horizon_ || !(next.pos > *horizon_)) return next;
        }
        if (auto next = nextInPreOrder(openDirectories_)) return next;
        return nextInPreOrder(openFiles_);
    }

    std::optional<Next> nextInPreOrder(std::map<std::pair<Position, std::uint64_t>, Open>& open) {
        while (!open.empty()) {
            auto it = open.begin();
            Open& o = it->second;
            if (o.next == o.links->size() || (horizon_ && o.pos > *horizon_)) {
                open.erase(it);
                continue;
            }
            const std::size_t index = o.next++;
            if (looksLikeDirectory((*o.links)[index]) != o.directories) continue;
            Position pos = o.pos;
            pos.push_back(static_cast<std::uint32_t>(index));
            if (horizon_ && pos > *horizon_) {
                open.erase(it);
                continue;
            }
            return Next{o.base, (*o.links)[index], std::move(pos)};
        }
        return std::nullopt;
    }

    void request(Next& next) {
        auto link = followLink(next.base, next.link);
        if (!link) {
            // The walk ends at this link when it comes to it, so everything after it is
            // moot: nothing beyond it is requested.
            if (!horizon_ || next.pos < *horizon_) horizon_ = next.pos;
            return;
        }
        if (!*link) return;
        std::string url(text::trimSpace((*link)->url));
        if (url.empty() || visited_.contains(url) || ahead_.contains(url)) return;
        auto a = std::make_unique<Ahead>(*this, url, std::move(next.pos));
        // A URL the client refuses is refused again at its turn, without a request.
        auto id = client_.start(a->url, *a, next.big ? MultiClient::Share::Background : MultiClient::Share::Even);
        if (!id) return;
        a->id = *id;
        a->big = next.big;
        if (a->big) ++bigRunning_;
        running_[*id] = a.get();
        ahead_.emplace(std::move(url), std::move(a));
    }

    // The file's turn: what the one-at-a-time walk does from the parent directory to the
    // rename, with the body already on disk in the anonymous file.
    Error storeFile(Ahead& a, const std::string& dest) {
        if (Error err = fs::makeDirs(fs::parentDir(dest)); err.failed()) return err;
        const std::string part = dest + ".part";
        int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Error::fromErrno("open", part, errno);
        // A ".part" left by an earlier run keeps its mode through the truncation.
        struct stat partStat {}, bodyStat {};
        if (::fstat(fd, &partStat) == 0 && ::fstat(a.fd, &bodyStat) == 0 &&
            (partStat.st_mode & 07777) != (bodyStat.st_mode & 07777))
            ::fchmod(a.fd, partStat.st_mode & 07777);
        ::close(fd);
        const std::string self = "/proc/self/fd/" + std::to_string(a.fd);
        ::unlink(part.c_str());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (Error err = copyBody(a.fd, part); err.failed()) return err;
        }
        a.closeBody();
        if (::rename(part.c_str(), dest.c_str()) != 0) return Error::fromErrno("rename", part + " " + dest, errno);
        return {};
    }

    // Where linking is refused (a mount point below the destination): the bytes are
    // copied into the ".part" file instead.
    static Error copyBody(int from, const std::string& part) {
        int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return Error::fromErrno("open", part, errno);
        std::string buf(kMaxChunk, '\0');
        off_t offset = 0;
        for (;;) {
            ssize_t n = ::pread(from, buf.data(), buf.size(), offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (Error err = fs::writeAll(fd, std::string_view(buf.data(), static_cast<std::size_t>(n)), part);
                err.failed()) {
                ::close(fd);
                return err;
            }
            offset += n;
        }
        if (::close(fd) != 0) return Error::fromErrno("close", part, errno);
        return {};
    }

    MultiClient client_;
    const Visited& visited_;
    std::unordered_map<std::string, std::unique_ptr<Ahead>> ahead_;
    std::unordered_map<MultiClient::Id, Ahead*> running_;
    std::map<std::pair<Position, std::uint64_t>, Open> openDirectories_;
    std::map<std::pair<Position, std::uint64_t>, Open> openFiles_;
    // Links to files shown big, biggest first.
    std::map<std::tuple<std::int64_t, Position, std::uint64_t>, Next> big_;
    std::size_t bigRunning_ = 0;
    std::uint64_t seq_ = 0;
    // The first link known to end the walk; nothing after it is requested ahead.
    std::optional<Position> horizon_;
    std::size_t inFlightCap_ = kMaxInFlightHttp1;
    std::int64_t held_ = 0;
    bool triedTmp_ = false;
    bool lookAhead_ = false;
    std::string tmpDir_;
    MultiClient::Id turnId_ = 0;
    std::optional<MultiClient::Ended> turnEnded_;
    // The walk's own request runs alone: nothing is started ahead meanwhile.
    bool quiet_ = false;
};

Error Ahead::onHead(const ResponseHead& head) {
    headSeen = true;
    if (Error err = statusError(url, head.status); err.failed()) return err;
    finalURL = head.effectiveURL;
    isPage = isPageType(head.contentType);
    if (isPage) {
        if (head.declaredLength > kMaxPageBytes) return pageTooLarge(url);
        return {};
    }
    fd = src.makeAnonymousFile();
    if (fd < 0) {
        ownFailure = true;
        return Error::fromErrno("open", "anonymous file", errno);
    }
    return {};
}

Error Ahead::onBody(std::string_view chunk) {
    if (!isPage) {
        if (pending.capacity() == 0) pending.reserve(kWriteBatch);
        pending.append(chunk);
        if (pending.size() >= kWriteBatch) return flushBody();
        return {};
    }
    if (static_cast<std::int64_t>(page.size() + chunk.size()) > kMaxPageBytes) return pageTooLarge(url);
    page.append(chunk);
    src.holdPage(chunk.size());
    return {};
}

bool Ahead::holdBack() {
    if (!isPage || isTurn || src.pageRoomFor(kMaxChunk)) return false;
    paused = true;
    return true;
}

Error Ahead::flushBody() {
    Error err = fs::writeAll(fd, pending, "anonymous file");
    if (err.failed()) ownFailure = true;
    pending.clear();
    return err;
}

void Ahead::closeBody() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::string().swap(pending);
}

}  // namespace

std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited) {
    return std::make_unique<PipelinedSource>(trust, visited);
}

}  // namespace tw::fetch::detail
