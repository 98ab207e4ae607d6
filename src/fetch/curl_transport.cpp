// The mirror's transport over libcurl's multi interface: one multi handle, one easy
// handle per transfer, the request conventions of CurlRequest on each.
#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "curl_request.h"
#include "fetch_limits.h"
#include "loss_reading.h"
#include "transport.h"

namespace tw::fetch::detail {

namespace {

constexpr long kTransferBuffer = 16384;

class CurlTransport final : public Transport {
public:
    explicit CurlTransport(const TlsTrust& trust) : trust_(trust) {
        globalInit();
        multi_ = curl_multi_init();
        if (multi_) {
            curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
            curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxHostConnections));
            curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kMaxStreamsPerConnection));
        }
    }

    ~CurlTransport() override {
        while (!transfers_.empty()) drop(transfers_.begin()->first);
        if (multi_) curl_multi_cleanup(multi_);
    }

    Result<Id> start(const std::string& url, ResponseSink& sink, Share share, std::function<bool()> holdBack,
                     Connection connection) override {
        auto t = std::make_unique<Transfer>();
        t->url = url;
        t->curl = multi_ ? curl_easy_init() : nullptr;
        t->request = std::make_unique<CurlRequest>(t->curl, t->url, sink, trust_);
        t->request->setHoldBack(std::move(holdBack));
        if (Error err = t->request->configure(); err.failed()) {
            if (t->curl) curl_easy_cleanup(t->curl);
            return fail(std::move(err));
        }
        // A smaller buffer per transfer than a request alone would take (kMaxChunk), as
        // many run at once; writes are batched behind it.
        curl_easy_setopt(t->curl, CURLOPT_BUFFERSIZE, kTransferBuffer);
        // HTTP/2 weights run from 1 to 256, 16 by default; a server may ignore them.
        if (share == Share::Background) curl_easy_setopt(t->curl, CURLOPT_STREAM_WEIGHT, 1L);
        if (share == Share::Foreground) curl_easy_setopt(t->curl, CURLOPT_STREAM_WEIGHT, 256L);
        // At the limit of connections to a server, libcurl closes the oldest idle one for
        // it, or waits until one is idle.
        if (connection == Connection::Fresh) curl_easy_setopt(t->curl, CURLOPT_FRESH_CONNECT, 1L);
        // The sockets libcurl makes, for their TCP_INFO (link()).
        curl_easy_setopt(t->curl, CURLOPT_SOCKOPTFUNCTION, &CurlTransport::socketMade);
        curl_easy_setopt(t->curl, CURLOPT_SOCKOPTDATA, this);
        curl_easy_setopt(t->curl, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransport::socketClosed);
        curl_easy_setopt(t->curl, CURLOPT_CLOSESOCKETDATA, this);
        // Wait for the first connection to a server to say whether it multiplexes, rather
        // than opening one connection per request at the start; and for a connection
        // being made rather than opening yet another, unless connections are to be
        // opened at once.
        t->host = hostKey(url);
        const long pipewait = atOnce_ && multiplexing_.contains(t->host) ? 0L : 1L;
        if (curl_easy_setopt(t->curl, CURLOPT_PIPEWAIT, pipewait) != CURLE_OK ||
            curl_multi_add_handle(multi_, t->curl) != CURLM_OK) {
            curl_easy_cleanup(t->curl);
            return fail(clientFailure(url, "cannot configure the HTTP client"));
        }
        const Id id = nextId_++;
        ids_[t->curl] = id;
        transfers_[id] = std::move(t);
        return id;
    }

    void cancel(Id id) override { drop(id); }

    void resume(Id id) override {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        it->second->request->restartStallClock();
        curl_easy_pause(it->second->curl, CURLPAUSE_CONT);
    }

    bool sent(Id id) const override {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return false;
        curl_off_t pretransfer = 0;
        return curl_easy_getinfo(it->second->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
               pretransfer > 0;
    }

    // libcurl 7.88 names a transfer's connection only once the transfer is over
    // (CURLINFO_ACTIVESOCKET); while it runs, the local port of its connection tells the
    // connection apart (CURLINFO_LOCAL_PORT), 0 before it has one.
    std::uint64_t connectionOf(Id id) const override {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return 0;
        long port = 0;
        if (curl_easy_getinfo(it->second->curl, CURLINFO_LOCAL_PORT, &port) != CURLE_OK) return 0;
        return static_cast<std::uint64_t>(port);
    }

    void spread(std::size_t streams, std::size_t connections, bool atOnce) override {
        atOnce_ = atOnce;
        if (!multi_) return;
        // A server that speaks only HTTP/1.1 never gets more than kMaxHostConnections;
        // the scheduler keeps to that, as this limit is one for every server.
        curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(streams));
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                          static_cast<long>(std::max(connections, kMaxHostConnections)));
    }

    // The kernel's view of each connection, read by a LossReading of its own.
    std::vector<LinkSample> link() override {
        // The connections of the transfers running to servers that multiplex, by the
        // local port of each; the sockets libcurl made (socketMade), by theirs.
        std::unordered_map<std::uint64_t, std::string> hostOf;
        for (auto& [id, t] : transfers_) {
            if (!multiplexing_.contains(t->host)) continue;
            if (const std::uint64_t port = connectionOf(id)) hostOf.emplace(port, t->host);
        }
        std::vector<LinkSample> out;
        const TimePoint now = std::chrono::steady_clock::now();
        for (const curl_socket_t s : sockets_) {
            struct sockaddr_storage local {};
            socklen_t localLen = sizeof local;
            if (::getsockname(s, reinterpret_cast<struct sockaddr*>(&local), &localLen) != 0) continue;
            const auto port = static_cast<std::uint64_t>(ntohs(local.ss_family == AF_INET6
                                                                   ? reinterpret_cast<struct sockaddr_in6*>(&local)->sin6_port
                                                                   : reinterpret_cast<struct sockaddr_in*>(&local)->sin_port));
            auto host = hostOf.find(port);
            if (host == hostOf.end()) continue;
            struct tcp_info info {};
            socklen_t len = sizeof info;
            if (::getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
            const std::uint64_t losses = seen_[s].add({now, std::chrono::microseconds(info.tcpi_rcv_rtt),
                                                        std::chrono::microseconds(info.tcpi_rtt), info.tcpi_segs_in,
                                                        info.tcpi_rcv_ooopack});
            out.push_back(LinkSample{host->second, port, losses});
        }
        return out;
    }

    std::vector<Ended> wait(Duration timeout) override {
        std::vector<Ended> ended;
        if (!multi_) return ended;
        const int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
        for (int round = 0; round < 2 && ended.empty(); ++round) {
            if (round > 0) curl_multi_poll(multi_, nullptr, 0, timeoutMs, nullptr);
            int running = 0;
            curl_multi_perform(multi_, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto idIt = ids_.find(msg->easy_handle);
                if (idIt == ids_.end()) continue;
                const Id id = idIt->second;
                Transfer& t = *transfers_.at(id);
                const CURLcode rc = msg->data.result;
                long version = 0;
                curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
                if (version >= CURL_HTTP_VERSION_2_0) multiplexing_.insert(t.host);
                Error error = t.request->finish(rc);
                const FailureCause cause = error.failed() ? t.request->cause(rc) : FailureCause::None;
                const int osErrno = error.failed() ? static_cast<int>(t.request->osErrno()) : 0;
                ended.push_back(Ended{id, std::move(error), cause, osErrno, version >= CURL_HTTP_VERSION_2_0});
            }
            for (const Ended& e : ended) drop(e.id);
        }
        return ended;
    }

private:
    static int socketMade(void* self, curl_socket_t s, curlsocktype purpose) noexcept {
        if (purpose == CURLSOCKTYPE_IPCXN) {
            try {
                static_cast<CurlTransport*>(self)->sockets_.insert(s);
            } catch (...) {
                // Only the link's view of this connection is lost.
            }
        }
        return CURL_SOCKOPT_OK;
    }
    static int socketClosed(void* self, curl_socket_t s) noexcept {
        auto& t = *static_cast<CurlTransport*>(self);
        t.sockets_.erase(s);
        t.seen_.erase(s);
        return ::close(s);
    }

    struct Transfer {
        CURL* curl = nullptr;
        std::string url;
        std::string host;
        std::unique_ptr<CurlRequest> request;
    };
    void drop(Id id) {
        auto it = transfers_.find(id);
        if (it == transfers_.end()) return;
        CURL* curl = it->second->curl;
        curl_multi_remove_handle(multi_, curl);
        curl_easy_cleanup(curl);
        ids_.erase(curl);
        transfers_.erase(it);
    }

    CURLM* multi_ = nullptr;
    TlsTrust trust_;
    Id nextId_ = 1;
    std::unordered_map<Id, std::unique_ptr<Transfer>> transfers_;
    std::unordered_map<CURL*, Id> ids_;
    // Servers known to multiplex: no request to them waits for a connection being made.
    std::unordered_set<std::string> multiplexing_;
    std::unordered_set<curl_socket_t> sockets_;
    std::unordered_map<curl_socket_t, LossReading> seen_;
    bool atOnce_ = false;
};

}  // namespace

std::unique_ptr<Transport> makeCurlTransport(const TlsTrust& trust) { return std::make_unique<CurlTransport>(trust); }

}  // namespace tw::fetch::detail
