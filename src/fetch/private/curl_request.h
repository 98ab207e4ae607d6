// One request on a libcurl easy handle, for every engine that drives libcurl: the
// request conventions as easy-handle options, the callbacks that libcurl calls, and the
// turning of a finished transfer into our result and our wording of its failure.
// Private to the fetch module.
//
// The easy engine (HttpClient) runs a request with curl_easy_perform. An engine on the
// multi interface uses the same three steps: configure(), add the handle to its multi
// handle, and finish() with the CURLcode that curl_multi_info_read reports for it. The
// clocks of the stall limit and of the time limit's wording start in configure(), so a
// multi engine configures a handle when it adds it.
//
//   CurlRequest   the state of one request, which the callbacks fill
//   classify      what a CURLcode says about the failure (failure.h), decided once
//   clientError   a CURLcode and what libcurl says about it, as the message a user reads
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "failure.h"
#include "fetch/http.h"

namespace tw::fetch::detail {

// The limits a request runs under, after the test overrides.
struct RequestLimits {
    long timeLimitSeconds;
    long connectLimitSeconds;
    long stallLimitSeconds;
};
RequestLimits currentLimits();

// What libcurl's result code of a transfer says about its failure. `detail` is the
// error buffer's text, which tells a stream reset from the end of its connection.
FailureCause classify(CURLcode code, std::string_view detail);

class CurlRequest {
public:
    // `url` is the text as the caller gave it: messages name it as given. `sink`, `trust`
    // and `url` must outlive the request.
    CurlRequest(CURL* easy, const std::string& url, ResponseSink& sink, const TlsTrust& trust);
    CurlRequest(const CurlRequest&) = delete;
    CurlRequest& operator=(const CurlRequest&) = delete;

    // Resets the handle (it keeps its connections) and sets every option of the request.
    // A URL that the request builder refuses fails here with the URL parser's error,
    // before anything is sent.
    Error configure();

    // The result once libcurl is done with the transfer: the sink's failure, a failure
    // raised in a callback, the client's failure, or the status of a response that came
    // without a body byte.
    Error finish(CURLcode rc);
    // Why finish(rc) failed; call after finish().
    FailureCause cause(CURLcode rc) const;
    // CURLINFO_OS_ERRNO after a failure: the system's reason (EMFILE for a socket).
    long osErrno() const;

    // Asked before each body chunk: true leaves the chunk undelivered and pauses the
    // transfer until it is resumed (curl_easy_pause).
    void setHoldBack(std::function<bool()> holdBack) { holdBack_ = std::move(holdBack); }
    // A transfer held back was silent by our choice: its stall limit starts anew.
    void restartStallClock() noexcept { noteByte(); }

private:
    // What went wrong inside a callback; it can only be turned into an Error once
    // libcurl has returned, since making the message may itself fail.
    enum class Fault { None, Stalled, OutOfMemory, Exception };

    static size_t onHeaderLine(char* data, size_t size, size_t count, void* self) noexcept;
    static size_t onBodyData(char* data, size_t size, size_t count, void* self) noexcept;
    static int onProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept;
    size_t headerLine(std::string_view line);
    size_t bodyData(char* data, size_t n);
    Error deliverHead();
    void noteException() noexcept;
    Error faultError() const;
    void noteByte() noexcept;

    CURL* easy_;
    const std::string& url_;
    ResponseSink& sink_;
    const TlsTrust& trust_;
    std::string requestURL_;
    RequestLimits limits_{};
    char errorBuffer_[CURL_ERROR_SIZE] = {};

    std::chrono::steady_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point lastByteAt_;
    curl_off_t receivedBytes_ = 0;  // of the body, as libcurl last reported them
    // Headers of the response being read; the header callback sees those of every
    // response in a redirect chain, and only the last counts.
    std::string contentType_;
    long retryAfter_ = -1;
    bool sawContentType_ = false;
    bool encoded_ = false;
    // The final response has been handed to the sink.
    bool headDelivered_ = false;
    bool bodyAllowed_ = false;
    // A failure of the sink, which stopped the transfer.
    Error sinkError_;
    std::function<bool()> holdBack_;
    Fault fault_ = Fault::None;
    std::string exceptionText_;
};

// What libcurl reports about a failed transfer, besides its CURLcode.
struct CurlFailure {
    std::string_view detail;   // the error buffer's text, possibly empty
    std::string host;          // the server of the URL that failed (after redirects)
    long osErrno = 0;          // CURLINFO_OS_ERRNO
    long verifyResult = 0;     // CURLINFO_SSL_VERIFYRESULT, OpenSSL's X509_V_* code
    bool timeLimitPassed = false;  // the request ran for its whole time limit
    RequestLimits limits{};
};

// `GET "<url>": <cause>`, the cause in plain words for the failures a user can meet
// (no server of that name, no connection, a certificate not trusted, a connection that
// broke off or fell silent, the limits), with libcurl's own detail only where it
// adds to ours. Its kind follows from classify() (errorCodeFor).
Error clientError(std::string_view url, CURLcode code, const CurlFailure& failure);

// `GET "<url>": <cause>` for a cause of our own.
Error clientFailure(std::string_view url, std::string_view cause, ErrorCode code = ErrorCode::Other);

// Runs a callback of the caller's that belongs to the request for `url` (a FileFn) and
// turns any exception into the error a callback inside libcurl would give: "out of
// memory" for std::bad_alloc, "unexpected failure: <what>" for anything else.
Error callGuarded(std::string_view url, const std::function<void()>& fn);

}  // namespace tw::fetch::detail
