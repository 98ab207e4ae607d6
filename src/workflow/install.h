// The install/update run started by "Install/ Update".
//
// A run makes sure a Java runtime is installed under runtimeDir (mirroring the
// platform's tree when none is found), downloads Launcher.jar afresh, and starts the
// launcher when AutoLaunch is set. All network and file work runs on a detached worker
// thread; every change to the window goes through UiThread::runOnUI.
//
// A run holds an exclusive lock on the data directory (state::InstallLock): while another
// process holds it, the run shows only the dialog "another install is running in
// DATADIR" and ends.
//
// The runtime tree is mirrored into a staging directory beside runtimeDir
// (runtimeDir + ".part") and renamed onto runtimeDir only once the whole tree has
// arrived and is on disk. The tree is fetched depth-first, so bin/java arrives long
// before lib/: a run cut short inside runtimeDir itself would leave a tree that findJava
// accepts and that can never start the launcher; and a tree renamed into place before
// the kernel has written it back comes back after a power cut with its names but empty
// or short files.
//
// After the rename the run writes the runtime's manifest (state/manifest.h). A later run
// that finds java checks the tree against it, and mirrors a tree that no longer matches
// again, as if java had not been found; a tree without a manifest is kept as before.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "fetch/http.h"
#include "fetch/module/operations.h"
#include "state/paths.h"
#include "state/settings.h"
#include "workflow/platform.h"
#include "workflow/ui.h"

namespace tw::workflow {

// The file and network operations a run calls, as seams so tests can inject faults: the
// download module's operations (fetch/module/operations.h) and the file operations
// beside them. Constructed, every file operation is the real one.
struct InstallOps : fetch::module::Operations {
    std::function<Result<std::string>(const std::string& root)> findJava;
    std::function<void(const std::string& root)> makeExecutablesRunnable;
    std::function<Error(const state::DataPaths& paths)> launchLauncher;
    // Deletes runtimeDir and the staging directory with everything below them, then
    // creates the staging directory (mode 0755). Failures are passed over: they show up
    // as a mirror error.
    std::function<void(const std::string& runtimeDir, const std::string& stagingDir)> resetRuntime;

    // The real file operations with `download`: the window's reach the fetch module only
    // once it is loaded (fetch/module/loader.h).
    explicit InstallOps(fetch::module::Operations download);

    // The real file operations with the download code linked in, verifying the server
    // with `trust` (tw_workflow_linked, for tools and tests).
    explicit InstallOps(const fetch::TlsTrust& trust);
};

// Where a run downloads from. Start-up fills it from the build's settings; tests from
// their own servers.
struct InstallConfig {
    std::string platformKey;  // "linux/amd64"; looked up in `platforms`
    PlatformTable platforms;  // the `platform` table
    std::string launcherURL;
};

// The configuration for a download server at `downloadBase` (scheme and host, no "/"):
// its platform table and launcher URL, and `platformKey` to look up.
InstallConfig installConfigFor(std::string_view downloadBase, std::string platformKey);

// Where a run stages the runtime tree before it is renamed onto runtimeDir.
std::string stagingDirFor(const std::string& runtimeDir);

// What every run is given. `ui` and `settings` are shared and must outlive every run (a
// run's worker thread is never joined); each run keeps its own copy of the rest.
struct InstallSetup {
    UiThread& ui;
    state::DataPaths paths;
    state::Settings& settings;
    InstallOps ops;
    InstallConfig config;
};

class Installer {
public:
    Installer(UiThread& ui, state::DataPaths paths, state::Settings& settings, InstallOps ops,
              InstallConfig config);

    // UI thread: disables both buttons, starts a detached worker for one run, returns
    // at once.
    void onInstallTapped(Display& display);

private:
    InstallSetup setup_;
};

}  // namespace tw::workflow
