// A small URI parser, resolver and serialiser for the links of listing pages.
//
// Components keep the text they were written with: a URL that is valid as written
// serialises back to exactly its own text, escapes are never rewritten, and only bytes
// that a URL may not hold unescaped (a space, a non-ASCII byte, '"', '<' and the like)
// are percent-encoded in a path or fragment. The query is taken as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::fetch {

struct URL {
    std::string scheme;                    // empty: a relative reference
    std::optional<std::string> authority;  // userinfo@host:port as written
    std::string path;                      // escaped form
    std::optional<std::string> query;      // as written; present but empty for "?"
    std::optional<std::string> fragment;   // escaped form; present but empty for "#"
};

// A URI reference: an absolute URL or a relative reference.
Result<URL> parseURLReference(std::string_view text);
// An absolute URL: a reference that has a scheme.
Result<URL> parseURL(std::string_view text);

// RFC 3986 section 5.2: `ref` resolved against the absolute URL `base`.
URL resolveReference(const URL& base, const URL& ref);

// Removes the literal "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view path);

std::string serialiseURL(const URL& url);

// The parts of an authority, split as written: "user@host:port".
struct Authority {
    std::optional<std::string> userinfo;  // without the "@"
    std::string host;                     // an IP literal keeps its brackets
    std::optional<std::string> port;      // the digits after ":"; present but empty for "host:"
};
Authority splitAuthority(std::string_view authority);

// The URL that a request for `text` is sent to, so that the HTTP client never has to
// read a URL its own way. `text` must be an absolute URL that names a host, and the host
// must be a plain name or an IPv4 address in dotted decimal or an IPv6 literal; the port,
// when given, lies from 1 to 65535. The request URL has the dot segments of the path
// removed, "/" for an empty path, every byte that may not stand in a query escaped, and
// no fragment. A failure is the URL parser's error.
Result<std::string> requestURL(std::string_view text);

// Decodes "%XX" escapes into bytes; "+" stays "+". Nothing for a "%" that is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tw::fetch
