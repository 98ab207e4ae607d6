// The window on the accessibility bus: starts the bridge (unless NO_AT_BRIDGE=1) and
// links it to the window. After each frame, while the bridge is on the bus, the model's
// accessible tree and what changed go to the bridge; clients' requests come back
// through the UI queue. UI thread.
#pragma once

#include "shell/app_metadata.h"
#include "shell/main_window.h"
#include "shell/ui_queue.h"
#include "shell/window.h"

namespace tw::app {

// `window`, `model` and `queue` must live until the process exits.
void startAccessibility(shell::Window& window, shell::MainWindow& model, shell::UiQueue& queue,
                        const shell::AppMetadata& meta);

}  // namespace tw::app
