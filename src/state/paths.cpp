/*
 * Derives per-user path strings from the environment, read afresh on each call; a missing data
 * directory is created later, by InstallLock.
 */
#include "state/paths.h"

#include <cstdlib>

#include "core/fs.h"

namespace tw::state {

Result<std::string> appDataDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    return fs::joinPath({home, ".local", "share", "velmoran-tarnwhistle"});
}

Result<std::string> appCacheDir() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    // An empty value fails this test too, its first character being the terminating NUL; a
    // relative one would shift with the working directory.
    if (xdg != nullptr && xdg[0] == '/') return fs::joinPath({xdg, "velmoran-tarnwhistle"});
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    return fs::joinPath({home, ".cache", "velmoran-tarnwhistle"});
}

DataPaths pathsFor(std::string_view dataDir) {
    // Owns its strings, so the result may outlive the buffer `dataDir` views.
    return DataPaths{
        .dataDir = std::string(dataDir),
        .settingsPath = fs::joinPath({dataDir, "settings.json"}),
        .launcherJar = fs::joinPath({dataDir, "Launcher.jar"}),
        .runtimeDir = fs::joinPath({dataDir, "runtime"}),
    };
}

}  // namespace tw::state
