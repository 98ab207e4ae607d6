#include "fetch/links.h"

#include <re2/re2.h>

#include "core/text.h"
#include "fetch/url.h"

namespace tw::fetch {

namespace {

RE2::Options hrefOptions() {
    RE2::Options options;
    // Latin-1 makes every byte one character, so [^"] also takes bytes that are not
    // valid UTF-8; in UTF-8 mode such a byte would end the value and lose the link.
    options.set_encoding(RE2::Options::EncodingLatin1);
    options.set_case_sensitive(true);
    return options;
}

// Compiled once when the program loads and only read afterwards. RE2 matches in linear
// time without recursion, so a huge attribute costs time in proportion to its size.
const RE2 hrefRe(R"re(href="([^"]+)")re", hrefOptions());

// What follows the last "/" once trailing slashes are gone; "/" for slashes only.
std::string lastPathElement(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return "/";
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string nameFromResolvedURL(std::string_view resolvedURL) {
    const auto url = parseURLReference(resolvedURL);
    if (!url) return {};
    const auto decoded = percentDecode(url->path);
    if (!decoded) return {};
    std::string_view path = *decoded;
    if (path.ends_with('/')) path.remove_suffix(1);
    const std::string element = path.empty() ? std::string(".") : lastPathElement(path);
    return percentDecode(element).value_or(std::string());
}

}  // namespace

bool isDirectoryListing(std::string_view page) {
    const std::string lower = text::toLowerUnicode(page);
    return lower.find("listing of") != std::string::npos ||
           lower.find("index of") != std::string::npos;
}

std::vector<std::string> extractLinks(std::string_view page) {
    std::vector<std::string> links;
    re2::StringPiece input(page.data(), page.size());
    re2::StringPiece value;
    while (RE2::FindAndConsume(&input, hrefRe, &value)) links.emplace_back(value.data(), value.size());
    return links;
}

bool skipLink(std::string_view link) {
    const std::string_view trimmed = text::trimSpace(link);
    if (trimmed.empty() || trimmed.starts_with('#')) return true;
    const std::string lower = text::toLowerUnicode(trimmed);
    if (lower.size() >= 11 && lower.starts_with("javascript:")) return true;
    return trimmed == ".." || trimmed == "../" || trimmed == "/";
}

Result<std::string> resolveURL(std::string_view base, std::string_view link) {
    const auto baseURL = parseURL(base);
    if (!baseURL) return fail(baseURL.error());
    const auto ref = parseURLReference(link);
    if (!ref) return fail(ref.error());
    return serialiseURL(resolveReference(*baseURL, *ref));
}

std::string deriveName(std::string_view link, std::string_view resolvedURL) {
    if (link.empty()) return nameFromResolvedURL(resolvedURL);
    std::string_view trimmed = text::trimSpace(link);
    if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    std::string name = percentDecode(trimmed).value_or(std::string());
    if (name.empty()) return nameFromResolvedURL(resolvedURL);
    if (name.find('/') != std::string::npos) name = lastPathElement(name);
    if (name != "." && name != "..") return name;
    return nameFromResolvedURL(resolvedURL);
}

Result<std::string> mirrorName(std::string_view link, std::string_view resolvedURL) {
    std::string name = deriveName(link, resolvedURL);
    if (name.find('\0') != std::string::npos)
        return fail(text::replaceFirstS("%s: the local name holds a NUL byte", resolvedURL));
    if (!isSinglePathElement(name)) return std::string();
    return name;
}

bool isSinglePathElement(std::string_view name) {
    // The name becomes a file name: a NUL byte would cut it short in every system call.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace tw::fetch
