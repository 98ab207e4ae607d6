#include "workflow/platform.h"

namespace tw::workflow {

PlatformTable makePlatformTable(std::string_view downloadBase) {
    const std::string base(downloadBase);
    // The paths differ in more than the platform name (".jdk" on macOS, the version
    // numbers): they are the server's directory names, spelled as it spells them.
    return {
        {"darwin/amd64", {base + "/jdk-21.0.8-full.jdk(macOS)/"}},
        {"windows/amd64", {base + "/jdk-21.0.10-full(WIN)/"}},
        {"linux/amd64", {base + "/jdk-21.0.10-full(LINUX)/"}},
    };
}

std::string launcherURLFor(std::string_view downloadBase) {
    return std::string(downloadBase) + "/Launcher.jar";
}

}  // namespace tw::workflow
