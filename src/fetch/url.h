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

// Decodes "%XX" escapes into bytes; "+" stays "+". Nothing for a "%" that is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text);

}  // namespace tw::fetch
