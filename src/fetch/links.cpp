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

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// "128651445", "123M", "1.2K", "17kB", "3GiB": a size as listings show it, in bytes;
// -1 for anything else.
std::int64_t parseListedSize(std::string_view token) {
    std::size_t i = 0;
    std::int64_t whole = 0;
    while (i < token.size() && isDigit(token[i])) {
        if (whole > (std::int64_t{1} << 50)) return -1;
        whole = whole * 10 + (token[i++] - '0');
    }
    if (i == 0) return -1;
    std::int64_t tenths = 0;
    if (i < token.size() && token[i] == '.') {
        const std::size_t digits = ++i;
        while (i < token.size() && isDigit(token[i])) ++i;
        if (i == digits) return -1;
        tenths = token[digits] - '0';
    }
    int shift = 0;
    if (i < token.size()) {
        static constexpr std::string_view kUnits = "KMGTP";
        const auto unit = kUnits.find(static_cast<char>(token[i] & ~0x20));
        if (unit == std::string_view::npos) return -1;
        shift = 10 * static_cast<int>(unit + 1);
        ++i;
    }
    std::string_view rest = token.substr(i);
    if (rest != "" && rest != "B" && rest != "iB") return -1;
    if (shift == 0 && tenths != 0) return -1;
    // Nothing real is an exabyte; the bound keeps the shift from overflowing.
    if (whole >= (std::int64_t{1} << (60 - shift))) return -1;
    return (whole << shift) + ((tenths << shift) / 10);
}

// The size shown on a link's line: the last size-like word between the end of the link
// and the end of the line (or the next link), tags and "&nbsp;" taken as blanks.
std::int64_t sizeOnLine(std::string_view row) {
    if (const auto close = row.find("</a>"); close != std::string_view::npos) row.remove_prefix(close + 4);
    std::int64_t size = -1;
    std::string word;
    bool inTag = false;
    auto endWord = [&] {
        if (word.empty()) return;
        if (const std::int64_t s = parseListedSize(word); s >= 0) size = s;
        word.clear();
    };
    for (std::size_t i = 0; i < row.size(); ++i) {
        const char c = row[i];
        if (inTag) {
            inTag = c != '>';
        } else if (c == '<') {
            inTag = true;
            endWord();
        } else if (c == '&' && row.substr(i).starts_with("&nbsp;")) {
            endWord();
            i += 5;
        } else if (isBlank(c)) {
            endWord();
        } else {
            word.push_back(c);
        }
    }
    endWord();
    return size;
}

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

std::vector<std::int64_t> listedSizes(std::string_view page) {
    std::vector<std::int64_t> sizes;
    re2::StringPiece input(page.data(), page.size());
    re2::StringPiece value;
    // A row runs from the end of a link to the end of its line or the next href=", which
    // is no later than the next link, so the rows never overlap. The end of the line is
    // kept until the rows pass it: on a page of one line, looking for it afresh for each
    // link would read the rest of the page once per link.
    std::size_t lineEnd = 0;
    bool lineEndKnown = false;
    while (RE2::FindAndConsume(&input, hrefRe, &value)) {
        const auto from = static_cast<std::size_t>(input.data() - page.data());
        if (!lineEndKnown || lineEnd < from) {
            lineEnd = page.find('\n', from);
            if (lineEnd == std::string_view::npos) lineEnd = page.size();
            lineEndKnown = true;
        }
        const std::string_view line = page.substr(from, lineEnd - from);
        sizes.push_back(sizeOnLine(line.substr(0, line.find("href=\""))));
    }
    return sizes;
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
