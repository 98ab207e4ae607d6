// tarnwhistle-e2e: the program, with the hooks that tests and benchmarks read it through
// (hooks.h). Without their environment variables it is the program as players run it,
// with the tests' build-time settings.
#include "app/app.h"
#include "hooks.h"

int main() {
    tw::app::AppHooks hooks;
    hooks.started = tw::e2e::installStartupTrace;
    hooks.windowMade = [](tw::shell::Window& window, const tw::shell::MainWindow& model) {
        tw::e2e::installFrameClocks(window);
        tw::e2e::installFrameProbe(window, model);
    };
    hooks.wired = tw::e2e::startFlood;
    return tw::app::runApp(hooks);
}
