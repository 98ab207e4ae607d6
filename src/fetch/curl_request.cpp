// One libcurl request: options, callbacks, result.
//
//   limits          the request conventions' time limits and their test overrides
//   CurlRequest     options, the three callbacks, finish()
//   clientError     the wording of the client's failures
#include "curl_request.h"

#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "core/text.h"
#include "fetch/url.h"
#include "fetch_limits.h"
#include "test_hooks.h"

namespace tw::fetch {

namespace {

using detail::kConnectLimitSeconds;
using detail::kMaxRedirects;
using detail::kStallLimitSeconds;
using detail::kTimeLimitSeconds;

std::atomic<long> timeLimitOverride{0};
std::atomic<long> connectLimitOverride{0};
std::atomic<long> stallLimitOverride{0};

long orDefault(const std::atomic<long>& override, long value) {
    const long o = override.load();
    return o > 0 ? o : value;
}

bool startsWithIgnoreCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && text::equalsIgnoreAsciiCase(s.substr(0, prefix.size()), prefix);
}

std::string_view trimHeaderValue(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

// An exception other than std::bad_alloc, which only a bug of ours can throw.
Error exceptionFailure(std::string_view url, const std::string& what) {
    std::string cause = "unexpected failure";
    if (!what.empty()) cause.append(": ").append(what);
    std::string msg = "GET \"";
    msg.append(url).append("\": ").append(cause);
    return Error::failure(std::move(msg));
}

// The host of `url`, or "" when it has none that our parser can find.
std::string hostOf(std::string_view url) {
    const auto parsed = parseURL(url);
    if (!parsed || !parsed->authority) return {};
    return splitAuthority(*parsed->authority).host;
}

}  // namespace

void overrideTimeLimitForTests(long seconds) { timeLimitOverride.store(seconds); }
void overrideConnectLimitForTests(long seconds) { connectLimitOverride.store(seconds); }
void overrideStallLimitForTests(long seconds) { stallLimitOverride.store(seconds); }

namespace detail {

RequestLimits currentLimits() {
    return {orDefault(timeLimitOverride, kTimeLimitSeconds), orDefault(connectLimitOverride, kConnectLimitSeconds),
            orDefault(stallLimitOverride, kStallLimitSeconds)};
}

// ---- CurlRequest -------------------------------------------------------------

CurlRequest::CurlRequest(CURL* easy, const std::string& url, ResponseSink& sink, const TlsTrust& trust)
    : easy_(easy), url_(url), sink_(sink), trust_(trust) {}

Error CurlRequest::configure() {
    if (!easy_) return clientFailure(url_, "cannot create an HTTP client");
    // Our parser decides what the URL means; libcurl gets its serialised form only, so
    // the two can never read one text two ways.
    auto request = requestURL(url_);
    if (!request) return request.error();
    requestURL_ = std::move(*request);
    limits_ = currentLimits();

    // Options are set anew for every request; the handle keeps its connection cache.
    curl_easy_reset(easy_);
    bool setupOk = true;
    auto set = [&](CURLoption opt, auto value) {
        if (curl_easy_setopt(easy_, opt, value) != CURLE_OK) setupOk = false;
    };
    set(CURLOPT_ERRORBUFFER, errorBuffer_);
    set(CURLOPT_URL, requestURL_.c_str());
    // The path is ours as serialised, dot segments already gone.
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, kUserAgent.data());
    set(CURLOPT_TIMEOUT, limits_.timeLimitSeconds);
    set(CURLOPT_CONNECTTIMEOUT, limits_.connectLimitSeconds);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    // Downloaded code must not run unchecked, and TLS is the only check there is.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!trust_.caFile.empty()) {
        // The bundle replaces the system's roots rather than adding to them.
        set(CURLOPT_CAINFO, trust_.caFile.c_str());
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kMaxChunk));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &CurlRequest::onHeaderLine);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlRequest::onBodyData);
    set(CURLOPT_WRITEDATA, this);
    // The progress callback watches for a silent connection; libcurl calls it about once
    // a second even when nothing arrives.
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CurlRequest::onProgress);
    set(CURLOPT_XFERINFODATA, this);
    if (!setupOk) return clientFailure(url_, "cannot configure the HTTP client");

    startedAt_ = std::chrono::steady_clock::now();
    lastByteAt_ = startedAt_;
    return {};
}

Error CurlRequest::finish(CURLcode rc) {
    if (sinkError_.failed()) return sinkError_;
    if (fault_ != Fault::None) return faultError();
    if (rc != CURLE_OK) {
        CurlFailure failure;
        failure.detail = trimHeaderValue(errorBuffer_);
        failure.limits = limits_;
        // libcurl counts whole milliseconds and may end a request a little before our
        // clock reaches the limit.
        failure.timeLimitPassed = std::chrono::steady_clock::now() - startedAt_ + std::chrono::milliseconds(100) >=
                                  std::chrono::seconds(limits_.timeLimitSeconds);
        curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &failure.osErrno);
        curl_easy_getinfo(easy_, CURLINFO_SSL_VERIFYRESULT, &failure.verifyResult);
        // After a redirect the failure belongs to the server of the last hop.
        const char* effective = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
            failure.host = hostOf(effective);
        if (failure.host.empty()) failure.host = hostOf(requestURL_);
        return clientError(url_, rc, failure);
    }
    // A response whose status stands alone, without a body byte (an empty 404, a
    // redirect without Location): it is judged now.
    if (!headDelivered_) {
        try {
            return deliverHead();
        } catch (...) {
            noteException();
            return finish(rc);
        }
    }
    return {};
}

FailureCause classify(CURLcode code, std::string_view detail) {
    switch (code) {
        case CURLE_OK:
            return FailureCause::None;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
            return FailureCause::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return FailureCause::TimeLimit;
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
            return FailureCause::ConnectionBroke;
        case CURLE_HTTP2_STREAM:
            // libcurl says so when the connection ended under the stream.
            if (detail.find("end of the underlying") != std::string_view::npos) return FailureCause::ConnectionBroke;
            return FailureCause::StreamReset;
        default:
            return FailureCause::Other;
    }
}

FailureCause CurlRequest::cause(CURLcode rc) const {
    if (sinkError_.failed()) return FailureCause::None;
    if (fault_ == Fault::Stalled) return FailureCause::TimeLimit;
    if (fault_ != Fault::None) return FailureCause::Other;
    return classify(rc, errorBuffer_);
}

long CurlRequest::osErrno() const {
    long e = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &e);
    return e;
}

Error CurlRequest::faultError() const {
    switch (fault_) {
        case Fault::Stalled:
            return clientFailure(url_, text::replaceFirstD("no data from the server for %d s", limits_.stallLimitSeconds),
                                 errorCodeFor(FailureCause::TimeLimit));
        case Fault::OutOfMemory:
            return clientFailure(url_, "out of memory");
        case Fault::None:
        case Fault::Exception:
            break;
    }
    return exceptionFailure(url_, exceptionText_);
}

void CurlRequest::noteException() noexcept {
    if (fault_ != Fault::None) return;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        fault_ = Fault::OutOfMemory;
    } catch (const std::exception& e) {
        fault_ = Fault::Exception;
        try {
            exceptionText_ = e.what();
        } catch (...) {
            exceptionText_.clear();
        }
    } catch (...) {
        fault_ = Fault::Exception;
    }
}

void CurlRequest::noteByte() noexcept { lastByteAt_ = std::chrono::steady_clock::now(); }

Error CurlRequest::deliverHead() {
    headDelivered_ = true;
    ResponseHead head;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &head.status);
    head.contentType = contentType_;
    head.retryAfterSeconds = retryAfter_;
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) length = -1;
    head.declaredLength = encoded_ ? -1 : static_cast<std::int64_t>(length);
    // Without a redirect the request's own text stands, as written; curl's copy of
    // it is our serialised form.
    long redirects = 0;
    const char* effective = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects > 0 && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        head.effectiveURL = effective;
    else
        head.effectiveURL = url_;
    bodyAllowed_ = isSuccess(head.status);
    return sink_.onHead(head);
}

// libcurl is C: nothing may unwind through it. Each callback turns every exception into
// a fault and stops the transfer; finish() reports it.
size_t CurlRequest::onHeaderLine(char* data, size_t size, size_t count, void* self) noexcept {
    auto& r = *static_cast<CurlRequest*>(self);
    try {
        return r.headerLine(std::string_view(data, size * count));
    } catch (...) {
        r.noteException();
        return 0;
    }
}

size_t CurlRequest::onBodyData(char* data, size_t size, size_t count, void* self) noexcept {
    auto& r = *static_cast<CurlRequest*>(self);
    try {
        return r.bodyData(data, size * count);
    } catch (...) {
        r.noteException();
        return 0;
    }
}

int CurlRequest::onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
    auto& r = *static_cast<CurlRequest*>(self);
    // Compressed bytes count as data too, before they decode to anything.
    if (dlnow != r.receivedBytes_) {
        r.receivedBytes_ = dlnow;
        r.noteByte();
    }
    if (std::chrono::steady_clock::now() - r.lastByteAt_ < std::chrono::seconds(r.limits_.stallLimitSeconds))
        return 0;
    r.fault_ = Fault::Stalled;
    return 1;
}

size_t CurlRequest::headerLine(std::string_view line) {
    noteByte();
    // Trailers of a chunked body come after the final head; they change nothing.
    if (headDelivered_) return line.size();
    if (startsWithIgnoreCase(line, "HTTP/")) {
        contentType_.clear();
        retryAfter_ = -1;
        sawContentType_ = false;
        encoded_ = false;
        return line.size();
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
        // A 2xx is never followed, so it is the final response. Anything else may still
        // be followed, or may be informational; it is judged at its body or its end.
        if (isSuccess(status)) {
            sinkError_ = deliverHead();
            if (sinkError_.failed()) return 0;
        }
        return line.size();
    }
    if (startsWithIgnoreCase(line, "Content-Type:")) {
        if (!sawContentType_) {
            sawContentType_ = true;
            contentType_ = std::string(trimHeaderValue(line.substr(13)));
        }
    } else if (startsWithIgnoreCase(line, "Retry-After:")) {
        // Delay-seconds only; a date is taken as no advice.
        const auto value = trimHeaderValue(line.substr(12));
        long seconds = 0;
        bool digits = !value.empty() && value.size() <= 9;
        for (char ch : value) {
            if (ch == '\r' || ch == '\n') break;
            if (ch < '0' || ch > '9') {
                digits = false;
                break;
            }
            seconds = seconds * 10 + (ch - '0');
        }
        if (digits) retryAfter_ = seconds;
    } else if (startsWithIgnoreCase(line, "Content-Encoding:")) {
        auto value = trimHeaderValue(line.substr(17));
        if (!value.empty() && !text::equalsIgnoreAsciiCase(value, "identity")) encoded_ = true;
    }
    return line.size();
}

size_t CurlRequest::bodyData(char* data, size_t n) {
    noteByte();
    if (!headDelivered_) {
        // Bodies of followed redirects never arrive here, so this is the final response,
        // and one that is not a 2xx: the sink turns its status into the failure.
        sinkError_ = deliverHead();
        if (sinkError_.failed()) return 0;
    }
    if (!bodyAllowed_ || n == 0) return n;
    if (holdBack_ && holdBack_()) return CURL_WRITEFUNC_PAUSE;
    sinkError_ = sink_.onBody(std::string_view(data, n));
    return sinkError_.failed() ? 0 : n;
}

// ---- clientError -------------------------------------------------------------

Error clientFailure(std::string_view url, std::string_view cause, ErrorCode code) {
    std::string msg = "GET \"";
    msg.append(url).append("\": ").append(cause);
    return Error::failure(std::move(msg), code);
}

Error callGuarded(std::string_view url, const std::function<void()>& fn) {
    std::string what;
    try {
        fn();
        return {};
    } catch (const std::bad_alloc&) {
        return clientFailure(url, "out of memory");
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    return exceptionFailure(url, what);
}

namespace {

std::string server(const CurlFailure& f) { return f.host.empty() ? std::string("the server") : "the server " + f.host; }

// Why a certificate was not trusted, from OpenSSL's verdict on the chain.
std::string certificateCause(const CurlFailure& f) {
    std::string subject = f.host.empty() ? std::string("the server's certificate") : "the certificate of " + f.host;
    // libcurl checks the name itself, after OpenSSL has accepted the chain.
    if (f.detail.find("target host name") != std::string_view::npos)
        return subject + " is not trusted: it was issued for another server";
    switch (f.verifyResult) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return subject + " is not trusted: it was issued for another server";
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return subject + " is not trusted: it is self-signed";
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return subject + " is not trusted: it has expired";
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return subject + " is not trusted: it is not valid yet";
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        // The chain ends in a root that signed itself and that we do not trust.
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return subject + " is not trusted: it was issued by an unknown authority";
        default:
            break;
    }
    // A rarer verdict: OpenSSL's words for it, which libcurl puts after this prefix.
    std::string_view reason = f.detail;
    constexpr std::string_view prefix = "SSL certificate problem: ";
    if (reason.starts_with(prefix)) reason.remove_prefix(prefix.size());
    if (reason.empty()) return subject + " is not trusted";
    return subject + " is not trusted: " + std::string(reason);
}

std::string withDetail(std::string cause, std::string_view detail) {
    if (!detail.empty()) cause.append(" (").append(detail).append(")");
    return cause;
}

std::string connectCause(const CurlFailure& f) {
    switch (f.osErrno) {
        case ECONNREFUSED:
            return server(f) + " refused the connection";
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ENETDOWN:
            return "cannot reach " + server(f) + " (check the internet connection)";
        case ETIMEDOUT:
            return server(f) + " did not answer the connection";
        default:
            return "cannot connect to " + server(f);
    }
}

// The words for a failure; its kind comes from classify().
std::string clientCause(CURLcode code, const CurlFailure& f) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return "cannot find " + server(f) + " (check the internet connection)";
        case CURLE_COULDNT_RESOLVE_PROXY:
            return "cannot find the proxy server (check the proxy settings)";
        case CURLE_COULDNT_CONNECT:
            return connectCause(f);
        case CURLE_OPERATION_TIMEDOUT:
            // The connect limit is the only other limit that libcurl enforces for us.
            if (f.timeLimitPassed)
                return text::replaceFirstD("no complete answer within the time limit of %d s", f.limits.timeLimitSeconds);
            return text::replaceFirstD("no connection to " + server(f) + " within %d s", f.limits.connectLimitSeconds);
        case CURLE_PEER_FAILED_VERIFICATION:
            return certificateCause(f);
        case CURLE_SSL_CONNECT_ERROR:
            // OpenSSL's reason (a protocol version, an alert) is what a technician needs.
            return withDetail("the secure connection to " + (f.host.empty() ? std::string("the server") : f.host) + " failed",
                              f.detail);
        case CURLE_SSL_CACERT_BADFILE:
            return withDetail("cannot read the trusted certificates", f.detail);
        case CURLE_TOO_MANY_REDIRECTS:
            return text::replaceFirstD("stopped after %d redirects", kMaxRedirects + 1);
        case CURLE_GOT_NOTHING:
            return server(f) + " closed the connection without an answer";
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return "the connection broke off during the transfer";
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Both a scheme other than https (also in a redirect) and an answer that is
            // not HTTP at all end here; libcurl's text tells which.
            if (f.detail.starts_with("Received HTTP/0.9")) return server(f) + " did not answer in HTTP";
            return "only https addresses are allowed";
        case CURLE_WEIRD_SERVER_REPLY:
            return withDetail(server(f) + " sent an answer that is not valid HTTP", f.detail);
        case CURLE_BAD_CONTENT_ENCODING:
            return withDetail(server(f) + " sent a body that cannot be decoded", f.detail);
        case CURLE_OUT_OF_MEMORY:
            return "out of memory";
        default:
            break;
    }
    std::string cause = curl_easy_strerror(code);
    if (!f.detail.empty() && f.detail != cause) cause.append(" (").append(f.detail).append(")");
    return cause;
}

}  // namespace

Error clientError(std::string_view url, CURLcode code, const CurlFailure& f) {
    return clientFailure(url, clientCause(code, f), errorCodeFor(classify(code, f.detail)));
}

}  // namespace detail
}  // namespace tw::fetch
