// A page -> isDirectoryListing, extractLinks and listedSizes. Besides not crashing,
// hanging or overflowing:
//   - the links are exactly what a plain scan for href="..." finds, in order, and
//     listedSizes gives one size (or -1) for each;
//   - each link is non-empty, holds no '"', and comes back alone from a page made of
//     nothing but its own attribute;
//   - a page whose ASCII letters spell one of the phrases in any case is a listing, and
//     a page of ASCII only is a listing exactly then.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "fetch/links.h"

namespace {

// Leftmost-first matches of href="([^"]+)": the value runs to the next quote, and a
// position whose value would be empty is no match, so the search moves on by one.
std::vector<std::string> referenceLinks(std::string_view page) {
    constexpr std::string_view open = "href=\"";
    std::vector<std::string> links;
    std::size_t from = 0;
    for (;;) {
        const auto start = page.find(open, from);
        if (start == std::string_view::npos) break;
        const auto value = start + open.size();
        const auto close = page.find('"', value);
        if (close == std::string_view::npos) break;
        if (close == value) {
            from = start + 1;
            continue;
        }
        links.emplace_back(page.substr(value, close - value));
        from = close + 1;
    }
    return links;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool isAscii(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);

    const bool listing = tw::fetch::isDirectoryListing(page);
    const std::string lower = lowerAscii(page);
    const bool asciiPhrase = lower.find("listing of") != std::string::npos ||
                             lower.find("index of") != std::string::npos;
    if (asciiPhrase) FUZZ_CHECK(listing);
    if (isAscii(page)) FUZZ_CHECK(listing == asciiPhrase);

    const auto links = tw::fetch::extractLinks(page);
    FUZZ_CHECK(links == referenceLinks(page));
    const auto sizes = tw::fetch::listedSizes(page);
    FUZZ_CHECK(sizes.size() == links.size());
    for (const std::int64_t size : sizes) FUZZ_CHECK(size >= -1);
    for (const auto& link : links) {
        FUZZ_CHECK(!link.empty());
        FUZZ_CHECK(link.find('"') == std::string::npos);
        const auto alone = tw::fetch::extractLinks("href=\"" + link + "\"");
        FUZZ_CHECK(alone.size() == 1 && alone[0] == link);
    }
    return 0;
}
