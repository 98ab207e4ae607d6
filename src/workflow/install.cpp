// The install/update run.
//
//   InstallOps         the real file operations behind the seams (the download ones are
//                      given; install_linked.cpp links them in)
//   EnableInstallAtEnd hands the re-enabling of "Install/ Update" over last, on every path
//   InstallRun         one run on its worker thread: the steps, the two callbacks
//   Installer          the tap handler that starts a run
#include "workflow/install.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "core/texts.h"
#include "state/install_lock.h"
#include "state/manifest.h"
#include "state/runtime.h"
#include "workflow/launch.h"

namespace tw::workflow {

InstallOps::InstallOps(fetch::module::Operations download)
    : fetch::module::Operations(std::move(download)),
      findJava([](const std::string& root) { return state::findJava(root); }),
      makeExecutablesRunnable([](const std::string& root) { state::makeExecutablesRunnable(root); }),
      launchLauncher([](const state::DataPaths& paths) { return workflow::launchLauncher(paths); }),
      resetRuntime([](const std::string& runtimeDir, const std::string& stagingDir) {
          std::error_code ignored;
          std::filesystem::remove_all(runtimeDir, ignored);
          std::filesystem::remove_all(stagingDir, ignored);
          static_cast<void>(fs::makeDirs(stagingDir));
      }) {}

InstallConfig installConfigFor(std::string_view downloadBase, std::string platformKey) {
    return InstallConfig{
        .platformKey = std::move(platformKey),
        .platforms = makePlatformTable(downloadBase),
        .launcherURL = launcherURLFor(downloadBase),
    };
}

std::string stagingDirFor(const std::string& runtimeDir) { return runtimeDir + ".part"; }

namespace {

// Whatever way a run ends, its last UI action enables "Install/ Update" again. Handed
// over after every other action of the run, it also runs last on the UI thread, so a
// second run cannot start while the first still has work queued there.
class EnableInstallAtEnd {
public:
    explicit EnableInstallAtEnd(UiThread& ui) : ui_(ui) {}
    ~EnableInstallAtEnd() {
        ui_.runOnUI([](Display& d) { d.setEnabled(Button::Install, true); });
    }
    EnableInstallAtEnd(const EnableInstallAtEnd&) = delete;
    EnableInstallAtEnd& operator=(const EnableInstallAtEnd&) = delete;

private:
    UiThread& ui_;
};

// One run. It owns copies of the paths, the operations and the locations, so nothing
// it uses belongs to the window's start-up code; only the UI thread's queue and the
// Settings record are shared, and both live as long as the process. What it hands the
// UI thread captures values only.
class InstallRun {
public:
    explicit InstallRun(InstallSetup setup) : setup_(std::move(setup)) {}

    void installWorker() {
        const EnableInstallAtEnd enableInstallAtEnd(setup_.ui);

        const auto row = setup_.config.platforms.find(setup_.config.platformKey);
        if (row == setup_.config.platforms.end()) {
            const Error error =
                Error::failure(text::replaceFirstS(texts::kUnsupportedPlatform, setup_.config.platformKey));
            setup_.ui.runOnUI([error](Display& d) { d.showErrorDialog(error); });
            return;
        }
        const std::string jdkURL = row->second.JDKURL;

        // Two runs on one data directory would delete each other's runtime tree. The
        // lock goes before "Install/ Update" is enabled again, so a run that this
        // process starts next never meets it.
        const state::InstallLock lock(setup_.paths.dataDir);
        if (lock.state() == state::InstallLock::State::Busy) {
            const Error error = Error::failure(text::replaceFirstS(texts::kAnotherInstallRunning, setup_.paths.dataDir));
            setup_.ui.runOnUI([error](Display& d) { d.showErrorDialog(error); });
            return;
        }

        setup_.ui.runOnUI([](Display& d) {
            d.setStatus(texts::kCheckingJava);
            d.setProgress(0.05);
        });
        if (!runtimeUsable() && !installRuntime(jdkURL)) return;

        setup_.ui.runOnUI([](Display& d) {
            d.setStatus(texts::kDownloadingLauncher);
            d.setProgress(0.1);
        });
        const Error downloaded = setup_.ops.downloadWithProgress(setup_.config.launcherURL, setup_.paths.launcherJar,
                                                           [this](double f) { onLauncherProgress(f); });
        if (downloaded.failed()) {
            endWithFailure(downloaded.wrap(texts::kLauncherDownloadFailed), texts::kStatusLauncherFailed);
            return;
        }

        setup_.ui.runOnUI([](Display& d) {
            d.hideProgress();
            d.setStatus(texts::kDone);
            d.setEnabled(Button::Run, true);
        });

        // Read only now: unticking the box while the archive downloads still counts.
        if (!setup_.settings.AutoLaunch.load()) return;
        const Error started = setup_.ops.launchLauncher(setup_.paths);
        if (started.failed()) {
            setup_.ui.runOnUI([started](Display& d) { d.showErrorDialog(started); });
            return;
        }
        setup_.ui.runOnUI([](Display& d) { d.setStatus(texts::kLauncherRunning); });
    }

private:
    // A runtime is kept when java is found in it and it is not known to be damaged: a
    // tree with no manifest (an earlier version's install) is kept as before.
    bool runtimeUsable() {
        const std::string& runtimeDir = setup_.paths.runtimeDir;
        if (!setup_.ops.findJava(runtimeDir).has_value()) return false;
        return state::checkTree(runtimeDir, state::manifestPathFor(runtimeDir)).state != state::TreeState::Damaged;
    }

    // Mirrors the runtime tree into the staging directory and moves it onto runtimeDir.
    // False when the run has failed; the failure is already on its way to the window.
    bool installRuntime(const std::string& jdkURL) {
        setup_.ui.runOnUI([](Display& d) {
            d.setStatus(texts::kUploadingJava);
            d.showBusy();
        });

        const std::string& runtimeDir = setup_.paths.runtimeDir;
        const std::string stagingDir = stagingDirFor(runtimeDir);
        setup_.ops.resetRuntime(runtimeDir, stagingDir);

        fileCount_ = 0;
        const Error mirrored =
            setup_.ops.downloadDirectoryTree(jdkURL, stagingDir, [this](const std::string&) { onFileFetched(); });
        if (mirrored.failed()) {
            endWithFailure(mirrored.wrap(texts::kUploadFailed), texts::kStatusUploadFailed);
            return false;
        }
        setup_.ops.makeExecutablesRunnable(stagingDir);
        if (const Error placed = moveIntoPlace(stagingDir, runtimeDir); placed.failed()) {
            endWithFailure(placed.wrap(texts::kUploadFailed), texts::kStatusUploadFailed);
            return false;
        }
        recordRuntime(runtimeDir);

        const auto java = setup_.ops.findJava(runtimeDir);
        if (!java.has_value()) {
            endWithFailure(java.error().wrap(texts::kJavaMissingAfterUpload), texts::kStatusPrepareFailed);
            return false;
        }
        return true;
    }

    // The staged tree reaches runtimeDir only once every file of it is on disk, and its
    // new name is on disk before anything is recorded of it. One syncfs of the staging
    // directory's file system takes one journal commit and one cache flush, where an
    // fsync of each file takes a flush each; it also waits for whatever else is unsynced
    // on that file system. A failed sync before the rename leaves the tree staged.
    static Error moveIntoPlace(const std::string& stagingDir, const std::string& runtimeDir) {
        if (Error err = fs::syncFileSystem(stagingDir); err.failed()) return err;
        if (Error err = fs::renamePath(stagingDir, runtimeDir); err.failed()) return err;
        return fs::syncDirectory(fs::parentDir(runtimeDir));
    }

    // The manifest of the tree now in place. A failure is passed over: without a
    // manifest the tree is kept by later runs, as before manifests.
    static void recordRuntime(const std::string& runtimeDir) {
        const std::string manifestPath = state::manifestPathFor(runtimeDir);
        const Result<state::Manifest> manifest = state::describeTree(runtimeDir);
        if (!manifest) {
            (void)::unlink(manifestPath.c_str());
            return;
        }
        (void)state::writeManifest(manifestPath, *manifest);
    }

    // Once per stored file. Only every 40th hands a status over, so a tree of thousands
    // of small files does not flood the UI queue.
    void onFileFetched() {
        const std::int64_t n = ++fileCount_;
        if (n % 40 != 0) return;
        setup_.ui.runOnUI(
            [n](Display& d) { d.setStatus(text::replaceFirstD(texts::kUploadingJavaFiles, n), Speech::Quiet); });
    }

    // The bar's first tenth belongs to the runtime check and the mirror.
    void onLauncherProgress(double f) {
        setup_.ui.runOnUI([f](Display& d) { d.setProgress(0.9 * f + 0.1); });
    }

    // Ends the run: bars hidden, the error dialog, the short status. (Not tw::fail, which
    // makes an error value.)
    void endWithFailure(Error error, std::string status) {
        setup_.ui.runOnUI([error = std::move(error), status = std::move(status)](Display& d) {
            d.hideProgress();
            d.showErrorDialog(error);
            d.setStatus(status);
        });
    }

    const InstallSetup setup_;
    std::int64_t fileCount_ = 0;  // touched by the worker thread only
};

}  // namespace

Installer::Installer(UiThread& ui, state::DataPaths paths, state::Settings& settings, InstallOps ops,
                     InstallConfig config)
    : setup_{ui, std::move(paths), settings, std::move(ops), std::move(config)} {}

void Installer::onInstallTapped(Display& display) {
    display.setEnabled(Button::Install, false);
    display.setEnabled(Button::Run, false);
    try {
        std::thread([run = InstallRun(setup_)]() mutable {
            run.installWorker();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread, no run: leave the button usable so the user can try again.
        display.showErrorDialog(Error::failure(text::replaceFirstS(texts::kCannotStartInstall, e.what())));
        display.setEnabled(Button::Install, true);
    }
}

}  // namespace tw::workflow
