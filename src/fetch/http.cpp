/*
 * Keeps one libcurl easy handle per client and lends it to a new CurlRequest for each GET, so open
 * connections outlast the single request.
 */
#include "fetch/http.h"

#include <curl/curl.h>

#include <mutex>

#include "curl_request.h"

namespace tw::fetch {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    TlsTrust trust;
};

HttpClient::HttpClient(const TlsTrust& trust) : impl_(std::make_unique<Impl>()) {
    // Must come before curl_easy_init, which would otherwise run the global set-up itself, outside
    // the once_flag.
    globalInit();
    impl_->curl = curl_easy_init();
    impl_->trust = trust;
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

Error HttpClient::get(const std::string& url, ResponseSink& sink) {
    detail::CurlRequest request(impl_->curl, url, sink, impl_->trust);
    if (Error err = request.configure(); err.failed()) return err;
    // finish turns the transfer's CURLcode into the Error returned here.
    return request.finish(curl_easy_perform(impl_->curl));
}

}  // namespace tw::fetch
