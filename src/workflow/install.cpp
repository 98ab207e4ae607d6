// The install/update run.
//
//   InstallOps         the real file and network operations behind the seams
//   EnableInstallAtEnd hands the re-enabling of "Install/ Update" over last, on every path
//   InstallRun         one run on its worker thread: the steps, the two callbacks
//   Installer          the tap handler that starts a run
#include "workflow/install.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fs.h"
#include "core/text.h"
#include "core/texts.h"
#include "state/install_lock.h"
#include "state/runtime.h"
#include "workflow/launch.h"

namespace tw::workflow {

InstallOps::InstallOps(const fetch::TlsTrust& trust)
    : findJava([](const std::string& root) { return state::findJava(root); }),
      downloadDirectoryTree(
          [trust](const std::string& url, const std::string& destDir, const fetch::FileFn& onFile) {
              return fetch::downloadDirectoryTree(url, destDir, onFile, trust);
          }),
      makeExecutablesRunnable([](const std::string& root) { state::makeExecutablesRunnable(root); }),
      downloadWithProgress(
          [trust](const std::string& url, const std::string& target, const fetch::ProgressFn& progress) {
              return fetch::downloadWithProgress(url, target, progress, trust);
          }),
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
    InstallRun(UiThread& ui, state::DataPaths paths, state::Settings& settings, InstallOps ops, InstallConfig config)
        : ui_(ui),
          paths_(std::move(paths)),
          settings_(settings),
          ops_(std::move(ops)),
          config_(std::move(config)) {}

    void installWorker() {
        const EnableInstallAtEnd enableInstallAtEnd(ui_);

        const auto row = config_.platforms.find(config_.platformKey);
        if (row == config_.platforms.end()) {
            const Error error =
                Error::failure(text::replaceFirstS(texts::kUnsupportedPlatform, config_.platformKey));
            ui_.runOnUI([error](Display& d) { d.showErrorDialog(error); });
            return;
        }
        const std::string jdkURL = row->second.JDKURL;

        // Two runs on one data directory would delete each other's runtime tree. The
        // lock goes before "Install/ Update" is enabled again, so a run that this
        // process starts next never meets it.
        const state::InstallLock lock(paths_.dataDir);
        if (lock.state() == state::InstallLock::State::Busy) {
            const Error error = Error::failure(text::replaceFirstS(texts::kAnotherInstallRunning, paths_.dataDir));
            ui_.runOnUI([error](Display& d) { d.showErrorDialog(error); });
            return;
        }

        ui_.runOnUI([](Display& d) {
            d.setStatus(texts::kCheckingJava);
            d.setProgress(0.05);
        });
        if (!ops_.findJava(paths_.runtimeDir).has_value() && !installRuntime(jdkURL)) return;

        ui_.runOnUI([](Display& d) {
            d.setStatus(texts::kDownloadingLauncher);
            d.setProgress(0.1);
        });
        const Error downloaded = ops_.downloadWithProgress(config_.launcherURL, paths_.launcherJar,
                                                           [this](double f) { onLauncherProgress(f); });
        if (downloaded.failed()) {
            fail(downloaded.wrap(texts::kLauncherDownloadFailed), texts::kStatusLauncherFailed);
            return;
        }

        ui_.runOnUI([](Display& d) {
            d.hideProgress();
            d.setStatus(texts::kDone);
            d.setEnabled(Button::Run, true);
        });

        // Read only now: unticking the box while the archive downloads still counts.
        if (!settings_.AutoLaunch.load()) return;
        const Error started = ops_.launchLauncher(paths_);
        if (started.failed()) {
            ui_.runOnUI([started](Display& d) { d.showErrorDialog(started); });
            return;
        }
        ui_.runOnUI([](Display& d) { d.setStatus(texts::kLauncherRunning); });
    }

private:
    // Mirrors the runtime tree into the staging directory and moves it onto runtimeDir.
    // False when the run has failed; the failure is already on its way to the window.
    bool installRuntime(const std::string& jdkURL) {
        ui_.runOnUI([](Display& d) {
            d.setStatus(texts::kUploadingJava);
            d.showBusy();
        });

        const std::string& runtimeDir = paths_.runtimeDir;
        const std::string stagingDir = stagingDirFor(runtimeDir);
        ops_.resetRuntime(runtimeDir, stagingDir);

        fileCount_ = 0;
        const Error mirrored =
            ops_.downloadDirectoryTree(jdkURL, stagingDir, [this](const std::string&) { onFileFetched(); });
        if (mirrored.failed()) {
            fail(mirrored.wrap(texts::kUploadFailed), texts::kStatusUploadFailed);
            return false;
        }
        ops_.makeExecutablesRunnable(stagingDir);
        if (std::rename(stagingDir.c_str(), runtimeDir.c_str()) != 0) {
            const Error renamed = Error::fromErrno("rename", stagingDir + " " + runtimeDir, errno);
            fail(renamed.wrap(texts::kUploadFailed), texts::kStatusUploadFailed);
            return false;
        }

        const auto java = ops_.findJava(runtimeDir);
        if (!java.has_value()) {
            fail(java.error().wrap(texts::kJavaMissingAfterUpload), texts::kStatusPrepareFailed);
            return false;
        }
        return true;
    }

    // Once per stored file. Only every 40th hands a status over, so a tree of thousands
    // of small files does not flood the UI queue.
    void onFileFetched() {
        const std::int64_t n = ++fileCount_;
        if (n % 40 != 0) return;
        ui_.runOnUI([n](Display& d) { d.setStatus(text::replaceFirstD(texts::kUploadingJavaFiles, n)); });
    }

    // The bar's first tenth belongs to the runtime check and the mirror.
    void onLauncherProgress(double f) {
        ui_.runOnUI([f](Display& d) { d.setProgress(0.9 * f + 0.1); });
    }

    void fail(Error error, std::string status) {
        ui_.runOnUI([error = std::move(error), status = std::move(status)](Display& d) {
            d.hideProgress();
            d.showErrorDialog(error);
            d.setStatus(status);
        });
    }

    UiThread& ui_;
    const state::DataPaths paths_;
    state::Settings& settings_;
    const InstallOps ops_;
    const InstallConfig config_;
    std::int64_t fileCount_ = 0;  // touched by the worker thread only
};

}  // namespace

Installer::Installer(UiThread& ui, state::DataPaths paths, state::Settings& settings, InstallOps ops,
                     InstallConfig config)
    : ui_(ui), paths_(std::move(paths)), settings_(settings), ops_(std::move(ops)), config_(std::move(config)) {}

void Installer::onInstallTapped(Display& display) {
    display.setEnabled(Button::Install, false);
    display.setEnabled(Button::Run, false);
    try {
        std::thread([run = InstallRun(ui_, paths_, settings_, ops_, config_)]() mutable {
            run.installWorker();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread, no run: leave the button usable so the user can try again.
        display.showErrorDialog(Error::failure(text::replaceFirstS(texts::kCannotStartInstall, e.what())));
        display.setEnabled(Button::Install, true);
    }
}

}  // namespace tw::workflow
