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

// The data directory from HOME, or "$HOME is not defined" when HOME is unset or empty.
Result<std::string> appDataDir();

// Where the program keeps what it can make again: $XDG_CACHE_HOME/velmoran-tarnwhistle,
// or $HOME/.cache/velmoran-tarnwhistle when XDG_CACHE_HOME is unset or not absolute.
// "$HOME is not defined" when neither gives a place.
Result<std::string> appCacheDir();

// The three paths inside a data directory.
DataPaths pathsFor(std::string_view dataDir);

}  // namespace tw::state
