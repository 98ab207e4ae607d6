// Small text helpers shared by every module: Unicode-aware trimming and case mapping
// of UTF-8 text, and filling in the "%d"/"%s" of the system's own message formats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::text {

// True for the code points that Unicode calls white space (ASCII tab, line feed,
// vertical tab, form feed, carriage return and space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isUnicodeSpace(char32_t c);

// Removes Unicode white space from both ends. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// Lower-cases ASCII letters and the Latin-1, Latin Extended-A, Greek and Cyrillic
// letters that have a simple lower-case mapping; every other byte, including
// invalid UTF-8, is copied as it is.
std::string toLowerUnicode(std::string_view s);

// Lower-cases ASCII letters only.
std::string toLowerAscii(std::string_view s);
bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Upper-cases the first character (a whole UTF-8 sequence) where it has a simple
// upper-case mapping; the rest stays as it is.
std::string upperFirst(std::string_view s);

// `format` with its first "%s" (or "%d") replaced by `value`; later ones stay as they
// are, and so does a "%s" inside `value`.
std::string replaceFirstS(std::string_view format, std::string_view value);
std::string replaceFirstD(std::string_view format, std::int64_t value);

// Decodes one UTF-8 sequence at s[i]; returns U+FFFD and length 1 for invalid bytes.
struct Decoded {
    char32_t cp;
    std::size_t len;
    bool valid;
};
Decoded decodeUtf8(std::string_view s, std::size_t i);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace tw::text
