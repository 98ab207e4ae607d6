/*
 * Turns a directory tree into ready-made HTTP responses and plays transfers of them over a
 * modelled link in virtual time. Site renders the listings and file records once, in its
 * constructor, and Net reads them by target. A request passed to Net::start just waits in
 * transfers_ until wait runs, which places it on a connection, sends it, works out rates, hands
 * arrived bytes to the sink and then moves now_ to the next event. The order of these steps
 * matters, because each one reads the states and rates the one before it left. Connections hold
 * raw pointers to transfers, so a transfer is detached before it is destroyed, while closed
 * connections stay in conns_ to keep pointers to them valid.
 */
#include "sim_net.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include "failure.h"
#include "fetch/url.h"

namespace tw::test::sim {

namespace {

constexpr double kInfinite = std::numeric_limits<double>::infinity();
// A TCP segment's payload on an Ethernet path.
constexpr double kSegment = 1448;
// The stream weights libcurl sends: 16 by default, 1 for a stream in the background, 256
// for one in the foreground.
double weightOf(fetch::detail::Transport::Share share) {
    switch (share) {
        case fetch::detail::Transport::Share::Background:
            return 1;
        case fetch::detail::Transport::Share::Foreground:
            return 256;
        case fetch::detail::Transport::Share::Even:
            break;
    }
    return 16;
}

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration fromSeconds(double s) {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// A path with no slash comes back whole, as npos + 1 wraps to 0.
std::string lastElement(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A top-level entry gives "", the key Site uses for the root directory.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

// ---- Tree --------------------------------------------------------------------------

Tree Tree::load(const std::string& file) {
    // A file that cannot be opened yields no lines, so the result is an empty tree rather than an
    // error.
    Tree t;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string kind;
        s >> kind;
        Entry e;
        e.dir = kind == "d";
        if (!e.dir) s >> e.size;
        // Takes the one separator after the kind or size, so that getline keeps the rest of the
        // line, spaces included: "f 12 lib/a b" gives size 12 and path "lib/a b". If the size does
        // not parse, the stream has failed, the path stays empty and the line is dropped.
        s.get();
        std::getline(s, e.path);
        if (!e.path.empty()) t.entries.push_back(std::move(e));
    }
    return t;
}

Tree Tree::generate(std::uint32_t seed, int nodes, int fanOut, int dirPercent, int maxDepth) {
    std::mt19937 rng(seed);
    // Draws from 0 to n - 1, so n, and with it fanOut, must be at least 1. The standard fixes the
    // output of mt19937 but not of the distribution, so a seed may give another tree with another
    // standard library.
    auto pick = [&](std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng); };
    Tree t;
    std::vector<std::pair<std::string, int>> dirs{{"", 0}};  // path, depth
    int serial = 0;
    while (static_cast<int>(t.entries.size()) < nodes) {
        // Entries below a directory made before.
        const auto [at, depth] = dirs[pick(static_cast<std::uint32_t>(dirs.size()))];
        const int entries = 1 + static_cast<int>(pick(static_cast<std::uint32_t>(fanOut)));
        // The count is tested here as well as in the outer loop, so a directory's batch stops at
        // exactly `nodes` entries.
        for (int i = 0; i < entries && static_cast<int>(t.entries.size()) < nodes; ++i) {
            Entry e;
            e.dir = depth < maxDepth && static_cast<int>(pick(100)) < dirPercent;
            // The serial number runs through the whole tree, so no two entries share a path even
            // when the same directory is picked twice.
            e.path = (at.empty() ? "" : at + "/") + (e.dir ? "d" : "f") + std::to_string(serial++);
            if (e.dir) {
                // This may reallocate dirs; `at` and `depth` are copies, so they stay valid for
                // the rest of the batch.
                dirs.emplace_back(e.path, depth + 1);
            } else {
                // Out of 1000 draws, about 50 files are empty, 700 have up to 3000 bytes, 200 up
                // to 72,999 and 40 up to 469,999. The last 10 reach the megabytes only in the root
                // or a directory directly below it; deeper down they join the band before.
                const auto r = pick(1000);
                if (r < 50) e.size = 0;
                else if (r < 750) e.size = 1 + pick(3000);
                else if (r < 950) e.size = 3000 + pick(70000);
                else if (r < 990 || depth > 1) e.size = 70000 + pick(400000);
                else e.size = 1000000 + pick(45000000);
            }
            t.entries.push_back(std::move(e));
        }
    }
    return t;
}

Tree Tree::withFilesBelow(std::int64_t maxSize) const {
    Tree t;
    for (const Entry& e : entries) {
        if (e.dir || e.size < maxSize) t.entries.push_back(e);
    }
    return t;
}

// ---- Site --------------------------------------------------------------------------

Site::Site(const Tree& tree) {
    // Points into tree.entries, which has to stay unchanged until the constructor ends. What Site
    // keeps is copied out in add.
    std::map<std::string, std::vector<const Tree::Entry*>> children;
    // The root needs a key even for an empty tree, since add looks it up with at(), which throws
    // on a missing key.
    children[""];
    for (const Tree::Entry& e : tree.entries) {
        // An entry whose parent directory has no entry of its own lands here too, but add descends
        // through directory entries, so it gets no response.
        children[parentOf(e.path)].push_back(&e);
        if (e.dir) children[e.path];
    }
    add("", children, 0);
    // Turns the sum for each depth into the sum for that depth and below, from the deepest up:
    // 100, 50, 30 becomes 180, 80, 30.
    for (std::size_t d = bytesFromDepth_.size(); d-- > 1;) bytesFromDepth_[d - 1] += bytesFromDepth_[d];
}

void Site::add(const std::string& dir, const std::map<std::string, std::vector<const Tree::Entry*>>& children,
               int depth) {
    levels_ = std::max(levels_, depth + 1);
    // nginx lists directories first, each group sorted by name.
    std::vector<const Tree::Entry*> entries = children.at(dir);
    std::sort(entries.begin(), entries.end(), [](const Tree::Entry* a, const Tree::Entry* b) {
        if (a->dir != b->dir) return a->dir;
        return lastElement(a->path) < lastElement(b->path);
    });
    const std::string target = "/t/" + (dir.empty() ? std::string() : dir + "/");
    std::string page = "<html>\r\n<head><title>Index of " + target + "</title></head>\r\n<body>\r\n<h1>Index of " +
                       target + "</h1><hr><pre><a href=\"../\">../</a>\r\n";
    for (const Tree::Entry* e : entries) {
        const std::string name = lastElement(e->path) + (e->dir ? "/" : "");
        page += "<a href=\"" + name + "\">" + name + "</a>" + std::string(std::max<std::size_t>(1, 51 - name.size()), ' ') +
                "01-Jan-2024 00:00 " + (e->dir ? std::string("                  -") : std::to_string(e->size)) + "\r\n";
    }
    page += "</pre><hr></body>\r\n</html>\r\n";
    bytes_ += static_cast<std::int64_t>(page.size());
    // Grows the vector on demand. The reference is good until the next resize, so it is used at
    // once.
    auto atDepth = [&](int d) -> std::int64_t& {
        if (bytesFromDepth_.size() <= static_cast<std::size_t>(d)) bytesFromDepth_.resize(static_cast<std::size_t>(d) + 1);
        return bytesFromDepth_[static_cast<std::size_t>(d)];
    };
    atDepth(depth) += static_cast<std::int64_t>(page.size());
    // The page is moved from here, so its size had to be counted in bytes_ and atDepth before this
    // line.
    responses_[target] = Response{200, "text/html", std::move(page), 0, 0};
    // With directories sorted first, files_ receives everything below the subdirectories before
    // the files of `dir` itself.
    for (const Tree::Entry* e : entries) {
        if (e->dir) {
            add(e->path, children, depth + 1);
            continue;
        }
        // A listing at depth d counts as d + 1 levels and a file in it as one more, so a root
        // holding a single file makes 2.
        levels_ = std::max(levels_, depth + 2);
        const std::string fileTarget = "/t/" + e->path;
        // The same seed goes into the response and the File record, so a body can be checked by
        // calling fillBody again. std::hash promises equal values only within one run of the
        // program.
        const auto seed = static_cast<std::uint32_t>(std::hash<std::string>{}(e->path));
        responses_[fileTarget] = Response{200, "application/octet-stream", {}, e->size, seed};
        files_.push_back(File{std::string(kHost) + fileTarget, e->path, e->size, seed});
        bytes_ += e->size;
        atDepth(depth + 1) += e->size;
    }
}

const Site::Response& Site::at(const std::string& target) const {
    auto it = responses_.find(target);
    return it == responses_.end() ? notFound_ : it->second;
}

void fillBody(std::uint32_t seed, std::int64_t offset, char* out, std::size_t n) {
    // One byte value per 4 KiB block: cheap to make, and a block in the wrong place shows.
    for (std::size_t i = 0; i < n;) {
        // Blocks are counted from the start of the file, not of the buffer, so the bytes do not
        // depend on how the body is cut up. For offset 5000 and n 8000, the runs are 3192 bytes of
        // block 1, 4096 of block 2 and 712 of block 3.
        const std::int64_t block = (offset + static_cast<std::int64_t>(i)) >> 12;
        const std::size_t left = static_cast<std::size_t>(((block + 1) << 12) - (offset + static_cast<std::int64_t>(i)));
        const std::size_t len = std::min(left, n - i);
        // The sum wraps as unsigned arithmetic and its top byte is used; one block further that
        // byte moves on by 158 or 159 modulo 256, so neighbouring blocks differ.
        std::memset(out + i, static_cast<int>((seed + static_cast<std::uint32_t>(block) * 2654435761u) >> 24), len);
        i += len;
    }
}

// ---- Net ---------------------------------------------------------------------------

struct Net::Conn {
    std::uint64_t id = 0;
    std::string host;
    TimePoint readyAt;
    bool multiplex = false;
    bool closed = false;
    // In the order they were attached, which is the order their requests go out.
    std::vector<Transfer*> attached;
    // What the connection's window lets through, bytes per second.
    double cap = kInfinite;
    double rate = 0;
    // Bytes that arrived over it.
    double bytes = 0;
};

struct Net::Transfer {
    Id id = 0;
    std::string url;
    std::string host;
    std::string target;
    fetch::ResponseSink* sink = nullptr;
    std::function<bool()> holdBack;
    Share share = Share::Even;
    bool fresh = false;
    // Pending has no connection yet, Attached holds a place on one that may still be in its
    // handshake, and Sent means the request has left the client.
    enum class State { Pending, Attached, Sent } state = State::Pending;
    Conn* conn = nullptr;
    // When the first byte arrives. It is set as the request is sent and means nothing before that.
    TimePoint activeAt;
    int status = 0;
    std::string type;
    // A listing's or refusal's text, owned elsewhere; null for a file, whose bytes come from
    // fillBody.
    const std::string* page = nullptr;
    std::uint32_t seed = 0;
    std::int64_t total = 0;
    // Bytes that have crossed the link, with fractions, while `delivered` counts the whole bytes
    // the sink has accepted. Pausing stops delivery but not arrival, so the gap can grow.
    double arrived = 0;
    std::int64_t delivered = 0;
    bool headDone = false;
    bool paused = false;
    double rate = 0;
    TimePoint ghostUntil;
};

// Keeps a reference to the site, which must outlive the Net, but its own copy of the link
// settings.
Net::Net(const Site& site, Link link)
    : site_(site), link_(link), start_(TimePoint(std::chrono::hours(1))), now_(start_), luck_(link.luckSeed) {}

// Defined here because the unique_ptr members need Conn and Transfer to be complete types when
// they are destroyed.
Net::~Net() = default;

// libcurl's choice of connections: at most `streams` on one multiplexed connection, at
// most `connections` to one server (never fewer than six, the HTTP/1.1 limit), and
// PIPEWAIT unless connections are to be opened at once.
void Net::spread(std::size_t streams, std::size_t connections, bool atOnce) {
    clientStreams_ = streams;
    clientConnections_ = std::max<std::size_t>(connections, 6);
    atOnce_ = atOnce;
}

std::uint64_t Net::connectionOf(Id id) const {
    auto it = transfers_.find(id);
    return it == transfers_.end() || !it->second->conn ? 0 : it->second->conn->id;
}

// The segments lost so far: the model has no queue, so every loss is the link's.
std::vector<Net::LinkSample> Net::link() {
    std::vector<LinkSample> out;
    for (auto& c : conns_) {
        if (c->closed || !c->multiplex || c->readyAt > now_) continue;
        const double segments = std::floor(c->bytes / kSegment);
        // Cuts down to whole segments: 362,000 bytes are 250 segments, which at a loss of 0.01
        // count as 2 lost.
        out.push_back(LinkSample{c->host, c->id, static_cast<std::uint64_t>(segments * link_.loss)});
    }
    return out;
}

// Registers the transfer and returns; its first step comes with the next wait. The sink is kept by
// pointer and must live until the transfer has ended or been cancelled. A URL that requestURL
// turns down uses up no id.
Result<Net::Id> Net::start(const std::string& url, fetch::ResponseSink& sink, Share share,
                           std::function<bool()> holdBack, Connection connection) {
    auto request = fetch::requestURL(url);
    if (!request) return fail(request.error());
    auto t = std::make_unique<Transfer>();
    t->id = nextId_++;
    t->url = url;
    const std::size_t hostEnd = request->find('/', 8);
    t->host = request->substr(0, hostEnd);
    t->target = hostEnd == std::string::npos ? "/" : request->substr(hostEnd);
    t->sink = &sink;
    t->holdBack = std::move(holdBack);
    t->share = share;
    t->fresh = connection == Connection::Fresh;
    const Id id = t->id;
    transfers_[id] = std::move(t);
    return id;
}

// Takes the transfer off the connection's list but leaves t.conn set, which cancel still reads and
// advance needs to count a ghost's bytes.
void Net::detach(Transfer& t) {
    if (!t.conn) return;
    auto& a = t.conn->attached;
    a.erase(std::remove(a.begin(), a.end(), &t), a.end());
}

void Net::cancel(Id id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer& t = *it->second;
    detach(t);
    // Requests not yet sent and responses that have fully arrived put nothing more on the link, so
    // they are simply dropped.
    if (t.state == Transfer::State::Sent && t.arrived < static_cast<double>(t.total)) {
        // The server goes on sending until the cancel reaches it, and those bytes still
        // cross the link. An HTTP/1.1 connection cannot drop one response: it is closed.
        t.ghostUntil = now_ + link_.rtt;
        if (!t.conn->multiplex) t.conn->closed = true;
        // Ownership moves to ghosts_, leaving a null pointer in the map until the erase below
        // removes it.
        ghosts_.push_back(std::move(it->second));
    }
    transfers_.erase(it);
}

void Net::resume(Id id) {
    auto it = transfers_.find(id);
    if (it != transfers_.end()) it->second->paused = false;
}

bool Net::sent(Id id) const {
    auto it = transfers_.find(id);
    return it != transfers_.end() && it->second->state == Transfer::State::Sent;
}

Net::Conn& Net::open(const std::string& host) {
    auto c = std::make_unique<Conn>();
    // conns_ does not shrink, so ids are unique and start at 1, which leaves 0 for connectionOf to
    // mean no connection.
    c->id = conns_.size() + 1;
    c->host = host;
    // TCP's handshake, then TLS 1.3's; the first request goes out once both are done.
    c->readyAt = now_ + 2 * link_.rtt;
    c->multiplex = !link_.http1Only;
    // Without loss or round-trip time the formula would divide by zero, so the cap stays infinite.
    // At a loss of 0.0001 and 50 ms it comes to about 3.5 MB per second.
    if (link_.loss > 0 && link_.rtt > Duration::zero())
        c->cap = kSegment * std::sqrt(1.5 / link_.loss) / seconds(link_.rtt);
    if (link_.luck > 0) {
        // The exponent is drawn evenly between -ln(1 + luck) and +ln(1 + luck), so a luck of 1
        // scales the cap by 0.5 to 2. An infinite cap stays infinite.
        const double span = std::log1p(link_.luck);
        c->cap *= std::exp(std::uniform_real_distribution<double>(-span, span)(luck_));
    }
    ++stats_.connections;
    conns_.push_back(std::move(c));
    return *conns_.back();
}

std::size_t Net::streamRoom(const Conn& c) const {
    return c.multiplex ? std::min(clientStreams_, link_.serverStreams) : 1;
}

// libcurl's choice for each transfer that has no connection yet, in the order they came:
// a ready connection with room, else a new one while the server has fewer than the
// limit. With PIPEWAIT, a transfer waits for a connection being made instead; without
// it, only until the first connection to a server has said whether it multiplexes.
void Net::place() {
    for (auto& [id, tp] : transfers_) {
        Transfer& t = *tp;
        if (t.state != Transfer::State::Pending) continue;
        // Collected anew for each transfer, as the one before may have opened or closed a
        // connection. It keeps opening order, so older connections fill up first.
        std::vector<Conn*> host;
        for (auto& c : conns_) {
            if (!c->closed && c->host == t.host) host.push_back(c.get());
        }
        // Becomes true in sendReady once a connection to the host is ready. Until then a Fresh
        // transfer follows the ordinary rules below.
        const bool known = knownHosts_[t.host];
        const std::size_t limit = link_.http1Only ? std::min<std::size_t>(clientConnections_, 6) : clientConnections_;
        Conn* room = nullptr;
        if (t.fresh && known) {
            // FRESH_CONNECT: a new connection; at the limit, the oldest idle one is closed
            // for it, or it waits until one is idle.
            if (host.size() >= limit) {
                auto idle = std::find_if(host.begin(), host.end(), [&](Conn* c) { return c->attached.empty() && c->readyAt <= now_; });
                if (idle == host.end()) continue;
                (*idle)->closed = true;
                host.erase(idle);
            }
            room = &open(t.host);
            t.conn = room;
            t.state = Transfer::State::Attached;
            room->attached.push_back(&t);
            continue;
        }
        for (Conn* c : host) {
            if (c->readyAt <= now_ && c->attached.size() < streamRoom(*c)) {
                room = c;
                break;
            }
        }
        const bool connecting = std::any_of(host.begin(), host.end(), [&](const Conn* c) { return c->readyAt > now_; });
        if (!room && connecting && (!known || !atOnce_)) continue;
        // Reached when the first connection has just become ready but is full: place runs before
        // sendReady marks the host as known, so the transfer waits one more round.
        if (!room && !known && !host.empty()) continue;
        if (!room && host.size() < limit) room = &open(t.host);
        if (!room) continue;
        t.conn = room;
        t.state = Transfer::State::Attached;
        room->attached.push_back(&t);
    }
}

// Transfers on connections that are ready go out: a response that a server under load
// refuses is decided as the request arrives there.
void Net::sendReady() {
    // Requests whose response has not fully arrived, which is the server's load for push-back.
    // Cancelled transfers are not counted.
    std::size_t inProgress = 0;
    for (auto& [id, t] : transfers_) {
        if (t->state == Transfer::State::Sent && t->arrived < static_cast<double>(t->total)) ++inProgress;
    }
    static const std::string busy = "<html><body>busy</body></html>";
    for (auto& c : conns_) {
        if (c->closed || c->readyAt > now_) continue;
        knownHosts_[c->host] = true;
        for (Transfer* t : c->attached) {
            if (t->state != Transfer::State::Attached) continue;
            t->state = Transfer::State::Sent;
            t->activeAt = now_ + link_.rtt;
            ++stats_.requests;
            if (!asked_.insert(t->target).second) ++stats_.repeated;
            const Site::Response& r = site_.at(t->target);
            t->status = r.status;
            t->type = r.type;
            t->seed = r.seed;
            // The pointer refers into the Site's own map. An unknown target has no page and size
            // 0, so it is complete as soon as its head arrives.
            t->page = r.status == 200 && r.type == "text/html" ? &r.page : nullptr;
            t->total = t->page ? static_cast<std::int64_t>(r.page.size()) : r.size;
            ++inProgress;
            // arrivals_ goes up only while the load is above the limit, as && skips it otherwise.
            // With busyAbove 1, every 3 and five requests reaching an idle server at once, the
            // first is not counted and the fourth is refused.
            if (link_.pushBack && inProgress > static_cast<std::size_t>(link_.pushBack->busyAbove) &&
                ++arrivals_ % static_cast<std::size_t>(link_.pushBack->every) == 0) {
                t->status = link_.pushBack->status;
                t->type = "text/html";
                t->page = &busy;
                t->total = static_cast<std::int64_t>(busy.size());
                ++stats_.refused;
            }
        }
        std::size_t sentOn = 0;
        for (Transfer* t : c->attached) sentOn += t->state == Transfer::State::Sent;
        stats_.maxOnConnection = std::max(stats_.maxOnConnection, sentOn);
    }
    std::size_t inFlight = 0;
    for (auto& [id, t] : transfers_) inFlight += t->state == Transfer::State::Sent;
    stats_.maxInFlight = std::max(stats_.maxInFlight, inFlight);
}

// Destroys t, so the result is recorded first and callers must not touch t afterwards.
void Net::finish(Transfer& t, Error error, std::vector<Ended>& ended) {
    ended.push_back(Ended{t.id, std::move(error), fetch::detail::FailureCause::None, 0, t.conn && t.conn->multiplex});
    detach(t);
    transfers_.erase(t.id);
}

void Net::deliver(std::vector<Ended>& ended) {
    // Shared by all transfers: the view passed to onBody holds good only until the next piece is
    // written.
    static char chunk[fetch::kMaxChunk];
    // Ids are gathered first because finish erases from transfers_ during the loop; each is then
    // looked up again and skipped if gone.
    std::vector<Id> ids;
    for (auto& [id, t] : transfers_) {
        if (t->state == Transfer::State::Sent && t->activeAt <= now_) ids.push_back(id);
    }
    for (Id id : ids) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) continue;
        Transfer& t = *it->second;
        const bool complete = t.arrived >= static_cast<double>(t.total);
        const bool success = fetch::detail::isSuccess(t.status);
        // A status outside 2xx is handed over as the response ends, as libcurl does.
        if (!t.headDone && (success || complete)) {
            t.headDone = true;
            fetch::ResponseHead head;
            head.status = t.status;
            head.contentType = t.type;
            head.declaredLength = t.total;
            head.effectiveURL = t.url;
            if (Error err = t.sink->onHead(head); err.failed()) {
                finish(t, std::move(err), ended);
                continue;
            }
        }
        // The body of a response outside 2xx is not passed to onBody. It ends without an Error, as
        // the sink has already seen the status in onHead.
        if (!success) {
            if (complete) finish(t, {}, ended);
            continue;
        }
        bool failed = false;
        while (!t.paused && t.delivered < static_cast<std::int64_t>(t.arrived)) {
            const auto n = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(sizeof chunk), static_cast<std::int64_t>(t.arrived) - t.delivered));
            // Asked before every piece. The piece is not counted as delivered, so after resume the
            // next wait starts again at the same byte.
            if (t.holdBack && t.holdBack()) {
                t.paused = true;
                break;
            }
            if (t.page)
                std::memcpy(chunk, t.page->data() + t.delivered, n);
            else
                fillBody(t.seed, t.delivered, chunk, n);
            if (Error err = t.sink->onBody(std::string_view(chunk, n)); err.failed()) {
                finish(t, std::move(err), ended);
                failed = true;
                break;
            }
            t.delivered += static_cast<std::int64_t>(n);
        }
        if (failed) continue;
        // Comes with the first delivery that reaches half, e.g. 501 of 1001 bytes, and is tested
        // before completion, so a file that arrives in one go is reset as well.
        if (!resetDone_ && !t.page && t.target == link_.resetOnce && 2 * t.delivered >= t.total) {
            resetDone_ = true;
            ended.push_back(Ended{t.id, Error::failure("the server reset the stream"),
                                  fetch::detail::FailureCause::StreamReset, 0, t.conn && t.conn->multiplex});
            detach(t);
            transfers_.erase(t.id);
            continue;
        }
        // An empty file ends here too, with 0 delivered of 0, straight after its head.
        if (!t.paused && t.delivered == t.total && complete) finish(t, {}, ended);
    }
}

void Net::computeRates() {
    std::vector<Transfer*> active;
    for (auto& [id, t] : transfers_) {
        if (t->state == Transfer::State::Sent && t->activeAt <= now_ && t->arrived < static_cast<double>(t->total))
            active.push_back(t.get());
    }
    for (auto& g : ghosts_) {
        if (g->activeAt <= now_ && g->arrived < static_cast<double>(g->total)) active.push_back(g.get());
    }
    std::map<Conn*, std::vector<Transfer*>> byConn;
    for (Transfer* t : active) {
        t->rate = 0;
        byConn[t->conn].push_back(t);
    }
    // Fair shares of the link among connections, each held to its window.
    std::vector<Conn*> conns;
    for (auto& [c, ts] : byConn) conns.push_back(c);
    // Narrowest first, so that what a connection cannot use is left for the wider ones. With 10
    // MB/s and caps of 2, 6 and infinity, the shares come out as 2, 4 and 4.
    std::sort(conns.begin(), conns.end(), [](const Conn* a, const Conn* b) { return a->cap < b->cap; });
    // With no bandwidth limit and no cap the rates come out infinite, which wait treats as
    // arriving at once.
    double left = link_.bytesPerSecond > 0 ? link_.bytesPerSecond : kInfinite;
    for (std::size_t i = 0; i < conns.size(); ++i) {
        const double share = left / static_cast<double>(conns.size() - i);
        conns[i]->rate = std::min(conns[i]->cap, share);
        left -= conns[i]->rate;
    }
    for (auto& [c, ts] : byConn) {
        // Only streams with bytes still to come are weighed: two Even streams beside a Background
        // one get 16/33 each and it gets 1/33.
        double weights = 0;
        for (Transfer* t : ts) weights += weightOf(t->share);
        for (Transfer* t : ts) t->rate = c->rate * weightOf(t->share) / weights;
    }
}

TimePoint Net::nextEvent(TimePoint deadline) {
    TimePoint next = deadline;
    auto consider = [&](TimePoint t) {
        // Times not after now_ are ignored, so the clock moves forward with each step of wait.
        if (t > now_) next = std::min(next, t);
    };
    for (auto& c : conns_) {
        if (!c->closed) consider(c->readyAt);
    }
    auto streams = [&](Transfer& t) {
        if (t.state != Transfer::State::Sent) return;
        if (t.activeAt > now_) {
            consider(t.activeAt);
            return;
        }
        const double left = static_cast<double>(t.total) - t.arrived;
        // The time left is raised to at least one tick, since a shorter one would be cut to zero
        // and the clock would stand still.
        if (left > 0 && t.rate > 0 && std::isfinite(t.rate))
            consider(now_ + std::max(Duration(1), fromSeconds(left / t.rate)));
    };
    for (auto& [id, t] : transfers_) streams(*t);
    for (auto& g : ghosts_) {
        streams(*g);
        consider(g->ghostUntil);
    }
    return next;
}

// Assumes the rates hold until `to`, so they must be fresh and `to` must not lie beyond the next
// event.
void Net::advance(TimePoint to) {
    const double dt = seconds(to - now_);
    auto flow = [&](Transfer& t) {
        // Tested against the old now_: a stream whose first byte is due at `to` gains nothing in
        // this step.
        if (t.state != Transfer::State::Sent || t.activeAt > now_) return;
        const double total = static_cast<double>(t.total);
        const double before = t.arrived;
        if (!std::isfinite(t.rate)) {
            t.arrived = total;
        } else {
            t.arrived = std::min(total, t.arrived + t.rate * dt);
            // What rounding leaves of a transfer that ends at this event.
            if (total - t.arrived < 1e-3) t.arrived = total;
        }
        t.conn->bytes += t.arrived - before;
    };
    for (auto& [id, t] : transfers_) flow(*t);
    for (auto& g : ghosts_) flow(*g);
    now_ = to;
    std::erase_if(ghosts_, [&](const std::unique_ptr<Transfer>& g) {
        return g->ghostUntil <= now_ || g->arrived >= static_cast<double>(g->total);
    });
}

// Returns once at least one transfer has ended or the time is up. A timeout of zero still makes
// one full round without moving the clock.
std::vector<Net::Ended> Net::wait(Duration timeout) {
    const TimePoint deadline = now_ + timeout;
    std::vector<Ended> ended;
    for (;;) {
        place();
        sendReady();
        computeRates();
        // Streams with nothing to hold them (no bandwidth limit, no window) arrive whole.
        for (auto& [id, t] : transfers_) {
            if (t->state == Transfer::State::Sent && t->activeAt <= now_ && !std::isfinite(t->rate)) {
                t->conn->bytes += static_cast<double>(t->total) - t->arrived;
                t->arrived = static_cast<double>(t->total);
            }
        }
        // Comes before the deadline test, so that what arrives exactly at the deadline is still
        // handed over.
        deliver(ended);
        if (!ended.empty() || now_ >= deadline) return ended;
        // Streams completed above no longer take a share, so the rates are worked out again before
        // time moves.
        computeRates();
        advance(nextEvent(deadline));
    }
}

}  // namespace tw::test::sim
