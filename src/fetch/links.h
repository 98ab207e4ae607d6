// The rules that read a directory-listing page: is it a listing, which links does it
// hold, which to pass over, where each leads, and what local name it gets.
// Pure functions, safe on any thread; the one shared object, the compiled href pattern,
// is built when the program loads and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::fetch {

// True when the page, lower-cased, contains "listing of" or "index of" anywhere.
bool isDirectoryListing(std::string_view page);

// The values of every href="..." in the page (case-sensitive, no blanks around "=",
// any byte but '"' inside, at least one), leftmost first, without overlap, in page
// order, duplicates kept. Byte for byte: nothing decoded or trimmed.
std::vector<std::string> extractLinks(std::string_view page);

// For each link of extractLinks, in the same order: the size in bytes that the listing
// shows on the link's line, after the link ("128651445" as nginx shows it, "123M" or
// "1.2K" as Apache and lighttpd do), or -1 where it shows none. A hint for the order of
// requests only: a page may show anything there, and nothing stored depends on it.
std::vector<std::int64_t> listedSizes(std::string_view page);

// True for a link to pass over: blank, "#...", "javascript:..." in any case, or exactly
// "..", "../" or "/" once white space is trimmed.
bool skipLink(std::string_view link);

// The link, untrimmed, resolved against the page's URL (RFC 3986) and serialised; or
// the parser's error when either does not parse. The base must be an absolute URL.
Result<std::string> resolveURL(std::string_view base, std::string_view link);

// The local name for a link: its last path element, percent-decoded, or failing that
// the decoded last element of the resolved URL's path. Possibly empty, or not a single
// path element; the caller checks with isSinglePathElement.
std::string deriveName(std::string_view link, std::string_view resolvedURL);

// Not empty, not ".", not "..", no "/" and no NUL byte: safe to join onto a directory.
bool isSinglePathElement(std::string_view name);

// The name under which the mirror stores the node of a link: deriveName's result when
// it is a single path element, or "" for a link to pass over. A name that holds a NUL
// byte fails with an error naming the resolved URL: no file can bear that name, and
// cutting it at the NUL would store the node under another one.
Result<std::string> mirrorName(std::string_view link, std::string_view resolvedURL);

}  // namespace tw::fetch
