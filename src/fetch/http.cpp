#include "fetch/http.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "core/text.h"

namespace tw::fetch {

namespace {

// The whole chain may hold 10 requests: the first and 9 redirects.
constexpr long kMaxRedirects = 9;
constexpr long kTimeLimitSeconds = 3600;
constexpr long kConnectLimitSeconds = 30;
std::atomic<long> timeLimitOverride{0};

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::equalsIgnoreAsciiCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trimHeaderValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// What one request has seen so far. The header callback sees the headers of every
// response in a redirect chain; only the last one counts.
struct Exchange {
    CURL* curl = nullptr;
    const std::string* url = nullptr;
    ResponseSink* sink = nullptr;
    // Headers of the response being read.
    std::string contentType;
    bool sawContentType = false;
    bool encoded = false;
    // The final response has been handed to the sink.
    bool headDelivered = false;
    bool bodyAllowed = false;
    // A failure of the sink, which stopped the transfer.
    Error sinkError;

    Error deliverHead() {
        headDelivered = true;
        ResponseHead head;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);
        head.contentType = contentType;
        curl_off_t length = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
        head.declaredLength = encoded ? -1 : static_cast<std::int64_t>(length);
        // Without a redirect the request's own text stands, as written; curl's copy of
        // it may be normalised.
        long redirects = 0;
        const char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
        if (redirects > 0 && curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            head.effectiveURL = effective;
        else
            head.effectiveURL = *url;
        bodyAllowed = head.status >= 200 && head.status <= 299;
        return sink->onHead(head);
    }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    // Trailers of a chunked body come after the final head; they change nothing.
    if (ex.headDelivered) return n;
    std::string_view line(data, n);
    if (startsWithIgnoreCase(line, "HTTP/")) {
        ex.contentType.clear();
        ex.sawContentType = false;
        ex.encoded = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(ex.curl, CURLINFO_RESPONSE_CODE, &status);
        // A 2xx is never followed, so it is the final response. Anything else may still
        // be followed, or may be informational; it is judged at its body or its end.
        if (status >= 200 && status <= 299) {
            ex.sinkError = ex.deliverHead();
            if (ex.sinkError.failed()) return 0;
        }
        return n;
    }
    if (startsWithIgnoreCase(line, "Content-Type:")) {
        if (!ex.sawContentType) {
            ex.sawContentType = true;
            ex.contentType = std::string(trimHeaderValue(line.substr(13)));
        }
    } else if (startsWithIgnoreCase(line, "Content-Encoding:")) {
        auto value = trimHeaderValue(line.substr(17));
        if (!value.empty() && !text::equalsIgnoreAsciiCase(value, "identity")) ex.encoded = true;
    }
    return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    if (!ex.headDelivered) {
        // Bodies of followed redirects never arrive here, so this is the final response,
        // and one that is not a 2xx: the sink turns its status into the failure.
        ex.sinkError = ex.deliverHead();
        if (ex.sinkError.failed()) return 0;
    }
    if (!ex.bodyAllowed || n == 0) return n;
    ex.sinkError = ex.sink->onBody(std::string_view(data, n));
    return ex.sinkError.failed() ? 0 : n;
}

}  // namespace

ErrorCode errorCodeForStatus(long status) {
    if (status == 404 || status == 410) return ErrorCode::NotFound;
    if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return ErrorCode::Transient;
    return ErrorCode::Other;
}

void overrideTimeLimitForTests(long seconds) { timeLimitOverride.store(seconds); }

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    std::string caFile;
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient(const TlsTrust& trust) : impl_(std::make_unique<Impl>()) {
    globalInit();
    impl_->curl = curl_easy_init();
    impl_->caFile = trust.caFile;
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

namespace {

Error clientFailure(std::string_view url, std::string_view cause, ErrorCode kind = ErrorCode::Other) {
    std::string msg = "GET \"";
    msg.append(url).append("\": ").append(cause);
    return Error::failure(std::move(msg), kind);
}

// Failures of the connection and of the transfer itself may pass when the same request
// is sent again; failures of the request, the certificate or the redirect chain will not.
ErrorCode errorCodeForCurl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return ErrorCode::Transient;
        default:
            return ErrorCode::Other;
    }
}

Error curlFailure(std::string_view url, CURLcode code, const char* detail) {
    if (code == CURLE_TOO_MANY_REDIRECTS) return clientFailure(url, "stopped after 10 redirects");
    std::string cause = curl_easy_strerror(code);
    std::string_view extra = trimHeaderValue(detail ? detail : "");
    if (!extra.empty() && extra != cause) cause.append(" (").append(extra).append(")");
    return clientFailure(url, cause, errorCodeForCurl(code));
}

// Refuses a URL without a scheme before curl could guess one.
Error checkURL(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return clientFailure(url, "out of memory");
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return clientFailure(url, std::string("invalid URL: ") + curl_url_strerror(rc));
    return {};
}

}  // namespace

Error HttpClient::get(const std::string& url, ResponseSink& sink) {
    CURL* curl = impl_->curl;
    if (!curl) return clientFailure(url, "cannot create an HTTP client");
    if (Error err = checkURL(url); err.failed()) return err;

    // Options are set anew for every request; the handle keeps its connection cache.
    curl_easy_reset(curl);
    Exchange ex;
    ex.curl = curl;
    ex.url = &url;
    ex.sink = &sink;
    impl_->errorBuffer[0] = '\0';

    bool setupOk = true;
    auto set = [&](CURLoption opt, auto value) {
        if (curl_easy_setopt(curl, opt, value) != CURLE_OK) setupOk = false;
    };
    set(CURLOPT_ERRORBUFFER, impl_->errorBuffer);
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, kUserAgent.data());
    const long override = timeLimitOverride.load();
    set(CURLOPT_TIMEOUT, override > 0 ? override : kTimeLimitSeconds);
    set(CURLOPT_CONNECTTIMEOUT, kConnectLimitSeconds);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Downloaded code must not run unchecked, and TLS is the only check there is.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!impl_->caFile.empty()) {
        // The bundle replaces the system's roots rather than adding to them.
        set(CURLOPT_CAINFO, impl_->caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kMaxChunk));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &onHeaderLine);
    set(CURLOPT_HEADERDATA, &ex);
    set(CURLOPT_WRITEFUNCTION, &onBodyData);
    set(CURLOPT_WRITEDATA, &ex);
    if (!setupOk) return clientFailure(url, "cannot configure the HTTP client");

    CURLcode rc = curl_easy_perform(curl);
    if (ex.sinkError.failed()) return ex.sinkError;
    if (rc != CURLE_OK) return curlFailure(url, rc, impl_->errorBuffer);
    // A response whose status stands alone, without a body byte (an empty 404, a
    // redirect without Location): it is judged now.
    if (!ex.headDelivered) return ex.deliverHead();
    return {};
}

}  // namespace tw::fetch
