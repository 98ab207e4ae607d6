#include "app/window_ui.h"

#include "core/texts.h"
#include "workflow/launch.h"

namespace tw::app {

void WindowUi::setEnabled(workflow::Button button, bool enabled) {
    (button == workflow::Button::Install ? window_.install : window_.run).enabled = enabled;
}

void onRunTapped(workflow::Ui& ui, const state::DataPaths& paths) {
    if (Error err = workflow::launchLauncher(paths); err.failed()) {
        ui.showErrorDialog(err);
        return;
    }
    ui.setStatus(texts::kLauncherRunning);
}

}  // namespace tw::app
