// Where each platform's Java runtime and the launcher archive are downloaded from.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tw::workflow {

// The download locations of one platform.
struct PlatformConfig {
    // The directory-index page at the root of the platform's runtime tree; ends in "/".
    std::string JDKURL;
};

// Platform key ("linux/amd64") to its locations.
using PlatformTable = std::map<std::string, PlatformConfig, std::less<>>;

// The three rows for a download server at `downloadBase` (scheme and host, no "/").
PlatformTable makePlatformTable(std::string_view downloadBase);

// downloadBase + "/Launcher.jar".
std::string launcherURLFor(std::string_view downloadBase);

}  // namespace tw::workflow
