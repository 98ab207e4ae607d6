// Where Tarnwhistle keeps its state: one per-user data directory and three paths in it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::state {

struct DataPaths {
    std::string dataDir;       // $HOME/.local/share/velmoran-tarnwhistle
    std::string settingsPath;  // dataDir/settings.json
    std::string launcherJar;   // dataDir/Launcher.jar
    std::string runtimeDir;    // dataDir/runtime
};

// Joins path elements with "/" and cleans the result lexically: repeated separators
// collapse, "." elements go, ".." removes the element before it, no trailing "/".
std::string joinPath(std::initializer_list<std::string_view> elements);

// The data directory from HOME, or "$HOME is not defined" when HOME is unset or empty.
Result<std::string> appDataDir();

// The three paths inside a data directory.
DataPaths pathsFor(std::string_view dataDir);

// Creates `dir` with all missing parents, mode 0755 before the umask.
Error makeDirs(const std::string& dir);

}  // namespace tw::state
