// The install/update run, driven through a UiRecorder: the exact UI actions of every
// path, grouped as they are handed to the UI thread, the operations the run calls, and
// what it leaves on disk.
//
// The network operations are fakes behind the run's seams; findJava,
// makeExecutablesRunnable and the reset of the runtime directory are the real ones, so
// the staging directory and its rename are tested on a real file tree. One test runs
// the real fetch code against a loopback HTTPS server.
#include "workflow/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/build_config.h"
#include "fetch/module/loader.h"
#include "state/paths.h"
#include "state/manifest.h"
#include "state/runtime.h"
#include "support/disk_log.h"
#include "support/fake_java.h"
#include "support/lock_holder.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "support/tree_server.h"
#include "support/ui_recorder.h"

namespace tw::workflow {
namespace {

namespace fs = std::filesystem;
using test::modeOf;
using test::readFile;
using test::TempDir;
using test::UiRecorder;
using test::writeFile;
using Batch = UiRecorder::Batch;
using Batches = std::vector<Batch>;
using Lines = std::vector<std::string>;

// The fakes do not connect to this host; it only shows up in the logged calls.
constexpr const char* kBase = "https://dl.test";
constexpr const char* kJdkURL = "https://dl.test/jdk-21.0.10-full(LINUX)/";

// The tap handler performs these itself before it returns, so they are compared with direct() and
// not with batches().
const Batch kTapped{"disable:Install", "disable:Run"};
const Batch kChecking{"status:Checking Java runtime...", "progress:0.05"};
const Batch kUploading{"status:Uploading Java runtime (this may take time)...", "busy"};
// The bar starts the download at 0.1, and the expected values below follow 0.1 + 0.9 * fraction: 0
// gives 0.1, 0.25 gives 0.325, 0.5 gives 0.55 and 1 gives 1.
const Batch kDownloading{"status:downloading Launcher.jar...", "progress:0.1"};
// Three actions in one batch: they must be handed over as a single function, in this order.
// Splitting them would change the batches and fail the comparison.
const Batch kDone{"hide", "status:Done", "enable:Run"};
const Batch kRunning{"status:Launcher is running"};
const Batch kEnableInstall{"enable:Install"};

// The running count: not spoken, the bar already tells it.
Batch count(int n) { return {"quiet status:Uploading Java runtime... (" + std::to_string(n) + " files)"}; }
Batch failed(const std::string& message, const std::string& status) {
    return {"hide", "dialog:" + message, "status:" + status};
}

// What the fake network operations do in one run.
struct Script {
    // The mirror stores bin/java (unless `mirrorJava` is false) and then lib/f<i> files,
    // `mirrorFiles` in all, calling onFile after each; then fails with `mirrorError`.
    int mirrorFiles = 3;
    // When false, the first file is lib/f0 instead of bin/java, so the number of files stays the
    // same.
    bool mirrorJava = true;
    // The files are written before the failure is returned, so an error leaves a partial tree
    // behind, as a broken connection would.
    std::optional<std::string> mirrorError;
    // Runs on the thread that performs the mirror, after the last file is written and before the
    // result is returned.
    std::function<void()> duringMirror;
    // The launcher download reports these fractions, runs `duringDownload`, then fails
    // with `downloadError` or writes the archive.
    std::vector<double> fractions{0.0, 0.5, 1.0};
    std::optional<std::string> downloadError;
    // Runs after the last reported fraction but before the archive is written or the error
    // returned. Tests use it to act in the middle of a run.
    std::function<void()> duringDownload;
    std::optional<std::string> launchError;
};

// One data directory, one recorder, one Installer with fakes that log their calls.
class Harness {
public:
    // Uses tmp_, which therefore has to be declared before paths_.
    Harness() : paths_(state::pathsFor(tmp_ / "data")) {}

    const state::DataPaths& paths() const { return paths_; }
    // A reference, so that a test or a hook can change a setting while the Installer built on it
    // is at work.
    state::Settings& settings() { return settings_; }
    UiRecorder& ui() { return ui_; }
    Script script;

    // The platform key is fixed here instead of taken from the build, so the expected URLs do not
    // depend on it.
    InstallConfig config() const {
        InstallConfig c;
        c.platformKey = "linux/amd64";
        c.platforms = makePlatformTable(kBase);
        c.launcherURL = launcherURLFor(kBase);
        return c;
    }

    // The returned functions capture this Harness, so it must outlive the Installer that holds
    // them; the tests declare the Harness first. The fakes read `script` at the time of the call,
    // which lets a test alter it between two runs of the same Installer.
    InstallOps ops() {
        InstallOps o{fetch::TlsTrust{}};  // the network operations are replaced below
        o.findJava = [this](const std::string& root) {
            called("findJava " + rel(root));
            return state::findJava(root);
        };
        // `real` is copied out of `o` before the assignment replaces that member. Calling through
        // `o` inside the lambda would not reach the original function.
        o.resetRuntime = [this, real = o.resetRuntime](const std::string& runtimeDir, const std::string& staging) {
            called("reset " + rel(runtimeDir) + " " + rel(staging));
            real(runtimeDir, staging);
        };
        o.downloadDirectoryTree = [this](const std::string& url, const std::string& dest, const fetch::FileFn& onFile) {
            called("mirror " + url + " " + rel(dest));
            for (int i = 0; i < script.mirrorFiles; ++i) {
                // With the default of 3 files this yields bin/java, lib/f1 and lib/f2; there is no
                // lib/f0 unless mirrorJava is off.
                const bool isJava = script.mirrorJava && i == 0;
                const std::string name = isJava ? "bin/java" : "lib/f" + std::to_string(i);
                writeFile(dest + "/" + name, isJava ? "#!/bin/sh\n" : "data");
                // Reported once the file is on disk. The mirror URL ends in a slash, so adding the
                // relative name gives the file's own URL.
                onFile(url + name);
            }
            if (script.duringMirror) script.duringMirror();
            return script.mirrorError ? Error::failure(*script.mirrorError) : Error();
        };
        // Logged and then passed on to the real function, so the modes that the staging tests read
        // from disk are the ones the run really sets.
        o.makeExecutablesRunnable = [this, real = o.makeExecutablesRunnable](const std::string& root) {
            called("chmod " + rel(root));
            real(root);
        };
        o.downloadWithProgress = [this](const std::string& url, const std::string& target,
                                        const fetch::ProgressFn& progress) {
            called("download " + url + " " + rel(target));
            for (double f : script.fractions) progress(f);
            if (script.duringDownload) script.duringDownload();
            // Returns before the target is touched, so in this fake a failed download leaves an
            // older archive as it was.
            if (script.downloadError) return Error::failure(*script.downloadError);
            writeFile(target, "new jar");
            return Error();
        };
        // Only logs and returns the scripted result; no process is started, so these runs need no
        // working java.
        o.launchLauncher = [this](const state::DataPaths& p) {
            called("launch " + rel(p.launcherJar));
            return script.launchError ? Error::failure(*script.launchError) : Error();
        };
        return o;
    }

    // Taps "Install/ Update", waits until the run has handed over its last action, then
    // runs everything it handed over.
    void tapAndFinish(Installer& installer) {
        // Read before the tap: the count grows over the recorder's whole life, and a quick worker
        // could hand over its end before a later read. The wait would then be for one run too many
        // and would time out.
        const std::size_t before = ui_.installEnablesPosted();
        installer.onInstallTapped(ui_);
        // A fatal failure leaves only this helper; the test that called it carries on with its own
        // checks.
        ASSERT_TRUE(ui_.waitForInstallEnablesPosted(before + 1)) << "the run never handed over its end";
        // Runs on the thread that made the Harness, which is the recorder's UI thread, so the
        // actions are recorded without the wrong-thread mark.
        ui_.runAll();
    }

    Lines calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::string operator/(std::string_view relative) const { return tmp_ / relative; }

private:
    std::string rel(const std::string& path) const {
        // Cuts the temporary directory off, so "<tmp>/data/runtime" is logged as "data/runtime"
        // and the expected calls can be constants. The slash in the prefix keeps a sibling whose
        // name merely begins the same from matching; other paths are logged whole.
        const std::string prefix = tmp_.path() + "/";
        return path.starts_with(prefix) ? path.substr(prefix.size()) : path;
    }
    void called(std::string what) {
        // The operations are called on the run's worker while the test reads the list from its own
        // thread.
        std::lock_guard lock(mu_);
        calls_.push_back(std::move(what));
    }

    // Declaration order matters: paths_ is computed from tmp_, and since members are destroyed in
    // reverse, the directory outlives everything declared below it.
    TempDir tmp_;
    state::DataPaths paths_;
    state::Settings settings_;
    UiRecorder ui_;
    std::mutex mu_;
    Lines calls_;
};

// Every path below `dir`, relative to it.
std::set<std::string> treeBelow(const std::string& dir) {
    // A set, because the order of a directory walk is not specified; two snapshots of the same
    // tree then compare equal. Directories are listed as well as files.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
    return out;
}

void installRuntime(const state::DataPaths& paths) {
    writeFile(paths.runtimeDir + "/bin/java", "#!/bin/sh\n");
    // A marker the fake mirror does not write: it survives only if the run leaves the installed
    // runtime alone.
    writeFile(paths.runtimeDir + "/keep", "installed earlier");
}

// ---- every path of a run --------------------------------------------------------

const Lines kMirrorCalls{"findJava data/runtime", "reset data/runtime data/runtime.part",
                         std::string("mirror ") + kJdkURL + " data/runtime.part", "chmod data/runtime.part",
                         "findJava data/runtime"};
const std::string kDownloadCall = "download https://dl.test/Launcher.jar data/Launcher.jar";
const std::string kLaunchCall = "launch data/Launcher.jar";

// Joins call lists so that a case can put its own ending after the shared mirror calls.
Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Each case gets a new Harness and makes one complete run. Batches, direct actions and calls are
// compared whole, so an extra, missing or reordered action fails as surely as a wrong one.
TEST(InstallRun, EveryPathHandsOverTheExactActions) {
    struct Case {
        std::string name{};
        bool runtimePresent = false;
        // Cases may leave this out; it is then an empty function, which the loop tests for before
        // calling.
        std::function<void(Script&, state::Settings&)> setup{};
        Batches expected{};
        Lines calls{};
    };
    // File counts are expected at multiples of 40 only: 39 files give none, 45 give 40, and 85
    // give 40 and 80. An empty `fractions` keeps progress batches out of the cases that are about
    // something else.
    const Case cases[] = {
        {.name = "runtime present: nothing deleted, Launcher.jar fetched again",
         .runtimePresent = true,
         .expected = {kChecking, kDownloading, {"progress:0.1"}, {"progress:0.55"}, {"progress:1"}, kDone, kRunning,
                      kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall, kLaunchCall}},
        {.name = "runtime absent, mirrored",
         .expected = {kChecking, kUploading, kDownloading, {"progress:0.1"}, {"progress:0.55"}, {"progress:1"}, kDone,
                      kRunning, kEnableInstall},
         .calls = concat({kMirrorCalls, {kDownloadCall, kLaunchCall}})},
        {.name = "39 files: no count",
         .setup = [](Script& s, state::Settings&) { s.mirrorFiles = 39; s.fractions = {}; },
         .expected = {kChecking, kUploading, kDownloading, kDone, kRunning, kEnableInstall},
         .calls = concat({kMirrorCalls, {kDownloadCall, kLaunchCall}})},
        {.name = "40 files: counted once",
         .setup = [](Script& s, state::Settings&) { s.mirrorFiles = 40; s.fractions = {}; },
         .expected = {kChecking, kUploading, count(40), kDownloading, kDone, kRunning, kEnableInstall},
         .calls = concat({kMirrorCalls, {kDownloadCall, kLaunchCall}})},
        {.name = "85 files: 40 then 80, each with the count of its moment",
         .setup = [](Script& s, state::Settings&) { s.mirrorFiles = 85; s.fractions = {}; },
         .expected = {kChecking, kUploading, count(40), count(80), kDownloading, kDone, kRunning, kEnableInstall},
         .calls = concat({kMirrorCalls, {kDownloadCall, kLaunchCall}})},
        {.name = "download without a length: the bar stays at 0.1",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings&) { s.fractions = {}; },
         .expected = {kChecking, kDownloading, kDone, kRunning, kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall, kLaunchCall}},
        {.name = "mirror error",
         .setup = [](Script& s, state::Settings&) { s.mirrorFiles = 45; s.mirrorError = "https://dl.test/x -> http 404"; },
         .expected = {kChecking, kUploading, count(40),
                      failed("error uploading Java: https://dl.test/x -> http 404", "error upload Java"),
                      kEnableInstall},
         .calls = {"findJava data/runtime", "reset data/runtime data/runtime.part",
                   std::string("mirror ") + kJdkURL + " data/runtime.part"}},
        {.name = "no java after the mirror",
         .setup = [](Script& s, state::Settings&) { s.mirrorJava = false; },
         .expected = {kChecking, kUploading,
                      failed("Java downloaded, but java binary not found: file does not exist", "error preparing Java"),
                      kEnableInstall},
         .calls = kMirrorCalls},
        {.name = "launcher download error",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings&) { s.fractions = {0.25}; s.downloadError = "http 503"; },
         .expected = {kChecking, kDownloading, {"progress:0.325"},
                      failed("failed to download Launcher.jar: http 503", "failed to download Launcher.jar"),
                      kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall}},
        {.name = "automatic start fails: its own message, status stays Done",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings&) {
             s.fractions = {};
             // This text has to reach the dialog unchanged, without a prefix. Since kDone was
             // handed over before the launch, no further status or hide action is expected.
             s.launchError = "Launcher.jar not found. Press «Install/ Update»";
         },
         .expected = {kChecking, kDownloading, kDone, {"dialog:Launcher.jar not found. Press «Install/ Update»"},
                      kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall, kLaunchCall}},
        {.name = "AutoLaunch off",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings& st) { s.fractions = {}; st.AutoLaunch = false; },
         .expected = {kChecking, kDownloading, kDone, kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall}},
        {.name = "AutoLaunch cleared while the archive downloads",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings& st) {
             s.fractions = {};
             // The change is made after the tap but before the download returns, so the expected
             // result holds only if the run reads AutoLaunch after the download and not when it
             // starts.
             s.duringDownload = [&st] { st.AutoLaunch = false; };
         },
         .expected = {kChecking, kDownloading, kDone, kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall}},
        {.name = "AutoLaunch set while the archive downloads",
         .runtimePresent = true,
         .setup = [](Script& s, state::Settings& st) {
             s.fractions = {};
             st.AutoLaunch = false;
             // The opposite change: a value of false remembered from the tap would wrongly
             // suppress the launch.
             s.duringDownload = [&st] { st.AutoLaunch = true; };
         },
         .expected = {kChecking, kDownloading, kDone, kRunning, kEnableInstall},
         .calls = {"findJava data/runtime", kDownloadCall, kLaunchCall}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        if (c.runtimePresent) installRuntime(h.paths());
        // An archive is already there in each case, yet the successful cases expect a download:
        // its presence must not make the run skip the fetch.
        writeFile(h.paths().launcherJar, "old jar");
        if (c.setup) c.setup(h.script, h.settings());
        // Declared after the Harness and so destroyed before it, while the recorder, the settings
        // and the captured fakes still exist.
        Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());

        h.tapAndFinish(installer);

        EXPECT_EQ(h.ui().direct(), kTapped);
        EXPECT_EQ(h.ui().batches(), c.expected);
        EXPECT_EQ(h.calls(), c.calls);
        if (c.runtimePresent) {
            EXPECT_TRUE(fs::exists(h.paths().runtimeDir + "/keep")) << "the installed runtime was touched";
        }
    }
}

TEST(InstallRun, UnsupportedPlatformShowsOnlyTheDialog) {
    Harness h;
    InstallConfig config = h.config();
    // A key without a row in the table. The run has to stop before findJava, so neither the
    // checking status nor a single call is expected.
    config.platformKey = "plan9/mips";
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), config);

    // Waits for the Install button to be enabled again, so even a run refused at the start must
    // hand that over, or this times out.
    h.tapAndFinish(installer);

    EXPECT_EQ(h.ui().direct(), kTapped);
    EXPECT_EQ(h.ui().batches(), (Batches{{"dialog:unsupported platform: plan9/mips"}, kEnableInstall}));
    EXPECT_EQ(h.calls(), Lines{});
}

// The lock on the data directory, against a second, real process. While another
// process holds it, a run ends like one without a platform row; a run holds it from its
// start to its end and lets it go before "Install/ Update" is enabled again; and a
// process that dies takes its lock with it.
TEST(InstallRun, OneRunAtATimePerDataDirectory) {
    Harness h;
    installRuntime(h.paths());
    fs::create_directories(h.paths().dataDir);
    // Taken before anyone holds the lock, so that a lock file left in the directory would show up
    // as a difference.
    const std::set<std::string> before = treeBelow(h.paths().dataDir);
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());
    {
        SCOPED_TRACE("held by another process");
        test::LockHolder other(h.paths().dataDir);
        // Without this the run below could simply succeed and the failure would point at the wrong
        // place.
        ASSERT_TRUE(other.holding());
        h.tapAndFinish(installer);
        EXPECT_EQ(h.ui().direct(), kTapped);
        EXPECT_EQ(h.ui().batches(),
                  (Batches{{"dialog:another install is running in " + h.paths().dataDir}, kEnableInstall}));
        EXPECT_EQ(h.calls(), Lines{});
        EXPECT_EQ(treeBelow(h.paths().dataDir), before) << "the lock left a file behind";
        // The holder ends without releasing anything itself; the next block can only pass if its
        // death freed the lock.
        other.kill();
    }
    {
        SCOPED_TRACE("its holder killed; held by the run while it runs");
        // Clears the recorder only. The Harness keeps its list of calls, so the checks from here
        // on look at batches and not at calls().
        h.ui().clearLog();
        // Stays empty if the hook never runs, and an empty optional does not equal Busy, so a
        // skipped probe fails the check too.
        std::optional<test::LockProbe> duringRun;
        h.script.fractions = {};
        // Written on the worker and read by the test after tapAndFinish(). The recorder's mutex,
        // which both threads take for the last hand-over, orders the write before the read.
        h.script.duringDownload = [&] { duringRun = test::probeInstallLock(h.paths().dataDir); };
        h.tapAndFinish(installer);
        EXPECT_EQ(h.ui().batches(), (Batches{kChecking, kDownloading, kDone, kRunning, kEnableInstall}));
        EXPECT_EQ(duringRun, test::LockProbe::Busy);
        // The probe follows as soon as the last hand-over has been seen and run. The lock
        // therefore has to be released before that hand-over; releasing it afterwards would make
        // this check a race.
        EXPECT_EQ(test::probeInstallLock(h.paths().dataDir), test::LockProbe::Free);
    }
}

TEST(InstallRun, TapReturnsBeforeTheWorkerHasDoneAnything) {
    Harness h;
    std::promise<void> release;
    // Shared, because it is captured by a function that gets copied along with the operations, and
    // a plain future cannot be copied.
    std::shared_future<void> released = release.get_future().share();
    InstallOps ops = h.ops();
    // Wraps the Harness's findJava, which already logs, so the call is logged only after the
    // release.
    ops.findJava = [released, real = ops.findJava](const std::string& root) {
        released.wait();
        return real(root);
    };
    installRuntime(h.paths());
    Installer installer(h.ui(), h.paths(), h.settings(), ops, h.config());

    // If the tap did the work on this thread it would block in findJava for ever, as the release
    // comes further down.
    installer.onInstallTapped(h.ui());

    // The worker is held inside findJava: only the tap's own actions have happened, and
    // the checking status (handed over before findJava) waits in the queue.
    EXPECT_EQ(h.ui().direct(), kTapped);
    // These checks do not leave the test when they fail, so the release below is still reached and
    // the worker is not left waiting.
    EXPECT_EQ(h.ui().installEnablesPosted(), 0u);
    release.set_value();
    ASSERT_TRUE(h.ui().waitForInstallEnablesPosted(1));
    h.ui().runAll();
    // The queued functions have now run in the order they were handed over, so the checking status
    // comes first although the worker was held right after it.
    EXPECT_EQ(h.ui().batches().front(), kChecking);
    EXPECT_EQ(h.ui().batches().back(), kEnableInstall);
}

TEST(InstallRun, SecondRunCountsFilesFromZero) {
    Harness h;
    // Past one multiple of 40 but short of the next, so a counter that was not reset would carry
    // 50 into the second run.
    h.script.mirrorFiles = 50;
    // Failing the first mirror leaves no runtime in place, which is what makes the second run
    // mirror again.
    h.script.mirrorError = "cut off";
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());
    h.tapAndFinish(installer);
    ASSERT_EQ(h.ui().batches(), (Batches{kChecking, kUploading, count(40),
                                         failed("error uploading Java: cut off", "error upload Java"), kEnableInstall}));

    h.ui().clearLog();
    // Starting from zero, the 40th file gives the count 40. A counter left at 50 would reach 80 at
    // the 30th file and show that instead.
    h.script.mirrorFiles = 40;
    h.script.mirrorError.reset();
    h.script.fractions = {};
    h.tapAndFinish(installer);

    EXPECT_EQ(h.ui().batches(),
              (Batches{kChecking, kUploading, count(40), kDownloading, kDone, kRunning, kEnableInstall}));
}

// The worker holds no Display, so it cannot change the window by itself; what the
// recorder still guards is that handed-over functions run on the UI thread.
TEST(InstallRun, TheRecorderFlagsDisplayActionsOffTheUiThread) {
    // Made on the test's thread, which thereby becomes the recorder's UI thread.
    UiRecorder ui;
    ui.runOnUI([](Display& d) { d.setStatus("x"); });
    // The probe already ran without a mark when the function was handed over; this real run is the
    // one on a foreign thread. Joining before the check makes sure the batch is complete.
    std::thread([&ui] { ui.runNext(); }).join();
    EXPECT_EQ(ui.batches(), (Batches{{"WRONG THREAD status:x"}}));
}

// ---- the runtime is staged beside runtimeDir and moved into place whole ----------

TEST(InstallStaging, FailedMirrorLeavesRuntimeDirAbsentAndThePartialTreeStaged) {
    Harness h;
    // What an earlier, older layout could leave: an incomplete runtime in place and a
    // stale staging tree.
    writeFile(h.paths().runtimeDir + "/lib/old", "x");
    // Planted to show that the staging directory is emptied before the mirror writes into it;
    // otherwise this file would end up in the new runtime.
    writeFile(h.paths().runtimeDir + ".part/stale", "x");
    h.script.mirrorError = "connection reset";
    h.script.duringMirror = [&h] {
        EXPECT_FALSE(fs::exists(h.paths().runtimeDir)) << "runtimeDir must be gone while the tree is staged";
    };
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());

    h.tapAndFinish(installer);

    // The incomplete runtime written above is gone and nothing has replaced it: a failed mirror
    // must not leave a half-filled directory where findJava looks.
    EXPECT_FALSE(fs::exists(h.paths().runtimeDir));
    const std::string staged = stagingDirFor(h.paths().runtimeDir);
    EXPECT_EQ(staged, h / "data/runtime.part");
    EXPECT_TRUE(fs::exists(staged + "/bin/java"));
    // The last of the default three files, so the whole staged tree was kept and not just its
    // beginning.
    EXPECT_TRUE(fs::exists(staged + "/lib/f2"));
    EXPECT_FALSE(fs::exists(staged + "/stale"));
    // The real findJava has to report the runtime as missing, since that is the answer that makes
    // the next run mirror.
    ASSERT_TRUE(state::findJava(h.paths().runtimeDir).error() == Error::failure("file does not exist"));

    // The next run starts from what is on disk: no runtime, so it mirrors afresh.
    h.ui().clearLog();
    // The Installer is kept and only the script changes; the fakes read it at the time of the
    // call, so the second mirror succeeds.
    h.script.mirrorError.reset();
    h.script.duringMirror = {};
    h.tapAndFinish(installer);
    EXPECT_EQ(h.ui().batches().back(), kEnableInstall);
    EXPECT_TRUE(fs::exists(h.paths().runtimeDir + "/bin/java"));
    // The staging name disappears because the tree is renamed and not copied.
    EXPECT_FALSE(fs::exists(staged));
}

TEST(InstallStaging, SuccessfulMirrorIsRenamedOntoRuntimeDirWithRunnablePrograms) {
    Harness h;
    // Looks at the disk in the middle of the run, when the files are written but the rename has
    // not happened yet: the tree may exist only under its staging name.
    h.script.duringMirror = [&h] {
        const std::string staged = stagingDirFor(h.paths().runtimeDir);
        EXPECT_TRUE(fs::is_directory(staged));
        EXPECT_FALSE(fs::exists(h.paths().runtimeDir));
    };
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());

    h.tapAndFinish(installer);

    EXPECT_FALSE(fs::exists(stagingDirFor(h.paths().runtimeDir)));
    // The chmod call is made on the staging directory, so seeing the mode here also shows that the
    // rename carried it along.
    EXPECT_EQ(modeOf(h.paths().runtimeDir + "/bin/java"), 0755u);
    // Fails only if all three execute bits are set; a mode of 0644, for example, gives 0 here.
    // Files that are not programs must not be made runnable wholesale.
    EXPECT_NE(modeOf(h.paths().runtimeDir + "/lib/f1") & 0111, 0111u);
    EXPECT_EQ(readFile(h.paths().launcherJar), "new jar");
}

// The mirror itself succeeds and the rename after it fails; the run must still end through the
// mirror's error path, with no download or launch.
TEST(InstallStaging, FailedRenameIsReportedAsAMirrorError) {
    Harness h;
    // Something fills runtimeDir while the tree is staged: rename(2) cannot replace a
    // directory that is not empty.
    h.script.duringMirror = [&h] { writeFile(h.paths().runtimeDir + "/intruder", "x"); };
    Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());

    h.tapAndFinish(installer);

    // The system's error text follows both paths, so the message is built from this Harness's
    // directories.
    const std::string staged = stagingDirFor(h.paths().runtimeDir);
    EXPECT_EQ(h.ui().batches(),
              (Batches{kChecking, kUploading,
                       failed("error uploading Java: rename " + staged + " " + h.paths().runtimeDir +
                                  ": Directory not empty",
                              "error upload Java"),
                       kEnableInstall}));
    // The complete tree stays under its staging name, and the next check shows that nothing was
    // merged into the occupied directory.
    EXPECT_TRUE(fs::exists(staged + "/bin/java"));
    EXPECT_FALSE(fs::exists(h.paths().runtimeDir + "/bin/java"));
}

// ---- the real fetch code against a loopback HTTPS server --------------------------

// A download server holding a small runtime tree, as autoindex listings, and an archive.
void serveDistribution(test::TreeServer& server) {
    const std::string root = "/jdk-21.0.10-full(LINUX)/";
    // Each listing begins with the parent link, as autoindex pages do. Names ending in a slash are
    // directories, and each has a listing of its own below.
    server.listing(root, {"../", "bin/", "lib/", "release"});
    server.listing(root + "bin/", {"../", "java"});
    server.file(root + "bin/java", readFile(test::fakeJavaPath()));
    server.listing(root + "lib/", {"../", "modules"});
    server.file(root + "lib/modules", std::string(100000, 'm'));
    server.file(root + "release", "JAVA_VERSION=\"21.0.10\"\n");
    std::string jar(300000, '\0');
    // Gives the bytes a pattern that repeats only every 251 positions (0, 131, 11, ...). A chunk
    // that is lost, doubled or out of place by another distance changes the content, which a block
    // of equal bytes would hide.
    for (std::size_t i = 0; i < jar.size(); ++i) jar[i] = static_cast<char>(i * 131 % 251);
    server.file("/Launcher.jar", jar, "application/java-archive");
}

// One whole run with `ops` against `dist` (serveDistribution): the runtime mirrored, the
// archive downloaded with a rising bar, java started.
void expectRealInstall(test::TreeServer& dist, InstallOps ops) {
    ::unsetenv("TW_FAKE_JAVA_LOG");
    Harness h;
    // The table and the archive URL come from the server's own base address, with the same
    // function that start-up uses; the key selects the tree that serveDistribution() offers.
    const InstallConfig config = installConfigFor(dist.base(), "linux/amd64");
    Installer installer(h.ui(), h.paths(), h.settings(), std::move(ops), config);

    h.tapAndFinish(installer);

    // Between "downloading Launcher.jar..." and "Done" only the bar moves, upwards, to 1.
    Batches batches = h.ui().batches();
    // Three batches at the head, three at the tail and at least one progress batch between them.
    // It must be fatal, because the iterator arithmetic below would leave the vector if there were
    // fewer.
    ASSERT_GE(batches.size(), 7u);
    const Batches head(batches.begin(), batches.begin() + 3);
    EXPECT_EQ(head, (Batches{kChecking, kUploading, kDownloading}));
    const Batches tail(batches.end() - 3, batches.end());
    EXPECT_EQ(tail, (Batches{kDone, kRunning, kEnableInstall}));
    // What is left after the six fixed batches are progress reports, so at least eight batches are
    // needed in total. Their exact number depends on how the data arrives and is not checked.
    EXPECT_GE(batches.size() - 6, 2u) << "the 300,000-byte archive arrives in several chunks";
    // The value kDownloading has already put on the bar; the first report must not fall below it.
    double last = 0.1;
    for (auto b = batches.begin() + 3; b != batches.end() - 3; ++b) {
        ASSERT_EQ(b->size(), 1u);
        ASSERT_TRUE(b->front().starts_with("progress:")) << b->front();
        // "progress:" is 9 characters long, so "progress:0.55" is read as 0.55.
        const double v = std::stod(b->front().substr(9));
        // Equal values are accepted, so the bar may pause but not go back.
        EXPECT_GE(v, last);
        last = v;
    }
    // The last batch before the three of the tail: the bar has to reach exactly 1 before kDone
    // hides it.
    EXPECT_EQ(batches[batches.size() - 4], Batch{"progress:1"});

    const std::string& rt = h.paths().runtimeDir;
    const std::string root = "/jdk-21.0.10-full(LINUX)/";
    EXPECT_EQ(readFile(rt + "/lib/modules"), dist.body(root + "lib/modules"));
    EXPECT_EQ(readFile(rt + "/release"), dist.body(root + "release"));
    // The mirrored files arrive over HTTP, which carries no file modes, so the execute bits have
    // to come from the run itself.
    EXPECT_EQ(modeOf(rt + "/bin/java"), 0755u);
    EXPECT_FALSE(fs::exists(stagingDirFor(rt)));
    EXPECT_EQ(readFile(h.paths().launcherJar), dist.body("/Launcher.jar"));

    // Java runs as a process of its own and may write its log after the run has ended, so the test
    // has to wait for it.
    const auto log = test::waitForFakeJavaLog(h.paths().dataDir + "/fake-java.log");
    ASSERT_TRUE(log.has_value()) << "java was not started";
    EXPECT_EQ(log->args, (Lines{rt + "/bin/java", "-jar", h.paths().launcherJar}));
    // The path is resolved first because a process reports its working directory without symbolic
    // links, and the temporary directory may be reached through one.
    EXPECT_EQ(log->cwd, fs::canonical(h.paths().dataDir).string());
}

// The network operations of InstallOps served by a fetch module at `path`, as the
// window's start-up wires them.
InstallOps loadedOps(const std::string& path, const fetch::TlsTrust& trust) {
    return InstallOps(fetch::module::loadedOperations(path, trust));
}

TEST(InstallRealFetch, MirrorsTheTreeDownloadsTheArchiveAndStartsJava) {
    // Declared here and not in the helper, so the server stays up until the Installer inside the
    // helper is gone.
    test::TreeServer dist;
    serveDistribution(dist);
    expectRealInstall(dist, InstallOps(fetch::TlsTrust{test::testPki().caFile}));  // linked in
}

TEST(InstallRealFetch, TheSameThroughTheLoadedFetchModule) {
    test::TreeServer dist;
    serveDistribution(dist);
    expectRealInstall(dist, loadedOps(TW_TEST_FETCH_MODULE, fetch::TlsTrust{test::testPki().caFile}));
}

// ---- what reaches the disk, and in which order -----------------------------------

// One install against `dist` with the fetch code linked in and AutoLaunch off, while
// `disk` logs (and may fail) the syncs and renames. Returns what the run handed over.
Batches installWithDisk(test::TreeServer& dist, Harness& h, test::DiskLog& disk) {
    static_cast<void>(disk);  // the caller's log is live for the whole run
    h.settings().AutoLaunch = false;
    Installer installer(h.ui(), h.paths(), h.settings(), InstallOps(fetch::TlsTrust{test::testPki().caFile}),
                        installConfigFor(dist.base(), "linux/amd64"));
    h.tapAndFinish(installer);
    return h.ui().batches();
}

// Every rename into runtimeDir or onto Launcher.jar comes after a sync that covers the
// data renamed, and the data directory is synced after each; the manifest comes after
// the runtime's rename. The mirror's own files get no sync of their own: the one
// syncfs of the staging directory covers them.
TEST(InstallDurability, EachNameIsTakenOnlyOnceItsDataIsOnDisk) {
    test::TreeServer dist;
    serveDistribution(dist);
    Harness h;
    const state::DataPaths& p = h.paths();
    const std::string staging = stagingDirFor(p.runtimeDir);
    const std::string manifest = state::manifestPathFor(p.runtimeDir);
    test::DiskLog disk;
    // What stands on disk at each step, seen just before the step is made.
    std::vector<std::string> seen;
    disk.onEach([&](const tw::fs::DiskOp& op) {
        const std::string what = test::describe(op);
        if (what == "syncfs " + staging) {
            seen.push_back(std::string("at syncfs: runtime ") + (fs::exists(p.runtimeDir) ? "present" : "absent") +
                           ", staged lib/modules " + std::to_string(fs::file_size(staging + "/lib/modules")));
        } else if (what == "fdatasync " + p.launcherJar + ".part") {
            seen.push_back(std::string("at fdatasync: Launcher.jar ") + (fs::exists(p.launcherJar) ? "present" : "absent") +
                           ", .part " + std::to_string(fs::file_size(p.launcherJar + ".part")));
        } else if (what == "fsync " + p.dataDir && fs::exists(p.launcherJar)) {
            seen.push_back("at the last fsync: Launcher.jar " + std::to_string(fs::file_size(p.launcherJar)));
        }
    });

    const Batches batches = installWithDisk(dist, h, disk);

    ASSERT_EQ(batches.back(), kEnableInstall);
    ASSERT_EQ(batches[batches.size() - 2], kDone);
    EXPECT_EQ(disk.ops(), (test::DiskLog::Ops{
                              "syncfs " + staging,
                              "rename " + staging + " " + p.runtimeDir,
                              "fsync " + p.dataDir,
                              "fdatasync " + manifest + ".part",
                              "rename " + manifest + ".part " + manifest,
                              "fsync " + p.dataDir,
                              "fdatasync " + p.launcherJar + ".part",
                              "fsync " + p.dataDir,
                          }));
    EXPECT_EQ(seen, (std::vector<std::string>{"at syncfs: runtime absent, staged lib/modules 100000",
                                              "at fdatasync: Launcher.jar absent, .part 300000",
                                              "at the last fsync: Launcher.jar 300000"}));
    EXPECT_EQ(state::checkTree(p.runtimeDir, manifest).state, state::TreeState::Whole);

    // A second run keeps the runtime: no sync of it, only the archive's.
    h.ui().clearLog();
    test::DiskLog again;
    installWithDisk(dist, h, again);
    EXPECT_EQ(again.ops(), (test::DiskLog::Ops{"fdatasync " + p.launcherJar + ".part", "fsync " + p.dataDir}));
}

// A sync that fails is a failed step like any other, with its cause; what was not yet
// renamed stays where it was. A manifest that cannot be written is passed over: the
// runtime is then kept by later runs, as one installed before manifests.
TEST(InstallDurability, FailedSyncsEndTheRunWithTheirCause) {
    test::TreeServer dist;
    serveDistribution(dist);
    const struct {
        const char* name;
        tw::fs::DiskOp::Kind kind;
        int errnum;
        std::string pathPart;
        std::function<Batch(const state::DataPaths&)> failure;
        bool runtimeInPlace;
        bool stagingLeft;
    } cases[] = {
        {"syncfs of the staged tree", tw::fs::DiskOp::Kind::SyncFileSystem, EIO, "",
         [](const state::DataPaths& p) {
             return failed("error uploading Java: syncfs " + stagingDirFor(p.runtimeDir) + ": Input/output error",
                           "error upload Java");
         },
         false, true},
        {"the data directory after the runtime's rename", tw::fs::DiskOp::Kind::SyncDirectory, ENOSPC, "",
         [](const state::DataPaths& p) {
             return failed("error uploading Java: fsync " + p.dataDir + ": No space left on device",
                           "error upload Java");
         },
         true, false},
        {"the archive's data", tw::fs::DiskOp::Kind::SyncData, EIO, "Launcher.jar",
         [](const state::DataPaths& p) {
             return failed("failed to download Launcher.jar: fdatasync " + p.launcherJar + ".part: Input/output error",
                           "failed to download Launcher.jar");
         },
         true, false},
        {"the manifest", tw::fs::DiskOp::Kind::SyncData, EIO, "manifest", {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const state::DataPaths& p = h.paths();
        writeFile(p.launcherJar, "old jar");
        test::DiskLog disk;
        disk.failWith(c.kind, c.errnum, c.pathPart);
        const Batches batches = installWithDisk(dist, h, disk);
        if (c.failure) {
            ASSERT_GE(batches.size(), 2u);
            EXPECT_EQ(batches[batches.size() - 2], c.failure(p));
            EXPECT_TRUE(readFile(p.launcherJar) == "old jar") << "Launcher.jar was replaced";
        } else {
            EXPECT_EQ(batches[batches.size() - 2], kDone);
            EXPECT_FALSE(fs::exists(state::manifestPathFor(p.runtimeDir)));
            EXPECT_FALSE(fs::exists(state::manifestPathFor(p.runtimeDir) + ".part"));
        }
        EXPECT_EQ(fs::exists(p.runtimeDir + "/lib/modules"), c.runtimeInPlace);
        EXPECT_EQ(fs::exists(stagingDirFor(p.runtimeDir) + "/lib/modules"), c.stagingLeft);
    }
}

// ---- a runtime known to be damaged is mirrored again ------------------------------

// After one install, one change to the tree or its manifest, then "Install/ Update":
// the run mirrors again exactly where the manifest no longer matches, by the same path
// as when java is missing, and keeps the runtime where it matches or where there is no
// manifest (an earlier version's install).
TEST(InstallRepair, ARuntimeThatNoLongerMatchesItsManifestIsMirroredAgain) {
    const struct {
        const char* name;
        std::function<void(const state::DataPaths&)> change;
        bool mirrored;
    } cases[] = {
        {"untouched", {}, false},
        {"a file truncated", [](const state::DataPaths& p) { fs::resize_file(p.runtimeDir + "/lib/f2", 1); }, true},
        {"a file deleted", [](const state::DataPaths& p) { fs::remove(p.runtimeDir + "/lib/f1"); }, true},
        {"a file replaced by a directory",
         [](const state::DataPaths& p) {
             fs::remove(p.runtimeDir + "/lib/f1");
             fs::create_directory(p.runtimeDir + "/lib/f1");
         },
         true},
        {"the manifest removed", [](const state::DataPaths& p) { fs::remove(state::manifestPathFor(p.runtimeDir)); },
         false},
        {"the manifest removed and a file truncated",
         [](const state::DataPaths& p) {
             fs::remove(state::manifestPathFor(p.runtimeDir));
             fs::resize_file(p.runtimeDir + "/lib/f2", 1);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.script.fractions = {};
        Installer installer(h.ui(), h.paths(), h.settings(), h.ops(), h.config());
        h.tapAndFinish(installer);
        ASSERT_EQ(state::checkTree(h.paths().runtimeDir, state::manifestPathFor(h.paths().runtimeDir)).state,
                  state::TreeState::Whole);
        if (c.change) c.change(h.paths());
        writeFile(h.paths().runtimeDir + "/marker", "from the first run");
        h.ui().clearLog();
        const std::size_t callsBefore = h.calls().size();

        h.tapAndFinish(installer);

        const Lines all = h.calls();
        const Lines calls(all.begin() + static_cast<std::ptrdiff_t>(callsBefore), all.end());
        if (c.mirrored) {
            EXPECT_EQ(h.ui().batches(), (Batches{kChecking, kUploading, kDownloading, kDone, kRunning, kEnableInstall}));
            EXPECT_EQ(calls, concat({kMirrorCalls, {kDownloadCall, kLaunchCall}}));
            EXPECT_FALSE(fs::exists(h.paths().runtimeDir + "/marker"));
            EXPECT_EQ(state::checkTree(h.paths().runtimeDir, state::manifestPathFor(h.paths().runtimeDir)).state,
                      state::TreeState::Whole);
        } else {
            EXPECT_EQ(h.ui().batches(), (Batches{kChecking, kDownloading, kDone, kRunning, kEnableInstall}));
            EXPECT_EQ(calls, (Lines{"findJava data/runtime", kDownloadCall, kLaunchCall}));
            EXPECT_TRUE(fs::exists(h.paths().runtimeDir + "/marker"));
        }
    }
}

// ---- a fetch module that cannot be used ------------------------------------------------

// Every way a module can be unusable fails the download that needed it, naming the
// module and the cause, without calling into it; the next call tries again and fails the
// same way.
TEST(FetchModuleLoader, UnusableModulesFailTheDownloadWithTheirCause) {
    TempDir tmp;
    const std::string notElf = tmp / "not-elf.so";
    writeFile(notElf, std::string(4096, '#'));
    const std::string truncated = tmp / "truncated.so";
    writeFile(truncated, readFile(TW_TEST_FETCH_MODULE).substr(0, 16));
    const struct {
        std::string path;
        std::string cause;
    } cases[] = {
        {tmp / "missing.so", "No such file or directory"},
        {notElf, "invalid ELF header"},
        {truncated, "file too short"},
        {TW_TEST_MODULE_NO_ENTRY, "undefined symbol: tw_fetch_module_api"},
        {TW_TEST_MODULE_OTHER_INTERFACE, "belongs to another build"},
        {TW_TEST_MODULE_OTHER_BUILD, "belongs to another build"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fetch::module::Operations ops = fetch::module::loadedOperations(c.path, {});
        int progressCalls = 0;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Error error =
                ops.downloadWithProgress("https://dl.test/Launcher.jar", tmp / "Launcher.jar", [&](double) { ++progressCalls; });
            ASSERT_TRUE(error.failed());
            EXPECT_TRUE(error.message().starts_with("cannot load the download module " + c.path + ": "))
                << error.message();
            EXPECT_NE(error.message().find(c.cause), std::string::npos) << error.message();
        }
        const Error mirror = ops.downloadDirectoryTree("https://dl.test/jdk/", tmp / "staging", [](const std::string&) {});
        EXPECT_TRUE(mirror.message().starts_with("cannot load the download module ")) << mirror.message();
        EXPECT_EQ(progressCalls, 0);
        EXPECT_FALSE(fs::exists(tmp / "Launcher.jar"));
    }
}

// Seen from the window: an install whose module is missing ends like any failed
// install, with the cause in the dialog and "Install/ Update" usable again.
TEST(FetchModuleLoader, AMissingModuleIsAnOrdinaryFailedInstall) {
    Harness h;
    TempDir tmp;
    // Nothing creates this file; the directory exists, so only the module itself is missing.
    const std::string path = tmp / "fetch.so";
    // The module is not needed until the mirror, so the run gets as far as the uploading status
    // before it fails.
    Installer installer(h.ui(), h.paths(), h.settings(), loadedOps(path, {}), h.config());

    h.tapAndFinish(installer);

    const Batches batches = h.ui().batches();
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(batches.size(), 4u);
    EXPECT_EQ(batches[0], kChecking);
    EXPECT_EQ(batches[1], kUploading);
    ASSERT_EQ(batches[2].size(), 3u);
    // Compared by its beginning only: what follows the last colon is the system loader's own text.
    EXPECT_TRUE(batches[2][1].starts_with("dialog:error uploading Java: cannot load the download module " + path +
                                          ": "))
        << batches[2][1];
    EXPECT_EQ(batches[2][2], "status:error upload Java");
    EXPECT_EQ(batches[3], kEnableInstall);
    EXPECT_FALSE(fs::exists(h.paths().runtimeDir));
}

// ---- the download locations ------------------------------------------------------

TEST(Platform, TableHasTheThreeRowsOfTheServer) {
    // The base has a port and no trailing slash, so the rows show that it is kept whole and joined
    // with exactly one slash.
    const PlatformTable table = makePlatformTable("https://h.example:8443");
    const PlatformTable expected{
        {"darwin/amd64", {"https://h.example:8443/jdk-21.0.8-full.jdk(macOS)/"}},
        {"windows/amd64", {"https://h.example:8443/jdk-21.0.10-full(WIN)/"}},
        {"linux/amd64", {"https://h.example:8443/jdk-21.0.10-full(LINUX)/"}},
    };
    // Equal sizes, together with each expected key being found below, mean that the table has no
    // further rows.
    ASSERT_EQ(table.size(), expected.size());
    for (const auto& [key, row] : expected) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(table.contains(key));
        EXPECT_EQ(table.at(key).JDKURL, row.JDKURL);
    }
    EXPECT_EQ(launcherURLFor("https://h.example:8443"), "https://h.example:8443/Launcher.jar");

    // What start-up hands a run: the server's table and archive, and the build's key.
    const InstallConfig config = installConfigFor("https://h.example:8443", std::string(build::platformKey()));
    // Holds only for a build whose key is linux/amd64; on another platform this check and the next
    // would need that platform's row.
    EXPECT_EQ(config.platformKey, "linux/amd64");
    EXPECT_EQ(config.platforms.at(config.platformKey).JDKURL, "https://h.example:8443/jdk-21.0.10-full(LINUX)/");
    EXPECT_EQ(config.launcherURL, "https://h.example:8443/Launcher.jar");
}

}  // namespace
}  // namespace tw::workflow
