// The mirror's transport over libcurl's multi interface: one multi handle, one easy
// handle per transfer, the request conventions of CurlRequest on each.
#include <curl/curl.h>

#include <unordered_map>

#include "curl_request.h"
#include "fetch_limits.h"
#include "transport.h"

namespace tw::fetch::detail {

namespace {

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

    Result<Id> start(const std::string& url, ResponseSink& sink, Share share, std::function<bool()> holdBack) override {
        auto t = std::make_unique<Transfer>();
        t->url = url;
        t->curl = multi_ ? curl_easy_init() : nullptr;
        t->request = std::make_unique<CurlRequest>(t->curl, t->url, sink, trust_);
        t->request->setHoldBack(std::move(holdBack));
        if (Error err = t->request->configure(); err.failed()) {
            if (t->curl) curl_easy_cleanup(t->curl);
            return fail(std::move(err));
        }
        // HTTP/2 weights run from 1 to 256, 16 by default; a server may ignore them.
        if (share == Share::Background) curl_easy_setopt(t->curl, CURLOPT_STREAM_WEIGHT, 1L);
        // Wait for the first connection to a server to say whether it multiplexes, rather
        // than opening one connection per request at the start.
        if (curl_easy_setopt(t->curl, CURLOPT_PIPEWAIT, 1L) != CURLE_OK ||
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
    struct Transfer {
        CURL* curl = nullptr;
        std::string url;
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
};

}  // namespace

std::unique_ptr<Transport> makeCurlTransport(const TlsTrust& trust) { return std::make_unique<CurlTransport>(trust); }

}  // namespace tw::fetch::detail
