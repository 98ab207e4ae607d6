/*
 * Carries button states and queued functions from the workflow to the shell, and reports how a
 * launch went.
 */
#include "app/window_ui.h"

#include "core/texts.h"
#include "workflow/launch.h"

namespace tw::app {

void WindowDisplay::setEnabled(workflow::Button button, bool enabled) {
    switch (button) {
        case workflow::Button::Install:
            window_.install.enabled = enabled;
            return;
        case workflow::Button::Run:
            window_.run.enabled = enabled;
            return;
    }
}

void WindowQueue::runOnUI(workflow::DisplayFn fn) {
    // Captures the display itself rather than `this`, so the posted function does not depend on
    // the WindowQueue when it runs.
    queue_.post([&display = display_, fn = std::move(fn)] { fn(display); });
}

void onRunTapped(workflow::Display& display, const state::DataPaths& paths) {
    if (Error err = workflow::launchLauncher(paths); err.failed()) {
        display.showErrorDialog(err);
        return;
    }
    display.setStatus(texts::kLauncherRunning);
}

}  // namespace tw::app
