// Many install runs in a row in one process, to show that a run leaves nothing behind:
// no open descriptor, no thread. Each run is the real one (real mirror, download and
// launcher start against a loopback HTTPS server) driven through a UiRecorder; about
// half of them fail at a random point, by a fault of the server or of a seam.
//
// Not part of the default test run (CTest configuration "Soak"):
//   ctest --test-dir build -C Soak -L soak --output-on-failure
// TW_SOAK_RUNS (default 200) and TW_SOAK_SEED (default: from the clock, printed) vary it.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "state/paths.h"
#include "state/runtime.h"
#include "support/fake_java.h"
#include "support/temp_dir.h"
#include "support/tls_server.h"
#include "support/tree_server.h"
#include "support/ui_recorder.h"
#include "workflow/install.h"
#include "workflow/launch.h"

namespace tw::workflow {
namespace {

namespace fs = std::filesystem;

// ---- process figures ---------------------------------------------------------------

std::size_t countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (d == nullptr) return 0;
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
}

struct Figures {
    std::size_t fds = 0;  // the descriptor opendir uses while counting is included
    std::size_t threads = 0;
    long rssKiB = 0;
};

Figures sample() {
    Figures f;
    f.fds = countEntries("/proc/self/fd");
    f.threads = countEntries("/proc/self/task");
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> f.rssKiB;
            break;
        }
        status.ignore(4096, '\n');
    }
    return f;
}

// ---- the server --------------------------------------------------------------------

enum class Fault { None, Tree404, Jar404, JarCut, MirrorError, NoJava, LaunchError };
constexpr Fault kFaults[] = {Fault::Tree404, Fault::Jar404,  Fault::JarCut,
                             Fault::MirrorError, Fault::NoJava, Fault::LaunchError};

const char* name(Fault f) {
    switch (f) {
        case Fault::None: return "none";
        case Fault::Tree404: return "404 in the tree";
        case Fault::Jar404: return "404 for Launcher.jar";
        case Fault::JarCut: return "Launcher.jar cut off";
        case Fault::MirrorError: return "mirror seam error";
        case Fault::NoJava: return "no java after the mirror";
        case Fault::LaunchError: return "launcher start refused";
    }
    return "?";
}

constexpr const char* kTree = "/jdk-21.0.10-full(LINUX)/";
constexpr int kLibFiles = 44;

// The runtime tree and the archive, with the faults of the server read from `fault` at
// every request.
void serveSoakTree(test::TreeServer& server, const std::atomic<Fault>& fault) {
    const std::string tree = kTree;
    server.listing(tree, {"bin/", "lib/"});
    server.listing(tree + "bin/", {"java"});
    std::ifstream in(test::fakeJavaPath(), std::ios::binary);
    server.file(tree + "bin/java", std::string(std::istreambuf_iterator<char>(in), {}));
    std::vector<std::string> lib;
    for (int i = 0; i < kLibFiles; ++i) {
        lib.push_back("f" + std::to_string(i));
        const std::string body(2048, static_cast<char>('a' + i % 26));
        if (i != 17) {
            server.file(tree + "lib/" + lib.back(), body);
            continue;
        }
        server.handle(tree + "lib/" + lib.back(), [&fault, body](const httplib::Request&, httplib::Response& res) {
            if (fault == Fault::Tree404) {
                res.status = 404;
                return;
            }
            res.set_content(body, "application/octet-stream");
        });
    }
    server.listing(tree + "lib/", lib);

    auto jar = std::make_shared<const std::string>(512 * 1024, 'j');
    server.handle("/Launcher.jar", [&fault, jar](const httplib::Request&, httplib::Response& res) {
        if (fault == Fault::Jar404) {
            res.status = 404;
            return;
        }
        const bool cut = fault == Fault::JarCut;
        res.set_content_provider(jar->size(), "application/java-archive",
                                 [jar, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     if (cut && offset >= jar->size() / 2) return false;
                                     sink.write(jar->data() + offset, std::min<std::size_t>(length, 16384));
                                     return true;
                                 });
    });
}

std::size_t envSize(const char* name, std::size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// Waits for worker and reaper threads that are on their way out.
template <class Pred>
bool settle(Pred done) {
    for (int i = 0; i < 600; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

Figures steadySample() {
    Figures last = sample();
    for (int steady = 0, i = 0; steady < 20 && i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const Figures now = sample();
        steady = now.threads == last.threads && now.fds == last.fds ? steady + 1 : 0;
        last = now;
    }
    return last;
}

TEST(InstallSoak, RunsLeaveNoDescriptorOrThreadBehind) {
    const std::size_t runs = envSize("TW_SOAK_RUNS", 200);
    const auto seed = static_cast<std::uint32_t>(
        envSize("TW_SOAK_SEED", static_cast<std::size_t>(std::chrono::steady_clock::now().time_since_epoch().count())));
    std::printf("soak: %zu runs after one warm-up run, seed %u (TW_SOAK_SEED to repeat)\n", runs, seed);
    std::mt19937 rng(seed);

    test::TempDir tmp;
    // Each started stand-in java leaves a log here; a run waits for it, so the next run
    // does not delete the runtime under a launcher that is still starting.
    const std::string javaLog = tmp / "java.log";
    ::setenv("TW_FAKE_JAVA_LOG", javaLog.c_str(), 1);
    std::atomic<Fault> serverFault{Fault::None};
    test::TreeServer server;
    serveSoakTree(server, serverFault);
    const state::DataPaths paths = state::pathsFor(tmp / "data");
    state::Settings settings;
    test::UiRecorder ui;

    const fetch::TlsTrust trust{test::testPki().caFile};
    Fault fault = Fault::None;  // the current run's; read by the seams on the worker
    std::atomic<int> findJavaCalls{0};
    InstallOps ops(trust);
    ops.downloadDirectoryTree = [&](const std::string& url, const std::string& dest, const fetch::FileFn& onFile) {
        if (fault == Fault::MirrorError) return Error::failure("soak: injected mirror error");
        return fetch::downloadDirectoryTree(url, dest, onFile, trust);
    };
    ops.downloadWithProgress = [&](const std::string& url, const std::string& target, const fetch::ProgressFn& p) {
        return fetch::downloadWithProgress(url, target, p, trust);
    };
    ops.findJava = [&](const std::string& root) -> Result<std::string> {
        if (fault == Fault::NoJava && ++findJavaCalls == 2) return fail("file does not exist");
        return state::findJava(root);
    };
    ops.launchLauncher = [&](const state::DataPaths& p) {
        if (fault == Fault::LaunchError) return Error::failure("soak: launch refused");
        return launchLauncher(p);
    };
    const InstallConfig config = installConfigFor(server.base(), "linux/amd64");
    Installer installer(ui, paths, settings, ops, config);

    // The baseline is taken after one warm-up run, once the thread count has been
    // steady for a second: the server's thread pool comes up after it starts listening,
    // and libcurl and OpenSSL set up process-wide state on first use.
    Figures start;
    std::map<std::string, int> outcomes;
    for (std::size_t run = 0; run <= runs; ++run) {
        const bool warmUp = run == 0;
        fault = warmUp || rng() % 2 == 0 ? Fault::None : kFaults[rng() % std::size(kFaults)];
        findJavaCalls = 0;
        fs::remove(javaLog);
        const bool needsMirror = fault == Fault::Tree404 || fault == Fault::MirrorError || fault == Fault::NoJava;
        if (needsMirror || rng() % 2 == 0) fs::remove_all(paths.runtimeDir);
        serverFault = fault;
        SCOPED_TRACE("run " + std::to_string(run) + ": " + name(fault));

        ui.clearLog();
        installer.onInstallTapped(ui);
        ASSERT_TRUE(ui.waitForInstallEnablesPosted(run + 1)) << "run " << run << " never ended";
        ui.runAll();

        const auto batches = ui.batches();
        ASSERT_GE(batches.size(), 2u);
        ASSERT_EQ(batches.back(), test::UiRecorder::Batch{"enable:Install"});
        std::string dialog;
        for (const auto& b : batches) {
            for (const std::string& a : b) {
                if (a.starts_with("dialog:")) dialog = a.substr(7);
            }
        }
        switch (fault) {
            case Fault::None:
                EXPECT_EQ(dialog, "");
                EXPECT_EQ(batches[batches.size() - 2], test::UiRecorder::Batch{"status:Launcher is running"});
                EXPECT_TRUE(test::waitForFakeJavaLog(javaLog).has_value()) << "the launcher did not start";
                break;
            case Fault::Tree404:
                EXPECT_TRUE(dialog.starts_with("error uploading Java: ") && dialog.ends_with("lib/f17 -> http 404"))
                    << dialog;
                EXPECT_FALSE(fs::exists(paths.runtimeDir));
                break;
            case Fault::Jar404: EXPECT_EQ(dialog, "failed to download Launcher.jar: http 404"); break;
            case Fault::JarCut: EXPECT_TRUE(dialog.starts_with("failed to download Launcher.jar: ")) << dialog; break;
            case Fault::MirrorError: EXPECT_EQ(dialog, "error uploading Java: soak: injected mirror error"); break;
            case Fault::NoJava:
                EXPECT_EQ(dialog, "Java downloaded, but java binary not found: file does not exist");
                break;
            case Fault::LaunchError: EXPECT_EQ(dialog, "soak: launch refused"); break;
        }
        if (warmUp) {
            start = steadySample();
            continue;
        }
        ++outcomes[name(fault)];
    }

    // A worker ends just after its last post, and each started launcher's reaper thread
    // when the stand-in java exits; idle server connections close once curl's do.
    const bool threadsBack = settle([&] { return sample().threads <= start.threads; });
    const bool fdsBack = settle([&] { return sample().fds <= start.fds; });
    const Figures end = sample();

    std::printf("soak: outcomes:");
    for (const auto& [what, n] : outcomes) std::printf(" %s %d;", what.c_str(), n);
    std::printf("\nsoak: open descriptors %zu -> %zu, threads %zu -> %zu, RSS %.1f MiB -> %.1f MiB\n", start.fds,
                end.fds, start.threads, end.threads, start.rssKiB / 1024.0, end.rssKiB / 1024.0);
    EXPECT_TRUE(threadsBack);
    EXPECT_TRUE(fdsBack);
    EXPECT_EQ(end.threads, start.threads);
    EXPECT_EQ(end.fds, start.fds);
}

}  // namespace
}  // namespace tw::workflow
