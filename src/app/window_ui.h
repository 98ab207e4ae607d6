// The window as the workflow sees it: WindowDisplay carries the display operations, the
// buttons and the error dialog over to the shell's model (UI thread only), and
// WindowQueue hands functions over to the shell's UI queue (any thread), giving each
// the display when it runs.
#pragma once

#include "shell/main_window.h"
#include "shell/ui_queue.h"
#include "state/paths.h"
#include "workflow/ui.h"

namespace tw::app {

class WindowDisplay final : public workflow::Display {
public:
    explicit WindowDisplay(shell::MainWindow& window) : window_(window) {}

    using workflow::Display::setStatus;
    void setStatus(const std::string& text, workflow::Speech speech) override {
        window_.setStatus(text, speech == workflow::Speech::Quiet ? shell::Speech::Quiet : shell::Speech::Spoken);
    }
    void setProgress(double fraction) override { window_.setProgress(fraction); }
    void showBusy() override { window_.showBusy(); }
    void hideProgress() override { window_.hideProgress(); }
    void setEnabled(workflow::Button button, bool enabled) override;
    void showErrorDialog(const Error& error) override { window_.showErrorDialog(error); }

private:
    shell::MainWindow& window_;
};

class WindowQueue final : public workflow::UiThread {
public:
    // Both must live as long as anything can be posted.
    WindowQueue(shell::UiQueue& queue, workflow::Display& display) : queue_(queue), display_(display) {}

    void runOnUI(workflow::DisplayFn fn) override;

private:
    shell::UiQueue& queue_;
    workflow::Display& display_;
};

// The tap callback of "Run Launcher" (UI thread): starts the launcher here and now, then
// shows why it could not or "Launcher is running". Nothing else changes.
void onRunTapped(workflow::Display& display, const state::DataPaths& paths);

}  // namespace tw::app
