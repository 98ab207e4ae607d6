// settings.json text -> parseAutoLaunch. It must never crash or hang, and where a small
// reference written here can decide the answer, the two must agree:
//   - without the bytes "false" nothing can turn the default off;
//   - a byte-order mark makes the file invalid;
//   - the one-member object {"auto_launch": <literal>} with blanks between its tokens
//     and any ASCII case in its key gives that literal, and anything but blanks after
//     it makes the file invalid, so true.
// Each input is also used as a recipe for such an object, so the fuzzer explores the
// blanks and key spellings of the files that must read as false.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "state/settings.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::optional<bool> referenceAutoLaunch(std::string_view text) {
    if (text.find("false") == std::string_view::npos) return true;
    if (text.starts_with("\xEF\xBB\xBF")) return true;

    std::size_t i = 0;
    auto skipBlanks = [&] {
        while (i < text.size() && isBlank(text[i])) ++i;
    };
    auto take = [&](std::string_view token) {
        if (text.substr(i, token.size()) != token) return false;
        i += token.size();
        return true;
    };
    skipBlanks();
    if (!take("{")) return std::nullopt;
    skipBlanks();
    if (!take("\"")) return std::nullopt;
    constexpr std::string_view key = "auto_launch";
    if (text.size() - i < key.size()) return std::nullopt;
    for (std::size_t k = 0; k < key.size(); ++k)
        if (lowerAscii(text[i + k]) != key[k]) return std::nullopt;
    i += key.size();
    if (!take("\"")) return std::nullopt;
    skipBlanks();
    if (!take(":")) return std::nullopt;
    skipBlanks();
    bool value;
    if (take("false")) {
        value = false;
    } else if (take("true")) {
        value = true;
    } else {
        return std::nullopt;
    }
    skipBlanks();
    if (!take("}")) return std::nullopt;
    skipBlanks();
    return i == text.size() ? value : true;
}

// The one-member false object, with blanks and key case taken from `recipe`.
std::string falseObjectFrom(std::string_view recipe) {
    std::size_t next = 0;
    auto byte = [&]() -> unsigned {
        return next < recipe.size() ? static_cast<unsigned char>(recipe[next++]) : 0u;
    };
    std::string out;
    auto blanks = [&] {
        const unsigned b = byte();
        for (unsigned k = 0; k < (b & 7u); ++k) out.push_back(" \t\r\n"[((b >> 3) + k) & 3u]);
    };
    const unsigned caseBits = byte() | (byte() << 8);
    blanks();
    out += '{';
    blanks();
    out += '"';
    constexpr std::string_view key = "auto_launch";
    for (std::size_t k = 0; k < key.size(); ++k) {
        const char c = key[k];
        out.push_back(((caseBits >> k) & 1u) && c != '_' ? static_cast<char>(c - 32) : c);
    }
    out += '"';
    blanks();
    out += ':';
    blanks();
    out += "false";
    blanks();
    out += '}';
    blanks();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const bool got = tw::state::parseAutoLaunch(text);
    if (const auto expected = referenceAutoLaunch(text)) FUZZ_CHECK(got == *expected);

    const std::string object = falseObjectFrom(text);
    FUZZ_CHECK(!tw::state::parseAutoLaunch(object));
    FUZZ_CHECK(tw::state::parseAutoLaunch(object + "x"));
    FUZZ_CHECK(tw::state::parseAutoLaunch("\xEF\xBB\xBF" + object));
    return 0;
}
