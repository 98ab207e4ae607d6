#include "app/app.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "app/accessibility.h"
#include "app/metadata.h"
#include "app/window_ui.h"
#include "core/build_config.h"
#include "core/fs.h"
#include "core/texts.h"
#include "desktop/application_bus.h"
#include "fetch/module/loader.h"
#include "shell/assets/assets.h"
#include "shell/main_window.h"
#include "shell/picture.h"
#include "shell/startup_trace.h"
#include "shell/ui_queue.h"
#include "shell/window.h"
#include "state/cache_file.h"
#include "state/paths.h"
#include "state/runtime.h"
#include "state/settings.h"
#include "workflow/install.h"

namespace tw::app {
namespace {

// Closing the window ends the process at once, and so does a start that handed over to
// the player's open window. An install worker may still be in the middle of a transfer,
// using objects that main shares with it: no destructor runs.
[[noreturn]] void exitNow() {
    std::fflush(nullptr);
    _exit(0);
}

// The real install operations. The download ones call into the fetch module, which is
// loaded when an install first needs it: until then the process has no libcurl.
workflow::InstallOps loadedInstallOps(const fetch::TlsTrust& trust) {
    const Result<std::string> path = fetch::module::besideExecutable(build::fetchModule());
    if (!path) {
        return workflow::InstallOps(
            fetch::module::failingOperations(path.error().wrap("cannot load the download module: %w")));
    }
    return workflow::InstallOps(fetch::module::loadedOperations(*path, trust));
}

// A driver's program binary is some kilobytes; anything far larger is not one.
constexpr std::size_t kMaxProgramFile = 16 << 20;

// How long a start waits for the session bus to say whether the player's window is
// already open, counted from main. The answer takes a millisecond and comes while the
// window is being made, so this bounds only a bus that is stuck: then the start runs on
// its own, a little late.
constexpr std::chrono::milliseconds kSessionPatience{500};

// One window per player and session: claims the application's name beside the window's
// creation. A later start's Activate brings `window` forward (once it is set; the UI
// queue runs nothing before the event loop).
desktop::ApplicationBus& claimSession(const shell::AppMetadata& meta, const std::string& startupId,
                                      shell::UiQueue& queue, shell::Window*& window) {
    return *desktop::ApplicationBus::claim(meta.identifier, desktop::sessionBusAddress(), startupId,
                                           [&queue, &window](const std::string& id) {
                                               queue.post([&window, id] { window->present(id); });
                                           })
                .release();
}

// What the first frame need not wait for, done once it is up:
// - the window's icon: a window manager shows a new one as soon as it is set. Decoding
//   seven PNGs and sending 1.4 MB to the X server stay off the way to the first frame:
//   decoded off the UI thread, set from the UI queue;
// - the renderer's program, kept for the next start when it was compiled this time
//   (taken from the driver here, on the UI thread; written by the same helper thread).
std::function<void()> afterFirstFrame(shell::Window& window, shell::UiQueue& queue, shell::assets::Bytes appIcon,
                                      std::string programFile) {
    return [&window, &queue, appIcon, programFile = std::move(programFile)] {
        std::string program = programFile.empty() ? std::string() : window.programToKeep();
        std::thread([&window, &queue, appIcon, programFile, program = std::move(program)] {
            std::vector<std::uint32_t> icon = shell::windowIconProperty(appIcon);
            // The compiled-in PNG bytes are not read again.
            for (shell::assets::Bytes png : shell::assets::paintedIcons()) shell::assets::releasePages(png);
            shell::assets::releasePages(appIcon);
            queue.post([&window, icon = std::move(icon)] { window.setIcon(icon); });
            // Nothing is lost when this fails: the next start compiles again.
            if (!program.empty()) (void)state::replaceCacheFile(programFile, program);
        }).detach();
    };
}

}  // namespace

int runApp(const AppHooks& hooks) {
    if (hooks.started) hooks.started();
    const shell::AppMetadata meta = metadata();

    // Everything shared with callbacks and worker threads is made once and never freed.
    auto& model = *new shell::MainWindow;
    auto& queue = *new shell::UiQueue;
    // The desktop's startup notification for this start, read while no other thread runs.
    // The launcher does not get it (workflow/launch.cpp).
    const char* startupVariable = std::getenv("DESKTOP_STARTUP_ID");
    const std::string startupId = startupVariable != nullptr ? startupVariable : "";
    const auto sessionDeadline = std::chrono::steady_clock::now() + kSessionPatience;
    auto& shownWindow = *new shell::Window*(nullptr);
    desktop::ApplicationBus& session = claimSession(meta, startupId, queue, shownWindow);
    // The renderer's linked program from the last start, when there was one.
    const Result<std::string> cacheDir = state::appCacheDir();
    const std::string programFile = cacheDir ? fs::joinPath({*cacheDir, "gl-program"}) : std::string();
    const std::string keptProgram = programFile.empty() ? std::string() : state::readCacheFile(programFile, kMaxProgramFile);
    auto created = shell::Window::create(texts::kWindowTitle, meta, model, queue, keptProgram);
    if (!created) {
        std::fprintf(stderr, "tarnwhistle: %s\n", created.error().message().c_str());
        return 1;
    }
    shell::Window& window = *created->release();
    // The player's window is open already: it has been asked to come forward, and this
    // start ends before anything is shown or touched.
    if (session.role(sessionDeadline) == desktop::Role::HandedOver) exitNow();
    shell::markStartup("session");
    shownWindow = &window;
    window.setStartupId(startupId);
    if (hooks.windowMade) hooks.windowMade(window, model);
    startAccessibility(window, model, queue, meta);

    Result<std::string> dataDir = state::appDataDir();
    if (!dataDir) {
        // Only the dialog, over an empty window; nothing of the data directory is read or
        // written.
        model.showErrorDialog(dataDir.error());
        window.run(afterFirstFrame(window, queue, meta.icon, programFile));
        exitNow();
    }
    (void)fs::makeDirs(*dataDir);  // a failure shows up later, by itself
    const auto& paths = *new state::DataPaths(state::pathsFor(*dataDir));
    auto& settings = *new state::Settings;
    state::loadSettings(paths.settingsPath, settings);

    // The callback is attached first, so a loaded true writes settings.json now. The file
    // is rewritten at once on the UI thread; bringing it to disk can wait behind other
    // writes for longer than a frame, so that runs on a thread of its own.
    const state::RunElsewhere onItsOwnThread = [](std::function<void()> job) {
        try {
            std::thread(std::move(job)).detach();
        } catch (const std::system_error&) {
            // Without a thread the kernel still writes the file back, only later.
        }
    };
    model.autoLaunch.setOnChanged([&settings, &paths, onItsOwnThread](bool ticked) {
        state::onAutoLaunchChanged(settings, paths.settingsPath, ticked, onItsOwnThread);
    });
    model.autoLaunch.setChecked(settings.AutoLaunch.load());

    auto& display = *new WindowDisplay(model);
    auto& ui = *new WindowQueue(queue, display);
    display.setEnabled(workflow::Button::Run,
                       fs::exists(paths.launcherJar) && state::findJava(paths.runtimeDir).has_value());

    // The build's settings are read here and nowhere else; the modules get them as values.
    const fetch::TlsTrust trust{std::string(build::caFile())};
    auto& installer = *new workflow::Installer(ui, paths, settings, loadedInstallOps(trust),
                                               workflow::installConfigFor(build::downloadBase(),
                                                                          std::string(build::platformKey())));
    model.install.onTapped = [&installer, &display] { installer.onInstallTapped(display); };
    model.run.onTapped = [&display, &paths] { onRunTapped(display, paths); };

    if (hooks.wired) hooks.wired(ui);

    shell::markStartup("wired");
    window.setContent();
    shell::markStartup("content");
    window.run(afterFirstFrame(window, queue, meta.icon, programFile));
    exitNow();
}

}  // namespace tw::app
