// A link (and optionally a base) -> skipLink, resolveURL, deriveName, as the mirror
// calls them. The input is the link alone, resolved against https://host/jdk/, or a
// base, a NUL byte and the link. Besides not crashing or hanging:
//   - a resolved URL holds no control character, parses again as an absolute URL and
//     serialises back to its own text, resolves against itself to itself less its
//     fragment, and (against the default base, which holds no dot segment) resolves to
//     itself again;
//   - a name that the mirror would accept is one plain path element.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "fetch/links.h"
#include "fetch/url.h"

namespace {

constexpr std::string_view kDefaultBase = "https://host/jdk/";

bool hasControl(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view base = kDefaultBase;
    std::string_view link = input;
    if (const auto nul = input.find('\0'); nul != std::string_view::npos) {
        base = input.substr(0, nul);
        link = input.substr(nul + 1);
    }

    (void)tw::fetch::skipLink(link);
    const auto resolved = tw::fetch::resolveURL(base, link);
    if (!resolved) {
        FUZZ_CHECK(!resolved.error().message().empty());
        return 0;
    }
    FUZZ_CHECK(!hasControl(*resolved));

    const auto reparsed = tw::fetch::parseURL(*resolved);
    FUZZ_CHECK(reparsed.has_value());
    FUZZ_CHECK(tw::fetch::serialiseURL(*reparsed) == *resolved);
    // An empty reference gives the base without its fragment.
    const auto withoutFragment = std::string_view(*resolved).substr(0, resolved->find('#'));
    const auto itself = tw::fetch::resolveURL(*resolved, "");
    FUZZ_CHECK(itself.has_value() && *itself == withoutFragment);
    // Resolution leaves no dot segment behind, so doing it twice changes nothing. A base
    // given by the input may hold dot segments of its own, which an empty or query-only
    // link keeps.
    if (base == kDefaultBase) {
        const auto again = tw::fetch::resolveURL(base, *resolved);
        FUZZ_CHECK(again.has_value() && *again == *resolved);
    }

    const std::string name = tw::fetch::deriveName(link, *resolved);
    if (tw::fetch::isSinglePathElement(name)) {
        FUZZ_CHECK(!name.empty() && name != "." && name != "..");
        for (const char c : name) FUZZ_CHECK(c != '/' && c != '\0');
    }
    return 0;
}
