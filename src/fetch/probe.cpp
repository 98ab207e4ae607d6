/*
 * Sends one GET and reports what the server shows up to the head of its final response. HeadSink
 * keeps that head and then returns an error to end the transfer, so a probe that worked also
 * finishes with an error, and the sink's flag tells the two apart. After the transfer, the
 * certificate, redirects, protocol and headers are read back from the same curl handle, which
 * therefore has to outlive all those reads.
 */
#include "fetch/probe.h"

#include <curl/curl.h>

#include <ctime>
#include <memory>

#include "curl_request.h"

namespace tw::fetch {

namespace {

// Takes the final head and stops the transfer there.
class HeadSink final : public ResponseSink {
public:
    Error onHead(const ResponseHead& head) override {
        head_ = head;
        stopped_ = true;
        return Error::failure("stopped at the head");
    }
    Error onBody(std::string_view) override { return {}; }

    bool stopped() const { return stopped_; }
    const ResponseHead& head() const { return head_; }

private:
    ResponseHead head_;
    bool stopped_ = false;
};

// The value of header `name` in the final response, or "" when it has none.
std::string finalHeader(CURL* easy, const char* name) {
    curl_header* h = nullptr;
    // Request -1 is the last one of the redirect chain, so a header sent only with a redirect is
    // not found here. The value is copied on return because curl owns the struct and may reuse it
    // on a later call.
    if (curl_easy_header(easy, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || h == nullptr || h->value == nullptr)
        return {};
    return h->value;
}

// "Dec 30 16:15:11 2036 GMT", as OpenSSL prints a certificate's time.
std::optional<std::int64_t> parseCertTime(const std::string& text) {
    // Parsing stops after the year and leaves " GMT" unread; timegm then takes the fields as UTC,
    // whatever the local time zone.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y", &tm);
    if (end == nullptr) return std::nullopt;
    return static_cast<std::int64_t>(::timegm(&tm));
}

void readCertificate(CURL* easy, ProbeResult& out) {
    curl_certinfo* info = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr || info->num_of_certs < 1)
        return;
    // The first certificate of the chain is the server's own.
    for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
        const std::string_view line = item->data;
        // Only the first colon splits: "Expire date:Dec 30 16:15:11 2036 GMT" keeps the colons of
        // its time in the value.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        const std::string value(line.substr(colon + 1));
        if (key == "Subject")
            out.certSubject = value;
        else if (key == "Issuer")
            out.certIssuer = value;
        else if (key == "Expire date")
            out.certNotAfter = parseCertTime(value);
    }
}

std::string protocolName(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0:
            return "HTTP/1.0";
        case CURL_HTTP_VERSION_1_1:
            return "HTTP/1.1";
        case CURL_HTTP_VERSION_2_0:
            return "HTTP/2";
        case CURL_HTTP_VERSION_3:
            return "HTTP/3";
        default:
            return {};
    }
}

}  // namespace

ProbeResult probe(const std::string& url, const TlsTrust& trust) {
    globalInit();
    ProbeResult out;
    // A handle of its own: a fresh connection, whose certificate is there to be read.
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    HeadSink sink;
    detail::CurlRequest request(easy.get(), url, sink, trust);
    if (Error err = request.configure(); err.failed()) {
        out.error = std::move(err);
        return out;
    }
    // Has to be set before the transfer, as curl gathers certificate details during the handshake.
    curl_easy_setopt(easy.get(), CURLOPT_CERTINFO, 1L);
    Error err = request.finish(curl_easy_perform(easy.get()));
    // Read before the outcome is checked, so that a request that fails after the handshake can
    // still report its certificate.
    readCertificate(easy.get(), out);
    if (!sink.stopped()) {
        out.error = err.failed() ? std::move(err) : detail::clientFailure(url, "no response");
        return out;
    }
    out.status = sink.head().status;
    out.finalURL = sink.head().effectiveURL;
    long redirects = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    // Requests are numbered from 0: after two redirects, 0 and 1 carry the Locations and 2 is the
    // final response.
    for (long i = 0; i < redirects; ++i) {
        curl_header* h = nullptr;
        if (curl_easy_header(easy.get(), "Location", 0, CURLH_HEADER, static_cast<int>(i), &h) == CURLHE_OK && h)
            out.redirects.emplace_back(h->value);
    }
    long version = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_HTTP_VERSION, &version);
    out.protocol = protocolName(version);
    // curl's version constants grow with the protocol, so this is true for HTTP/3 as well.
    out.http2 = version >= CURL_HTTP_VERSION_2_0;
    if (const std::string length = finalHeader(easy.get(), "Content-Length"); !length.empty()) {
        // stoll throws on text that is no number or is out of range; the length then stays nullopt
        // and the probe goes on.
        try {
            out.contentLength = std::stoll(length);
        } catch (const std::exception&) {
        }
    }
    out.contentEncoding = finalHeader(easy.get(), "Content-Encoding");
    out.transferEncoding = finalHeader(easy.get(), "Transfer-Encoding");
    out.contentType = finalHeader(easy.get(), "Content-Type");
    out.server = finalHeader(easy.get(), "Server");
    return out;
}

}  // namespace tw::fetch
