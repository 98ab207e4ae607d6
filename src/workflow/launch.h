// Starting the launcher: `java -jar Launcher.jar` from the installed runtime.
#pragma once

#include "core/error.h"
#include "state/paths.h"

namespace tw::workflow {

// Starts java -jar launcherJar in dataDir and never waits for it, with this process's
// environment but for PWD (dataDir) and DESKTOP_STARTUP_ID (left out). Safe on any thread.
// "Java runtime not found (runtime). Press «Install/ Update»" when findJava fails,
// "Launcher.jar not found. Press «Install/ Update»" when nothing is at launcherJar,
// otherwise the platform's start failure naming the program.
Error launchLauncher(const state::DataPaths& paths);

}  // namespace tw::workflow
