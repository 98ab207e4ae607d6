// The install/update run started by "Install/ Update".
#pragma once

#include "state/paths.h"
#include "state/settings.h"
#include "workflow/ui.h"

namespace tw::workflow {

class Installer {
public:
    // All three must outlive every run: a run's worker thread is never joined.
    Installer(Ui& ui, state::DataPaths paths, state::Settings& settings);

    // UI thread: disables both buttons, starts a detached worker for one run, returns at once.
    void onInstallTapped();

private:
    Ui& ui_;
    state::DataPaths paths_;
    state::Settings& settings_;
};

}  // namespace tw::workflow
