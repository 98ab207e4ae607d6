// A URL text -> requestURL, and libcurl's own parser (CURLU) on what we hand it. libcurl
// is given only the URL that requestURL serialised; if it read that text another way
// than our parser, the two would mean different requests. For every URL we accept
// whose scheme libcurl could request at all (http or https; it refuses every other
// one, so no request can follow from it):
//   - CURLU accepts the serialised form too, read with the flags libcurl is given
//     (any scheme, the path as it is);
//   - both agree on the scheme and the host (letter case aside), the port (ours absent
//     where CURLU has none) and the path, byte for byte;
//   - requestURL of the serialised form is that form again.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "core/text.h"
#include "fetch/url.h"

namespace {

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string part(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string out(value);
    curl_free(value);
    return out;
}

bool hasPart(CURLU* u, CURLUPart which) {
    char* value = nullptr;
    const bool present = curl_url_get(u, which, &value, 0) == CURLUE_OK && value != nullptr;
    curl_free(value);
    return present;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto request = tw::fetch::requestURL(input);
    if (!request) {
        FUZZ_CHECK(!request.error().message().empty());
        return 0;
    }
    const auto again = tw::fetch::requestURL(*request);
    FUZZ_CHECK(again.has_value() && *again == *request);

    const auto ours = tw::fetch::parseURL(*request);
    FUZZ_CHECK(ours.has_value() && ours->authority.has_value());
    const std::string scheme = tw::text::toLowerAscii(ours->scheme);
    if (scheme != "https" && scheme != "http") return 0;
    const tw::fetch::Authority authority = tw::fetch::splitAuthority(*ours->authority);

    std::unique_ptr<CURLU, CurlUrlFree> theirs(curl_url());
    FUZZ_CHECK(theirs != nullptr);
    const CURLUcode rc =
        curl_url_set(theirs.get(), CURLUPART_URL, request->c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) std::fprintf(stderr, "CURLU refuses %s: %s\n", request->c_str(), curl_url_strerror(rc));
    FUZZ_CHECK(rc == CURLUE_OK);

    FUZZ_CHECK(tw::text::equalsIgnoreAsciiCase(part(theirs.get(), CURLUPART_SCHEME), ours->scheme));
    const std::string host = part(theirs.get(), CURLUPART_HOST);
    if (!tw::text::equalsIgnoreAsciiCase(host, authority.host))
        std::fprintf(stderr, "host: ours %s, CURLU %s\n", authority.host.c_str(), host.c_str());
    FUZZ_CHECK(tw::text::equalsIgnoreAsciiCase(host, authority.host));
    const bool ourPort = authority.port.has_value() && !authority.port->empty();
    FUZZ_CHECK(hasPart(theirs.get(), CURLUPART_PORT) == ourPort);
    if (ourPort) FUZZ_CHECK(part(theirs.get(), CURLUPART_PORT) == *authority.port);
    const std::string path = part(theirs.get(), CURLUPART_PATH);
    if (path != ours->path) std::fprintf(stderr, "path: ours %s, CURLU %s\n", ours->path.c_str(), path.c_str());
    FUZZ_CHECK(path == ours->path);
    return 0;
}
