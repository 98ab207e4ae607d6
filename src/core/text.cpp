/*
 * Reads and writes UTF-8 one code point at a time, and builds trimming and case mapping on that.
 * decodeUtf8 is the gate: its callers step by len and leave bytes it marks invalid as they are.
 * lowerOf and upperOf map a single code point by range arithmetic, and appendUtf8 encodes the
 * result. The ASCII functions skip decoding, since the bytes of a multi-byte sequence are 0x80 or
 * above and cannot be mistaken for letters. None of this depends on the process locale.
 */
#include "core/text.h"

#include <string>

namespace tw::text {

// The caller must keep i below s.size(), as the first byte is read without a check. A failure
// still has length 1, so a loop that adds len moves on.
Decoded decodeUtf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    // Gives the six payload bits of byte i + k, or -1 when it lies past the end or is not of the
    // form 10xxxxxx. A sequence cut short thus fails like a malformed one.
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    constexpr Decoded bad{0xFFFD, 1, false};
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
    // byte. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        const int c1 = cont(1);
        if (c1 < 0) return bad;
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 < 0 || c2 < 0) return bad;
        const char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;  // overlong or surrogate
        return {cp, 3, true};
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 < 0 || c2 < 0 || c3 < 0) return bad;
        const char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
        // The lead byte alone does not settle the range: F0 80 80 80 is an overlong 0, and F4 90
        // 80 80 comes to 0x110000.
        if (cp < 0x10000 || cp > 0x10FFFF) return bad;
        return {cp, 4, true};
    }
    return bad;
}

// cp is not checked, so the caller must pass a valid code point; the case functions pass a decoded
// one after mapping it.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
        case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trimSpace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        const auto d = decodeUtf8(s, begin);
        if (!d.valid || !isUnicodeSpace(d.cp)) break;
        begin += d.len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most 4 bytes back).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto d = decodeUtf8(s, start);
        // The sequence must end exactly at end. In "a" + space + a stray 0x80, the step back lands
        // on the space, whose length 1 falls short of end, so the invalid byte and the space
        // before it both stay.
        if (!d.valid || start + d.len != end || !isUnicodeSpace(d.cp)) break;
        end = start;
    }
    // The result is a view into the caller's buffer and must not outlive it.
    return s.substr(begin, end - begin);
}

namespace {

char32_t lowerOf(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
    // Has to come before the even/odd rule below, which would map 0x130 to 0x131.
    if (c == 0x130) return U'i';  // dotted capital I
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c % 2 == 0) ? c + 1 : c;
    // Here the capital is the odd one of each pair, the reverse of the ranges above: 0x139 becomes
    // 0x13A, while 0x100 becomes 0x101.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x212A) return U'k';  // Kelvin sign
    if (c == 0x212B) return 0xE5;  // Angstrom sign
    return c;
}

char32_t upperOf(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    // The offset of 0x20 does not fit here: it would give 0xDF, whereas the capital is 0x178.
    if (c == 0xFF) return 0x178;
    // 0x130 and 0x131 are neighbours but not a case pair, so both are kept out of the parity rule
    // and come back unchanged.
    if ((c >= 0x100 && c <= 0x137 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177))
        return (c % 2 == 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return (c % 2 == 1) ? c - 1 : c;
    return c;
}

}  // namespace

std::string toLowerUnicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b));
            ++i;
            continue;
        }
        const auto d = decodeUtf8(s, i);
        if (!d.valid) {
            // The raw byte is copied, not the U+FFFD in d.cp, so invalid input survives unchanged.
            out.push_back(s[i]);
            ++i;
            continue;
        }
        // The length may change: U+212A takes three bytes and its lower case "k" takes one, so
        // offsets into s do not carry over to the result.
        appendUtf8(out, lowerOf(d.cp));
        i += d.len;
    }
    return out;
}

std::string toLowerAscii(std::string_view s) {
    std::string out(s);
    for (char& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return out;
}

bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
    // ASCII case never changes the length, so different sizes settle the answer.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::string upperFirst(std::string_view s) {
    if (s.empty()) return {};
    const auto d = decodeUtf8(s, 0);
    if (!d.valid) return std::string(s);
    std::string out;
    out.reserve(s.size() + 2);
    appendUtf8(out, upperOf(d.cp));
    out.append(s.substr(d.len));
    return out;
}

std::string replaceFirstS(std::string_view format, std::string_view value) {
    std::string out(format);
    // One search and one replacement: a format without "%s" comes back unchanged and value is
    // dropped. When calls are chained, a "%s" brought in by the first value is met before a later
    // one of the format.
    if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string replaceFirstD(std::string_view format, std::int64_t value) {
    std::string out(format);
    if (auto at = out.find("%d"); at != std::string::npos) out.replace(at, 2, std::to_string(value));
    return out;
}

}  // namespace tw::text
