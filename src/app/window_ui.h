// The window as the workflow sees it: the display operations, the buttons and the error
// dialog over the shell's model, and runOnUI over its queue.
#pragma once

#include "shell/main_window.h"
#include "shell/ui_queue.h"
#include "state/paths.h"
#include "workflow/ui.h"

namespace tw::app {

class WindowUi final : public workflow::Ui {
public:
    WindowUi(shell::MainWindow& window, shell::UiQueue& queue) : window_(window), queue_(queue) {}

    void runOnUI(std::function<void()> fn) override { queue_.post(std::move(fn)); }
    void setStatus(const std::string& text) override { window_.setStatus(text); }
    void setProgress(double fraction) override { window_.setProgress(fraction); }
    void showBusy() override { window_.showBusy(); }
    void hideProgress() override { window_.hideProgress(); }
    void setEnabled(workflow::Button button, bool enabled) override;
    void showErrorDialog(const Error& error) override { window_.showErrorDialog(error); }

private:
    shell::MainWindow& window_;
    shell::UiQueue& queue_;
};

// The tap callback of "Run Launcher" (UI thread): starts the launcher here and now, then
// shows why it could not or "Launcher is running". Nothing else changes.
void onRunTapped(workflow::Ui& ui, const state::DataPaths& paths);

}  // namespace tw::app
