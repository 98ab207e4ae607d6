// End-to-end builds only: after every frame whose content changed, writes what the
// window shows (widget rectangles, texts, states, dialogs) to the file named by
// TW_E2E_PROBE_FILE, so the tests know where to click and what to expect on screen.
// TW_BENCH_FIRST_FRAME makes the first presented frame print a wall-clock timestamp to
// standard error.
#pragma once

#include "shell/main_window.h"
#include "shell/window.h"

namespace tw::app {

void installE2eProbe(shell::Window& window, const shell::MainWindow& model);

}  // namespace tw::app
