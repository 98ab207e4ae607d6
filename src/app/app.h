// The program: builds the window, wires the buttons and runs the event loop on the main
// thread. The executable's main calls runApp with no hooks; an instrumented build of the
// same program (the tests' and benchmarks') passes its own.
#pragma once

#include <functional>

#include "shell/main_window.h"
#include "shell/window.h"
#include "workflow/ui.h"

namespace tw::app {

// Where an instrumented build looks in. Each hook is optional and runs once, on the main
// thread, at its point of the start-up.
struct AppHooks {
    // First thing, while no other thread runs.
    std::function<void()> started;
    // The window is made, hidden; nothing has been drawn. An observer added here sees
    // every frame, before the accessibility bridge's.
    std::function<void(shell::Window& window, const shell::MainWindow& model)> windowMade;
    // The buttons are wired, with the UI thread as an install run reaches it (it lives
    // until the process exits). Not reached when the window shows only an error.
    std::function<void(workflow::UiThread& ui)> wired;
};

// Runs the program until its window is closed; the process then ends with status 0
// without returning. Returns 1, having said why on standard error, when there can be
// no window.
int runApp(const AppHooks& hooks);

}  // namespace tw::app
