// The rules that read a directory-listing page: is it a listing, which links does it
// hold, which to pass over, where each leads, and what local name it gets.
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::fetch {

bool isDirectoryListing(std::string_view page);
std::vector<std::string> extractLinks(std::string_view page);
bool skipLink(std::string_view link);
// The link resolved against the page's URL, serialised; or the parser's error.
Result<std::string> resolveURL(std::string_view base, std::string_view link);
// Possibly empty, or not a single path element; see isSinglePathElement.
std::string deriveName(std::string_view link, std::string_view resolvedURL);
// Not empty, not ".", not "..", no "/" (and no NUL byte).
bool isSinglePathElement(std::string_view name);

}  // namespace tw::fetch
