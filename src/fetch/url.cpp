/*
 * Parses URL text into parts, resolves a reference against a base, writes the parts back as text
 * and builds the form used for a request. parseURLReference() cuts from the outside in (fragment,
 * scheme, query, authority, path), so that each part is looked for only in what the earlier cuts
 * left. Parsing and resolving keep escapes as written; only percentDecode() undoes them.
 * requestURL() runs the chain from text to text and is stricter than the parser: it needs a host,
 * checks numeric addresses and the port's range, and leaves the fragment out. Failures come back
 * as errors that quote the text and give a reason.
 */
#include "fetch/url.h"

#include <arpa/inet.h>

#include <string>

namespace tw::fetch {

namespace {

// ---- character classes (RFC 3986 section 2) --------------------------------

bool isAlpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked c with isHex(): any other byte falls through to the last line and
// gives a meaningless number.
int hexValue(unsigned char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}
bool isUnreserved(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(unsigned char c) {
    switch (c) {
        case '!': case '$': case '&': case '\'': case '(': case ')':
        case '*': case '+': case ',': case ';': case '=':
            return true;
        default:
            return false;
    }
}
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
// Holds for the second character on; parseURLReference() asks for a letter in first place.
bool isSchemeChar(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.';
}

// Square brackets are accepted in paths because servers write them there unescaped
// and a URL must keep the form it was written in.
bool isPathChar(unsigned char c) {
    return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '[' ||
           c == ']';
}
bool isFragmentChar(unsigned char c) { return isPathChar(c) || c == '?'; }
bool isUserinfoChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }
// Bytes from 0x80 on are the UTF-8 of an international domain name, left to the client.
bool isRegNameChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c >= 0x80; }
// Looser than a real address: "[zz]" passes here, and requestHost() refuses it later through
// inet_pton.
bool isIpLiteralChar(unsigned char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; }

// ---- validation and escaping -------------------------------------------------

Error invalid(std::string_view text, std::string_view reason) {
    std::string message = "invalid URL \"";
    message.append(text);
    message += "\": ";
    message.append(reason);
    return Error::failure(std::move(message));
}

// True when every "%" in `s` starts a well-formed escape.
bool escapesWellFormed(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        // Two more bytes must follow: in "%4" the index is 0 and the size 2, so the escape is cut
        // short.
        if (i + 2 >= s.size()) return false;
        if (!isHex(static_cast<unsigned char>(s[i + 1])) ||
            !isHex(static_cast<unsigned char>(s[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

// Keeps `s` byte for byte when it is valid as written; otherwise escapes each byte that
// may not stand unescaped. Existing escapes are kept as written: decoding them first
// would turn an escaped "/" into a separator and an escaped ".." into a dot segment.
template <class Allowed>
std::string escapeInvalid(std::string_view s, Allowed allowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        // Unsigned, because a byte such as 0xC3 may be negative as a char and would then index
        // outside the digit table below.
        const auto c = static_cast<unsigned char>(ch);
        if (allowed(c) || c == '%') {
            out.push_back(ch);
            continue;
        }
        out.push_back('%');
        // High half first: a space (0x20) becomes "%20", and the two bytes of "é" become "%C3%A9".
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

// Lets "%" through, so the caller has to check the escapes separately; validateAuthority() does
// that before it gets here.
template <class Allowed>
bool allBytes(std::string_view s, Allowed allowed) {
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!allowed(c) && c != '%') return false;
    }
    return true;
}

Error validateHost(std::string_view text, std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return invalid(text, "missing \"]\" in host");
        if (!allBytes(host.substr(1, close - 1), isIpLiteralChar))
            return invalid(text, "invalid character in host");
        host.remove_prefix(close + 1);
        if (host.empty()) return {};
        if (host.front() != ':') return invalid(text, "invalid character after \"]\" in host");
    } else {
        // The first colon ends the name, so "a:1:2" fails with "1:2" as its port.
        const auto colon = host.find(':');
        if (!allBytes(host.substr(0, colon), isRegNameChar))
            return invalid(text, "invalid character in host");
        if (colon == std::string_view::npos) return {};
        host.remove_prefix(colon);
    }
    host.remove_prefix(1);  // the ":" before the port
    for (const char c : host)
        if (!isDigit(static_cast<unsigned char>(c))) return invalid(text, "invalid port");
    return {};
}

Error validateAuthority(std::string_view text, std::string_view authority) {
    if (!escapesWellFormed(authority)) return invalid(text, "invalid escape in authority");
    // The last "@" separates, and "@" is no user information character, so "a@b@host" is refused
    // unless the first one is written "%40".
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (!allBytes(authority.substr(0, at), isUserinfoChar))
            return invalid(text, "invalid character in user information");
        authority.remove_prefix(at + 1);
    }
    return validateHost(text, authority);
}

// Removes the last slash and what follows it: "/a/b" becomes "/a" and "/a" becomes empty. With
// nothing left to remove it does nothing, so ".." cannot climb above the root.
void popLastSegment(std::string& out) {
    const auto slash = out.rfind('/');
    out.resize(slash == std::string::npos ? 0 : slash);
}

}  // namespace

// ---- parsing -----------------------------------------------------------------

Result<URL> parseURLReference(std::string_view text) {
    for (const char c : text)
        if (isControl(static_cast<unsigned char>(c)))
            return fail(invalid(text, "invalid control character"));

    URL url;
    std::string_view rest = text;

    // Must come first, because "?", "/" and ":" mean nothing special after a "#": "a#b?c" has the
    // fragment "b?c" and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!escapesWellFormed(fragment)) return fail(invalid(text, "invalid escape in fragment"));
        url.fragment = escapeInvalid(fragment, isFragmentChar);
        rest = rest.substr(0, hash);
    }

    // The run of scheme characters counts only when a colon ends it. In "a/b:c" it stops at the
    // slash, so nothing is cut off and the text stays a relative path.
    if (!rest.empty() && isAlpha(static_cast<unsigned char>(rest.front()))) {
        std::size_t i = 1;
        while (i < rest.size() && isSchemeChar(static_cast<unsigned char>(rest[i]))) ++i;
        if (i < rest.size() && rest[i] == ':') {
            url.scheme = std::string(rest.substr(0, i));
            rest.remove_prefix(i + 1);
        }
    }

    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        // Stored as written, without a check of its escapes. A bare "?" gives a query that is
        // present but empty, which resolveReference() and serialiseURL() tell apart from none.
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (rest.starts_with("//")) {
        const auto slash = rest.find('/', 2);
        // In "//host/p" the slash is at 6, so 4 bytes are taken from position 2. Without a slash
        // the count is npos and the authority runs to the end.
        const auto authority = rest.substr(2, slash == std::string_view::npos ? slash : slash - 2);
        if (auto err = validateAuthority(text, authority); err.failed()) return fail(std::move(err));
        url.authority = std::string(authority);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    } else if (url.scheme.empty() && !rest.starts_with('/')) {
        // "a:b" would read as a scheme, so a relative path may not start that way.
        const auto firstSegment = rest.substr(0, rest.find('/'));
        // A colon in a later segment is fine, so "./a:b" is accepted where "1a:b" is not.
        if (firstSegment.find(':') != std::string_view::npos)
            return fail(invalid(text, "first path segment holds a colon without a valid scheme"));
    }

    if (!escapesWellFormed(rest)) return fail(invalid(text, "invalid escape in path"));
    url.path = escapeInvalid(rest, isPathChar);
    return url;
}

Result<URL> parseURL(std::string_view text) {
    auto url = parseURLReference(text);
    if (!url) return url;
    if (url->scheme.empty()) return fail(invalid(text, "missing scheme"));
    return url;
}

// ---- resolution (RFC 3986 section 5.2) -----------------------------------------

// Linear in the length of the path: every byte is appended once and removed at most once.
std::string removeDotSegments(std::string_view in) {
    // `out` collects segments, each with the slash before it. For "/a/b/../c" it grows to "/a/b",
    // falls back to "/a" at "/../", and ends as "/a/c".
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto rest = in.substr(i);
        if (rest.starts_with("../")) {
            i += 3;
        } else if (rest.starts_with("./") || rest.starts_with("/./")) {
            // Skips only the first slash and the dot of "/./"; the second slash stays to open the
            // next segment. The "/../" case skips 3 of its 4 bytes for the same reason.
            i += 2;
        } else if (rest == "/.") {
            out.push_back('/');
            break;
        } else if (rest.starts_with("/../")) {
            i += 3;
            popLastSegment(out);
        } else if (rest == "/..") {
            popLastSegment(out);
            // The slash is put back so that the result still names a directory: "/a/b/.." gives
            // "/a/", not "/a".
            out.push_back('/');
            break;
        } else if (rest == "." || rest == "..") {
            break;
        } else {
            // The search starts one byte on, past the segment's own leading slash. So at least one
            // byte is copied and the loop moves forward, and an empty segment as in "a//b"
            // survives.
            auto end = in.find('/', i + 1);
            if (end == std::string_view::npos) end = in.size();
            out.append(in.substr(i, end - i));
            i = end;
        }
    }
    return out;
}

URL resolveReference(const URL& base, const URL& ref) {
    URL target;
    if (!ref.scheme.empty()) {
        target.scheme = ref.scheme;
        target.authority = ref.authority;
        target.path = removeDotSegments(ref.path);
        target.query = ref.query;
    } else {
        if (ref.authority) {
            target.authority = ref.authority;
            target.path = removeDotSegments(ref.path);
            target.query = ref.query;
        } else {
            if (ref.path.empty()) {
                target.path = base.path;
                // Tests presence, not content: a bare "?" replaces the base's query with an empty
                // one.
                target.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path.starts_with('/')) {
                    target.path = removeDotSegments(ref.path);
                } else {
                    std::string merged;
                    if (base.authority && base.path.empty()) {
                        merged = "/";
                    } else if (const auto slash = base.path.rfind('/');
                               slash != std::string::npos) {
                        merged = base.path.substr(0, slash + 1);
                    }
                    merged += ref.path;
                    target.path = removeDotSegments(merged);
                }
                target.query = ref.query;
            }
            target.authority = base.authority;
        }
        target.scheme = base.scheme;
    }
    target.fragment = ref.fragment;
    return target;
}

// ---- serialisation -------------------------------------------------------------

std::string serialiseURL(const URL& url) {
    std::string out;
    out.reserve(url.scheme.size() + url.path.size() + 16 +
                (url.authority ? url.authority->size() : 0) +
                (url.query ? url.query->size() : 0) + (url.fragment ? url.fragment->size() : 0));
    if (!url.scheme.empty()) {
        out += url.scheme;
        out += ':';
    }
    if (url.authority) {
        out += "//";
        out += *url.authority;
    } else if (url.path.starts_with("//")) {
        // Without an authority a path may not begin with "//", or it would read as one.
        out += "/.";
    }
    out += url.path;
    if (url.query) {
        out += '?';
        out += *url.query;
    }
    if (url.fragment) {
        out += '#';
        out += *url.fragment;
    }
    return out;
}

// ---- request URLs ----------------------------------------------------------------

Authority splitAuthority(std::string_view authority) {
    // Splits without checking; it uses the same last "@" as validateAuthority(), so both see the
    // same host.
    Authority out;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        out.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    // A colon inside an IP literal's brackets is not the port's.
    const auto close = authority.starts_with('[') ? authority.find(']') : 0;
    // For "[::1]:80" the search starts at the bracket in position 4 and finds the colon at 5. The
    // host keeps its brackets, by which requestHost() knows an IPv6 literal.
    const auto colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    out.host = std::string(authority.substr(0, colon));
    // "h:" gives a port that is present but empty, "h" gives none; requestPort() treats both as no
    // port.
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
    return out;
}

namespace {

// Narrower than isRegNameChar(): neither "%" nor the sub-delimiters are taken, so a host with
// escapes can be parsed but not requested.
bool isHostNameChar(unsigned char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
}

// A label that reads as a number (decimal, or hexadecimal after "0x"). The resolver takes
// a host whose last label is one as an IPv4 address in one of the old short or octal
// forms, which clients rewrite differently; only dotted decimal is taken.
bool isNumericLabel(std::string_view label) {
    // The prefix alone decides, whatever follows it.
    if (label.size() > 1 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) return true;
    if (label.empty()) return false;
    for (const char c : label)
        if (!isDigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool isDottedDecimal(std::string_view host) {
    int parts = 0;
    while (true) {
        const auto dot = host.find('.');
        const auto part = host.substr(0, dot);
        // Three digits at most keep the value small enough for an int. A leading zero is refused
        // because "010" may be read as octal 8; a single "0" is allowed.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
        int value = 0;
        for (const char c : part) {
            if (!isDigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    return parts == 4;
}

// The host as a request names it: a checked name or IPv4 address, or an IPv6 literal
// in its canonical form.
Result<std::string> requestHost(std::string_view text, std::string_view host) {
    if (host.empty()) return fail(invalid(text, "missing host"));
    if (host.front() == '[') {
        // inet_pton needs a terminated string, hence the copy. The closing bracket is assumed here
        // and checked in the next condition.
        const std::string inside(host.substr(1, host.size() - 2));
        in6_addr addr{};
        if (!host.ends_with(']') || ::inet_pton(AF_INET6, inside.c_str(), &addr) != 1)
            return fail(invalid(text, "invalid IPv6 address in host"));
        char canonical[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &addr, canonical, sizeof canonical);
        // One spelling per address: "[0:0:0:0:0:0:0:1]" becomes "[::1]", so both give the same
        // request URL.
        return "[" + std::string(canonical) + "]";
    }
    for (const char c : host)
        if (!isHostNameChar(static_cast<unsigned char>(c))) return fail(invalid(text, "invalid character in host"));
    const auto lastDot = host.rfind('.');
    const auto lastLabel = lastDot == std::string_view::npos ? host : host.substr(lastDot + 1);
    // Only the last label decides whether the host must be an address: "127.1" is refused,
    // "1.2.3.example" is a name.
    if (isNumericLabel(lastLabel) && !isDottedDecimal(host)) return fail(invalid(text, "invalid IPv4 address in host"));
    if (host.find("..") != std::string_view::npos || host.front() == '.')
        return fail(invalid(text, "empty label in host"));
    return std::string(host);
}

Result<std::string> requestPort(std::string_view text, const std::optional<std::string>& port) {
    if (!port || port->empty()) return std::string();
    long value = 0;
    for (const char c : *port) {
        if (!isDigit(static_cast<unsigned char>(c))) return fail(invalid(text, "invalid port"));
        value = value * 10 + (c - '0');
        // Tested after each digit, so that a long run of digits fails before the value can
        // overflow.
        if (value > 65535) return fail(invalid(text, "invalid port"));
    }
    if (value == 0) return fail(invalid(text, "invalid port"));
    // Written from the number, which drops leading zeros: "0080" becomes "80".
    return std::to_string(value);
}

}  // namespace

// User information stays in the result, and scheme and host keep their case.
Result<std::string> requestURL(std::string_view text) {
    auto url = parseURL(text);
    if (!url) return fail(url.error());
    if (!url->authority) return fail(invalid(text, "missing host"));
    const Authority parts = splitAuthority(*url->authority);
    auto host = requestHost(text, parts.host);
    if (!host) return fail(host.error());
    auto port = requestPort(text, parts.port);
    if (!port) return fail(port.error());

    URL request;
    request.scheme = url->scheme;
    std::string authority = parts.userinfo ? *parts.userinfo + "@" + *host : *host;
    if (!port->empty()) authority += ":" + *port;
    request.authority = std::move(authority);
    request.path = removeDotSegments(url->path);
    if (request.path.empty()) request.path = "/";
    // A query may hold the same characters as a fragment, so the same test serves: "a b" becomes
    // "a%20b".
    if (url->query) request.query = escapeInvalid(*url->query, isFragmentChar);
    return serialiseURL(request);
}

// Decodes once, so "%252F" gives "%2F" and not "/". "%2F" does give "/" and "%00" a zero byte, so
// a path has to be split into segments before decoding. One malformed escape fails the whole text.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !isHex(static_cast<unsigned char>(text[i + 1])) ||
            !isHex(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out.push_back(static_cast<char>(hexValue(static_cast<unsigned char>(text[i + 1])) * 16 +
                                        hexValue(static_cast<unsigned char>(text[i + 2]))));
        i += 2;
    }
    return out;
}

}  // namespace tw::fetch
