// Where Tarnwhistle keeps its state: one per-user data directory and three paths in it.
#pragma once

#include <initializer_list>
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

// Cleans a path lexically: repeated separators collapse, "." elements go, ".." removes
// the element before it (and is dropped right after the root), no trailing "/".
// A relative path keeps the ".." elements it cannot remove; an empty result is ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The data directory from HOME, or "$HOME is not defined" when HOME is unset or empty.
Result<std::string> appDataDir();

// The three paths inside a data directory.
DataPaths pathsFor(std::string_view dataDir);

// Creates `dir` with all missing parents, mode 0755 before the umask. Success when
// `dir` already is a directory (or a link to one).
Error makeDirs(const std::string& dir);

}  // namespace tw::state
