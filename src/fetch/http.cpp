/*
 * Runs GET requests over libcurl in two ways: one at a time on a single reused easy handle, or
 * many at once on a multi handle. Both drive a CurlRequest through configure(), the transfer and
 * finish(). In the concurrent client, start() registers a transfer under an id, wait() moves all
 * of them forward and reports those that ended, and drop() is the one way out for a registered
 * transfer, whether it ended, was cancelled or outlived its use.
 */
#include "fetch/http.h"

#include <curl/curl.h>

#include <mutex>
#include <unordered_map>

#include "fetch/curl_request.h"
#include "multi_client.h"
#include "fetch_limits.h"

namespace tw::fetch {

ErrorCode errorCodeForStatus(long status) {
    if (status == 404 || status == 410) return ErrorCode::NotFound;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return ErrorCode::Transient;
    return ErrorCode::Other;
}

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    TlsTrust trust;
};

HttpClient::HttpClient(const TlsTrust& trust) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->curl = curl_easy_init();
    impl_->trust = trust;
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

Error HttpClient::get(const std::string& url, ResponseSink& sink) {
    // The request state is new for each call while the easy handle stays, which is what lets a
    // later call reuse an open connection.
    detail::CurlRequest request(impl_->curl, url, sink, impl_->trust);
    if (Error err = request.configure(); err.failed()) return err;
    return request.finish(curl_easy_perform(impl_->curl));
}

// ---- MultiClient -------------------------------------------------------------

namespace detail {

// The request keeps a reference to this url, so a Transfer stays on the heap at a fixed address
// and declares url before request, which is then destroyed first. The easy handle is a raw pointer
// that drop() has to free.
struct MultiClient::Transfer {
    CURL* curl = nullptr;
    std::string url;
    std::unique_ptr<CurlRequest> request;
};

struct MultiClient::Impl {
    CURLM* multi = nullptr;
    TlsTrust trust;
    std::uint64_t nextId = 1;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
    // The way back from an easy handle to its id, since libcurl reports a finished transfer by
    // handle. It must change together with transfers.
    std::unordered_map<CURL*, std::uint64_t> ids;

    void drop(std::uint64_t id) {
        auto it = transfers.find(id);
        if (it == transfers.end()) return;
        CURL* curl = it->second->curl;
        // libcurl wants a handle taken off the multi handle before its cleanup, and the request
        // must outlive both steps because the handle's callbacks point into it. An unknown id has
        // already returned above.
        curl_multi_remove_handle(multi, curl);
        curl_easy_cleanup(curl);
        ids.erase(curl);
        transfers.erase(it);
    }
};

MultiClient::MultiClient(const TlsTrust& trust) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->trust = trust;
    impl_->multi = curl_multi_init();
    if (impl_->multi) {
        curl_multi_setopt(impl_->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kMaxHostConnections));
        curl_multi_setopt(impl_->multi, CURLMOPT_MAX_CONCURRENT_STREAMS, static_cast<long>(kMaxStreamsPerConnection));
    }
}

MultiClient::~MultiClient() {
    while (!impl_->transfers.empty()) impl_->drop(impl_->transfers.begin()->first);
    if (impl_->multi) curl_multi_cleanup(impl_->multi);
}

Result<MultiClient::Id> MultiClient::start(const std::string& url, ResponseSink& sink, Share share,
                                          std::function<bool()> holdBack) {
    auto t = std::make_unique<Transfer>();
    t->url = url;
    t->curl = impl_->multi ? curl_easy_init() : nullptr;
    // Built on t->url, not on the caller's string, which may be gone before the transfer ends. The
    // sink is only referenced, so it must live until the transfer has ended or been cancelled.
    t->request = std::make_unique<CurlRequest>(t->curl, t->url, sink, impl_->trust);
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
        curl_multi_add_handle(impl_->multi, t->curl) != CURLM_OK) {
        curl_easy_cleanup(t->curl);
        return fail(clientFailure(url, "cannot configure the HTTP client"));
    }
    // Ids are not reused, so a late cancel() or resume() for an ended transfer finds nothing
    // instead of hitting a newer one. Registering after the add is in time, because completions
    // are read only in wait().
    const Id id = impl_->nextId++;
    impl_->ids[t->curl] = id;
    impl_->transfers[id] = std::move(t);
    return id;
}

void MultiClient::cancel(Id id) { impl_->drop(id); }

void MultiClient::resume(Id id) {
    auto it = impl_->transfers.find(id);
    if (it == impl_->transfers.end()) return;
    // The clock restarts first, because curl_easy_pause may run callbacks before it returns, and
    // the silence of the pause would otherwise count towards the stall limit.
    it->second->request->restartStallClock();
    curl_easy_pause(it->second->curl, CURLPAUSE_CONT);
}

bool MultiClient::sent(Id id) const {
    auto it = impl_->transfers.find(id);
    if (it == impl_->transfers.end()) return false;
    // libcurl leaves this time at 0 until the connection is ready and the request is about to go
    // out.
    curl_off_t pretransfer = 0;
    return curl_easy_getinfo(it->second->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
           pretransfer > 0;
}

std::vector<MultiClient::Ended> MultiClient::wait(int timeoutMs) {
    std::vector<Ended> ended;
    if (!impl_->multi) return ended;
    // The first round only collects what is ready without blocking. The second, run if nothing had
    // ended, waits up to timeoutMs for activity and tries once more, so the result can still be
    // empty.
    for (int round = 0; round < 2 && ended.empty(); ++round) {
        if (round > 0) curl_multi_poll(impl_->multi, nullptr, 0, timeoutMs, nullptr);
        int running = 0;
        curl_multi_perform(impl_->multi, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(impl_->multi, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto idIt = impl_->ids.find(msg->easy_handle);
            if (idIt == impl_->ids.end()) continue;
            const Id id = idIt->second;
            Transfer& t = *impl_->transfers.at(id);
            const CURLcode rc = msg->data.result;
            long version = 0;
            curl_easy_getinfo(t.curl, CURLINFO_HTTP_VERSION, &version);
            // finish() has to come before cause(), and both error checks before the move into
            // Ended below.
            Error error = t.request->finish(rc);
            const FailureCause cause = error.failed() ? t.request->cause(rc) : FailureCause::None;
            const int osErrno = error.failed() ? static_cast<int>(t.request->osErrno()) : 0;
            ended.push_back(Ended{id, std::move(error), cause, osErrno, version >= CURL_HTTP_VERSION_2_0});
        }
        // Dropped only after the message loop, since removing a handle invalidates the messages
        // libcurl holds for it. The ids in the result are therefore already unknown to the client
        // when the caller sees them.
        for (const Ended& e : ended) impl_->drop(e.id);
    }
    return ended;
}

}  // namespace detail
}  // namespace tw::fetch
