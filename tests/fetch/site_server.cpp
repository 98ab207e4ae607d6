/*
 * Serves canned replies over TLS on loopback, one detached thread per connection, with the
 * negotiated ALPN protocol choosing the HTTP/1.1 or the HTTP/2 loop. Both loops count a request,
 * look its target up, turn the reply into an Outgoing with its encoding and cut point settled, and
 * write that. Replies, counters and the descriptor list are shared between the test's thread and
 * the connection threads under mu_. Counting has to come before the lookup, because push-back
 * judges a load that includes the request being answered.
 */
#include "site_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::test {

namespace {

std::string gzipped(const std::string& in) {
    z_stream z{};
    // Window bits of 31 are 15 for the largest window plus 16, which makes zlib write a gzip
    // header and trailer instead of its own wrapper.
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // The output is sized for the worst case up front, so that the single deflate call with
    // Z_FINISH can complete without a loop. It is trimmed to total_out afterwards.
    std::string out(deflateBound(&z, in.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Picks the protocol in the server's order of preference, h2 first, whatever order the client
// lists. The arg pointer says whether h2 may be chosen at all.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
    const bool h2 = *static_cast<const bool*>(arg);
    const std::string_view offered(reinterpret_cast<const char*>(in), inlen);
    // Each wanted entry carries its length byte, as in the client's list, so one comparison checks
    // length and name together and "h2" cannot match the start of a longer name.
    for (std::string_view want : {std::string_view("\x02h2", 3), std::string_view("\x08http/1.1", 9)}) {
        if (!h2 && want[1] == 'h' && want.size() == 3) continue;
        // Steps from one length byte to the next: an entry 02 'h' '2' at index 0 puts the
        // following entry at index 3.
        for (std::size_t i = 0; i < offered.size(); i += 1 + static_cast<unsigned char>(offered[i])) {
            if (offered.substr(i, want.size()) == want) {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(want.size() - 1);
                return SSL_TLSEXT_ERR_OK;
            }
        }
    }
    // With no match the handshake goes on without a chosen protocol, and serve() then falls to
    // HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
}

// The response as it goes out: body already encoded, and where a fault cuts it.
struct Outgoing {
    int status = 404;
    std::string type;
    std::string location;
    int retryAfter = -1;
    bool encoded = false;
    std::string body;
    // Number of body bytes to send, counted after encoding. npos means the whole body, which both
    // substr and std::min handle without a special case.
    std::size_t cut = std::string::npos;
    SiteServer::Fault fault = SiteServer::Fault::None;
};

// Settles the parts of a response that both protocols share. When nothing was found the defaults
// stand: status 404, no type, no fault.
Outgoing prepare(bool found, const SiteServer::Reply& r, bool acceptsGzip) {
    Outgoing o;
    if (!found) {
        o.body = "not found";
        return o;
    }
    o.status = r.status;
    o.type = r.type;
    o.location = r.location;
    o.retryAfter = r.retryAfter;
    o.encoded = r.gzip && acceptsGzip;
    o.body = o.encoded ? gzipped(r.body) : r.body;
    o.fault = r.fault;
    // The cut is taken from the encoded size, while the declared length stays that of the full
    // body. A body of 1001 bytes is cut at 500; one of 0 or 1 byte is cut at 0, so only the head
    // goes out.
    if (o.fault == SiteServer::Fault::ResetMidBody || o.fault == SiteServer::Fault::ShortBody) o.cut = o.body.size() / 2;
    return o;
}

}  // namespace

// One accepted connection as the protocol loops see it. It owns neither the SSL object nor the
// descriptor; serve() releases both.
struct SiteServer::Conn {
    SSL* ssl = nullptr;
    int fd = -1;
    // Tells serve() to skip SSL_shutdown, which would send a close alert ahead of the reset.
    bool reset = false;

    // Sends everything or returns false on the first error. Empty input succeeds without calling
    // SSL_write.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Waits until what was written has left and the peer has had a moment to read it,
    // so that a fault that follows lands after it rather than together with it.
    void letThePeerRead() {
        // SIOCOUTQ gives the bytes in the send queue that the peer has not acknowledged. The wait
        // is bounded at 200 rounds of 5 ms, about a second, so a peer that stops reading cannot
        // hold the thread for good.
        for (int i = 0; i < 200; ++i) {
            int queued = 0;
            if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A TCP reset once what was written has left, so the peer sees it in mid-body.
    void resetNow() {
        // A reset discards what the peer has received and not yet read, so it waits a
        // little for the peer to read, or every run would lose a different amount.
        letThePeerRead();
        // Linger switched on with a time of zero makes close() send a reset instead of an orderly
        // end. The reset itself therefore happens later, when serve() closes the descriptor.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        reset = true;
    }
};

SiteServer::SiteServer(Protocol protocol, bool wrongHost, std::uint32_t maxStreams)
    : protocol_(protocol), maxStreams_(maxStreams) {
    // Writing to a connection the client has already dropped would otherwise raise SIGPIPE and end
    // the test process. The setting is process-wide.
    std::signal(SIGPIPE, SIG_IGN);
    const TestPki& pki = testPki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const std::string& cert = wrongHost ? pki.wrongHostCert : pki.certFile;
    const std::string& key = wrongHost ? pki.wrongHostKey : pki.keyFile;
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "cannot set up TLS for the site server";
    }
    // These are static because OpenSSL keeps the pointer and passes it to selectAlpn at each
    // handshake, long after the constructor has returned.
    static const bool kH2 = true, kH1 = false;
    SSL_CTX_set_alpn_select_cb(ctx, &selectAlpn,
                               const_cast<bool*>(protocol == Protocol::Http2 ? &kH2 : &kH1));
    ctx_ = ctx;

    const Listener listener = listenOnLoopback(64);
    // Without a listener no accept thread starts and port_ stays 0. The destructor copes with this
    // by checking joinable() and listenFd_.
    if (listener.fd < 0) return;
    listenFd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. Joining the acceptor first means no new connection can be added; then stalled
// requests are woken and the sockets shut down, so that blocked reads and writes return. Only when
// workers_ reaches 0 may the context and the members those threads use go away.
SiteServer::~SiteServer() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::unique_lock lock(mu_);
    release_.notify_all();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    idle_.wait(lock, [this] { return workers_ == 0; });
    lock.unlock();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void SiteServer::put(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[target] = std::move(reply);
}

// The function is later called with mu_ held, so it must not call back into server methods that
// take that lock.
void SiteServer::setFallback(std::function<std::optional<Reply>(const std::string&)> fallback) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(fallback);
}

// Empties the table only; the fallback, push-back and what has been seen stay as they are.
void SiteServer::clear() {
    std::lock_guard lock(mu_);
    replies_.clear();
}

std::string SiteServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
}

SiteServer::Seen SiteServer::takeSeen() {
    std::lock_guard lock(mu_);
    Seen out = std::move(seen_);
    seen_ = {};
    // Requests still in progress belong to the next period too, so its maximum starts from them:
    // with 2 in flight, the next result reports at least 2.
    seen_.maxInFlight = inFlight_;
    return out;
}

SiteServer::Seen SiteServer::peekSeen() {
    std::lock_guard lock(mu_);
    return seen_;
}

// Polls 500 times at 10 ms intervals. It returns in the same way when time runs out, so a caller
// is not told whether the server became idle.
void SiteServer::waitIdle() {
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard lock(mu_);
            if (inFlight_ == 0) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void SiteServer::releaseStalls() {
    std::lock_guard lock(mu_);
    // Nothing sets this back to false, so stalled replies requested after the first release are
    // sent without waiting.
    released_ = true;
    release_.notify_all();
}

void SiteServer::setPushBack(std::optional<PushBack> pushBack) {
    std::lock_guard lock(mu_);
    pushBack_ = pushBack;
    // The count of busy requests starts afresh, so which request is refused first depends only on
    // what arrives after this call.
    busySeen_ = 0;
}

// Records the target, then tries push-back, the exact target, the target without its query, and
// the fallback, in that order. The reply is copied out, so a later put() or clear() does not
// affect a response already being prepared.
bool SiteServer::lookup(const std::string& target, Reply& out) {
    std::lock_guard lock(mu_);
    seen_.targets.push_back(target);
    // The counter is last in the chain, so it advances only for requests that match the target and
    // arrive under load. With busyAbove 1 and every 3, a lone request has load 1 and is not
    // counted; of those arriving at load 2 or more, the third, sixth and so on are refused. A
    // value of 0 for every is not allowed, as it is the divisor.
    if (pushBack_ && (pushBack_->only.empty() || pushBack_->only == target) && load_ > pushBack_->busyAbove &&
        ++busySeen_ % pushBack_->every == 0) {
        out = Reply{pushBack_->status, "text/html", "busy", "", false, Fault::None, pushBack_->retryAfter};
        return true;
    }
    auto it = replies_.find(target);
    // "/d/?C=N" is tried again as "/d/". Without a question mark, find gives npos and the same key
    // is simply looked up twice.
    if (it == replies_.end()) it = replies_.find(target.substr(0, target.find('?')));
    if (it == replies_.end()) {
        // The fallback receives the full target, query included.
        auto answer = fallback_ ? fallback_(target) : std::nullopt;
        if (answer) out = std::move(*answer);
        return answer.has_value();
    }
    out = it->second;
    return true;
}

void SiteServer::noteStreams(int open) {
    std::lock_guard lock(mu_);
    seen_.maxStreams = std::max(seen_.maxStreams, open);
}

void SiteServer::noteResponded() {
    std::lock_guard lock(mu_);
    --load_;
}

void SiteServer::noteRequest(int delta) {
    std::lock_guard lock(mu_);
    inFlight_ += delta;
    // On an Http1Only server a negative delta leaves load_ alone, because noteResponded() has
    // already lowered it before the write.
    if (protocol_ == Protocol::Http2 || delta > 0) load_ += delta;
    seen_.maxInFlight = std::max(seen_.maxInFlight, inFlight_);
}

void SiteServer::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for this loop to notice
        // stopping_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            std::lock_guard lock(mu_);
            // The worker is counted here and not in its own thread. Otherwise the destructor could
            // see 0 workers while a new thread had yet to begin.
            ++workers_;
            fds_.push_back(fd);
        }
        std::thread([this, fd] { serve(fd); }).detach();
    }
}

void SiteServer::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    Conn c;
    c.ssl = ssl;
    c.fd = fd;
    // A client that rejects the certificate fails the handshake here; only the cleanup below then
    // runs.
    if (SSL_accept(ssl) == 1) {
        const unsigned char* alpn = nullptr;
        unsigned alpnLen = 0;
        SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
        if (alpnLen == 2 && std::memcmp(alpn, "h2", 2) == 0)
            serveHttp2(c);
        else
            serveHttp1(c);
        if (!c.reset) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    std::lock_guard lock(mu_);
    // SSL_free leaves a descriptor set by SSL_set_fd open, so it is closed here. Removing and
    // closing it under the lock keeps the destructor from shutting down a number the system has
    // already given to something else.
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    ::close(fd);
    if (--workers_ == 0) idle_.notify_all();
}

// ---- HTTP/1.1 ---------------------------------------------------------------

void SiteServer::serveHttp1(Conn& c) {
    std::string buf;
    char chunk[16384];
    for (;;) {
        std::size_t end;
        // A head may arrive in pieces, or several in one read. Bytes past the blank line stay in
        // buf for the next round, and as no request body is read, they are taken as the next head.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(c.ssl, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        auto sp1 = head.find(' ');
        auto sp2 = head.find(' ', sp1 + 1);
        // In "GET /d/ HTTP/1.1" the spaces are at 3 and 7, so 3 characters from index 4 give
        // "/d/".
        const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        const auto ae = lower.find("\naccept-encoding:");
        // "gzip" must come before the end of that header's line. If it is the last line, the
        // second find gives npos, which any real position is below.
        const bool gzip = ae != std::string::npos && lower.find("gzip", ae) < lower.find('\n', ae + 1);
        noteStreams(1);
        noteRequest(1);
        Reply r;
        const bool found = lookup(target, r);
        const Outgoing o = prepare(found, r, gzip);
        // The request has already been counted, so it remains in flight during this sleep.
        if (found && r.thinkMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(r.thinkMs));
        if (found && r.fault == Fault::Stall) {
            std::unique_lock lock(mu_);
            // Also wakes on stopping_, or the destructor would wait forever for this thread.
            release_.wait(lock, [this] { return released_ || stopping_.load(); });
        }
        std::string out = "HTTP/1.1 " + std::to_string(o.status) + " X\r\n";
        if (!o.type.empty()) out += "Content-Type: " + o.type + "\r\n";
        if (!o.location.empty()) out += "Location: " + o.location + "\r\n";
        if (o.retryAfter >= 0) out += "Retry-After: " + std::to_string(o.retryAfter) + "\r\n";
        if (o.encoded) out += "Content-Encoding: gzip\r\n";
        out += "Content-Length: " + std::to_string(o.body.size()) + "\r\n\r\n";
        out += o.body.substr(0, o.cut);
        noteResponded();
        const bool written = c.write(out);
        // Comes before the check of the write result, so that a failed write also takes the
        // request out of the in-flight count.
        noteRequest(-1);
        if (!written) return;
        if (o.fault == Fault::ResetMidBody) {
            c.resetNow();
            return;
        }
        // Returning lets serve() close TLS in the orderly way, so the client sees a clean end with
        // fewer bytes than Content-Length declared.
        if (o.fault == Fault::ShortBody) return;
    }
}

// ---- HTTP/2 -----------------------------------------------------------------

namespace {

// State of one request, from its first header to the closing of the stream. nghttp2 holds a
// pointer to it while the body is sent, which works because std::map does not move its elements
// when others come or go.
struct H2Stream {
    std::string target;
    bool gzip = false;
    Outgoing out;
    std::size_t sent = 0;
    // A short body's early end is held back until the client has read the head and the
    // bytes before it. libcurl may report a stream that ends short before it hands over a
    // head that arrived in the same read, so an end sent together with them would make
    // the head seen or not depending on how the client's reads fall.
    bool endHeld = false;
    bool endReleased = false;
};

// State of one connection, handed to the nghttp2 callbacks as user data. They run on the
// connection's own thread, inside the send and receive calls, so it needs no lock; the function
// members lead to the SiteServer methods that do the locking.
struct H2Conn {
    SiteServer* server = nullptr;
    std::map<std::int32_t, H2Stream> streams;
    bool resetNow = false;
    // Streams whose short body is sent and whose end waits for the loop in serveHttp2().
    std::vector<std::int32_t> heldEnds;
    int open = 0;
    std::function<void(int)> noteStreams;
    std::function<void(int)> noteRequest;
    std::function<bool(const std::string&, SiteServer::Reply&)> lookup;
};

// Hands nghttp2 the next piece of the body up to the cut. For a short body of 1000 bytes the first
// call may return 500 and hold the end; the next has n == 0 and defers, which parks the stream
// until it is resumed. After that, endReleased leads to the end flag with no further bytes.
ssize_t readBody(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void* user) {
    auto& conn = *static_cast<H2Conn*>(user);
    auto& s = *static_cast<H2Stream*>(source->ptr);
    const std::size_t end = std::min(s.out.body.size(), s.out.cut);
    const std::size_t n = std::min(length, end - s.sent);
    std::memcpy(buf, s.out.body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == end) {
        if (s.out.fault == SiteServer::Fault::ResetMidBody) {
            // Only a flag is set here, since the bytes returned by this call have yet to be
            // written. The loop resets the connection once its output is drained.
            conn.resetNow = true;
            if (n == 0) return NGHTTP2_ERR_DEFERRED;
        } else if (s.out.fault == SiteServer::Fault::ShortBody && !s.endReleased) {
            if (!s.endHeld) {
                s.endHeld = true;
                conn.heldEnds.push_back(id);
            }
            if (n == 0) return NGHTTP2_ERR_DEFERRED;
        } else {
            *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
    }
    return static_cast<ssize_t>(n);
}

// Looks up the reply and queues it; the bytes leave when the loop next sends.
void respond(nghttp2_session* session, H2Conn& conn, std::int32_t id) {
    auto it = conn.streams.find(id);
    if (it == conn.streams.end()) return;
    H2Stream& s = it->second;
    SiteServer::Reply r;
    const bool found = conn.lookup(s.target, r);
    s.out = prepare(found, r, s.gzip);
    const std::string status = std::to_string(s.out.status);
    const std::string length = std::to_string(s.out.body.size());
    std::vector<nghttp2_nv> nv;
    auto add = [&](const char* name, const std::string& value) {
        // These entries only point at the strings. nghttp2 copies them on submission, so the
        // strings must live until then, which is why retryAfter is built outside its condition.
        nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", status);
    if (!s.out.type.empty()) add("content-type", s.out.type);
    if (!s.out.location.empty()) add("location", s.out.location);
    const std::string retryAfter = std::to_string(s.out.retryAfter);
    if (s.out.retryAfter >= 0) add("retry-after", retryAfter);
    static const std::string kGzip = "gzip";
    if (s.out.encoded) add("content-encoding", kGzip);
    add("content-length", length);
    nghttp2_data_provider data{};
    data.source.ptr = &s;
    data.read_callback = &readBody;
    nghttp2_submit_response(session, id, nv.data(), nv.size(), &data);
}

}  // namespace

void SiteServer::serveHttp2(Conn& c) {
    H2Conn conn;
    conn.server = this;
    conn.noteStreams = [this](int open) { noteStreams(open); };
    conn.noteRequest = [this](int delta) { noteRequest(delta); };
    conn.lookup = [this](const std::string& t, Reply& r) { return lookup(t, r); };

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
            auto& h2 = *static_cast<H2Conn*>(user);
            // The category check leaves out trailers, which also arrive as HEADERS, so a request
            // is counted once.
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
                h2.streams[frame->hd.stream_id];
                h2.noteStreams(++h2.open);
                h2.noteRequest(1);
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) -> int {
            auto& h2 = *static_cast<H2Conn*>(user);
            auto it = h2.streams.find(frame->hd.stream_id);
            if (it == h2.streams.end()) return 0;
            const std::string_view n(reinterpret_cast<const char*>(name), namelen);
            const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":path") it->second.target = std::string(v);
            if (n == "accept-encoding" && v.find("gzip") != std::string_view::npos) it->second.gzip = true;
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) -> int {
            auto& h2 = *static_cast<H2Conn*>(user);
            // A request without a body ends on its HEADERS frame, one with a body on its last DATA
            // frame. Either way the target has been collected by now.
            if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
                respond(session, h2, frame->hd.stream_id);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) -> int {
            auto& h2 = *static_cast<H2Conn*>(user);
            // Counts go down only for a stream that was entered above, which keeps open equal to
            // the size of the map.
            if (h2.streams.erase(id) > 0) {
                --h2.open;
                h2.noteRequest(-1);
            }
            return 0;
        });
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, &conn);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, maxStreams_}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);

    char buf[16384];
    for (;;) {
        bool ok = true;
        // All pending output must go out before the read below, which blocks: a client waiting for
        // those bytes might send nothing more.
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session, &data);
            if (n < 0) ok = false;
            if (n <= 0) break;
            if (!c.write(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        // Held ends come before the reset check, so short responses on the same connection still
        // finish. The continue sends the resumed ends before the loop can block in a read.
        if (!conn.heldEnds.empty()) {
            c.letThePeerRead();
            for (const std::int32_t id : conn.heldEnds) {
                auto it = conn.streams.find(id);
                if (it == conn.streams.end()) continue;
                it->second.endReleased = true;
                nghttp2_session_resume_data(session, id);
            }
            conn.heldEnds.clear();
            continue;
        }
        if (conn.resetNow) {
            c.resetNow();
            break;
        }
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
        const int n = SSL_read(c.ssl, buf, sizeof buf);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0)
            break;
    }
    // Streams still open when the connection ended are no longer in progress.
    noteRequest(-conn.open);
    // The streams left over have just been taken off in one step, for example -3 for three.
    // Emptying the function keeps a close callback during session deletion from taking them off
    // again.
    conn.noteRequest = [](int) {};
    nghttp2_session_del(session);
}

}  // namespace tw::test
