// A runtime manifest's text -> parseManifest. The text lies in the data directory and
// its paths are the server's names, checked later below the runtime's root. For every
// text that parses:
//   - every path is relative, with no empty, "." or ".." element and no NUL, so joined
//     to the root it names an entry inside the tree;
//   - every entry's directory is listed before it as a directory, so a check that goes
//     in order never looks through anything but a directory it has already seen;
//   - what serialiseManifest writes of it parses back to the same entries.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "check.h"
#include "state/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto manifest = tw::state::parseManifest(text);
    if (!manifest) return 0;
    std::set<std::string> directories;
    for (const tw::state::ManifestEntry& e : *manifest) {
        FUZZ_CHECK(!e.path.empty());
        FUZZ_CHECK(e.path.find('\0') == std::string::npos);
        for (std::size_t start = 0; start <= e.path.size();) {
            std::size_t end = e.path.find('/', start);
            if (end == std::string::npos) end = e.path.size();
            const std::string_view name(e.path.data() + start, end - start);
            FUZZ_CHECK(!name.empty() && name != "." && name != "..");
            start = end + 1;
        }
        const std::size_t slash = e.path.rfind('/');
        if (slash != std::string::npos) FUZZ_CHECK(directories.contains(e.path.substr(0, slash)));
        if (e.isDirectory) directories.insert(e.path);
        FUZZ_CHECK(e.mode <= 07777);
    }
    const auto again = tw::state::parseManifest(tw::state::serialiseManifest(*manifest));
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *manifest);
    return 0;
}
