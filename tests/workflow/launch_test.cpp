#include "workflow/launch.h"

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_java.h"
#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::workflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Compared as a whole with the returned message, so any change of wording or punctuation has to be
// made on both sides.
constexpr const char* kRuntimeMissing = "Java runtime not found (runtime). Press \u00ABInstall/ Update\u00BB";
constexpr const char* kJarMissing = "Launcher.jar not found. Press \u00ABInstall/ Update\u00BB";


// Resolves symbolic links, and gives an empty string if the path cannot be resolved. Needed for
// the child's cwd, which is expected in resolved form, while its PWD is expected as the data
// directory is spelled.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? buf : "";
}

class LaunchLauncher : public ::testing::Test {
public:  // the case tables' set-up functions use these too
    LaunchLauncher() : paths_(state::pathsFor(tmp_ / "data")), logEnv_("TW_FAKE_JAVA_LOG", log_) {
        fs::create_directories(paths_.dataDir);
    }
    void installJava(const std::string& rel = "bin/java") { test::installFakeJava(paths_.runtimeDir + "/" + rel); }
    void installJar() { test::writeFile(paths_.launcherJar, "PK"); }

    // Declaration order matters: paths_ and log_ are built from tmp_, and logEnv_ from log_.
    // Destruction runs in reverse, so the directory goes last.
    test::TempDir tmp_;
    state::DataPaths paths_;
    std::string log_ = tmp_ / "fake-java.log";
    test::ScopedEnv logEnv_;
};

TEST_F(LaunchLauncher, StartsJavaWithTheJarInTheDataDirectory) {
    installJava();
    installJar();
    // A wrong PWD in the parent shows that the child's value is set afresh and not merely
    // inherited.
    test::ScopedEnv stalePwd("PWD", "/stale/working/directory");
    // The desktop's startup notification was this program's; everything else is passed on.
    test::ScopedEnv startupId("DESKTOP_STARTUP_ID", "launcher-1-host-tarnwhistle_TIME42");
    test::ScopedEnv kept("TW_KEPT", "kept as it is");
    // Names the variables the fake java reports, each as "NAME=value" or "NAME unset".
    test::ScopedEnv listed("TW_FAKE_JAVA_ENV", "DESKTOP_STARTUP_ID TW_KEPT");
    ASSERT_EQ(launchLauncher(paths_).message(), "");

    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value()) << "the fake java never ran";
    const std::vector<std::string> wantArgs{paths_.runtimeDir + "/bin/java", "-jar", paths_.launcherJar};
    EXPECT_EQ(log->args, wantArgs);
    EXPECT_EQ(log->cwd, realPath(paths_.dataDir));
    EXPECT_EQ(log->pwd, paths_.dataDir);
    EXPECT_EQ(log->env, (std::vector<std::string>{"DESKTOP_STARTUP_ID unset", "TW_KEPT=kept as it is"}));
}

TEST_F(LaunchLauncher, HandsOverTheThreeStandardStreamsAndNoOtherDescriptor) {
    installJava();
    installJar();
    test::writeFile(tmp_ / "in", "");
    int leak[2];
    ASSERT_EQ(::pipe(leak), 0);  // without close-on-exec, as a careless library would
    // The link text identifies the pipe itself, so this one string matches either end of it in the
    // child.
    const std::string leakTarget = fs::read_symlink("/proc/self/fd/" + std::to_string(leak[0])).string();

    // Point our own standard streams at files for the span of the start.
    const std::string files[3] = {tmp_ / "in", tmp_ / "out", tmp_ / "err"};
    int saved[3];
    // Empties stdio buffers first, so that earlier test output cannot land in the files whose
    // exact text is checked below.
    std::fflush(nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        // Copies go to descriptor 10 or above, clear of 0 to 2, and close on exec so the child
        // does not inherit them.
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
        const int file = ::open(files[fd].c_str(), fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, fd);
        ::close(file);
    }
    // The result is only stored here. An assertion before the streams are restored would return
    // early and leave the test program writing to the files.
    const Error err = launchLauncher(paths_);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ASSERT_EQ(err.message(), "");

    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->stdinTarget, files[0]);
    EXPECT_EQ(log->stdoutTarget, files[1]);
    EXPECT_EQ(log->stderrTarget, files[2]);
    for (const std::string& target : log->fdTargets) EXPECT_NE(target, leakTarget);
    // What it prints reaches the files that were our own output and error.
    for (const std::string& file : {files[1], files[2]}) {
        std::string text;
        // The log can be complete before the output arrives, so each file is polled until it has
        // text or 30 seconds pass.
        for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(10ms)) {
            text = test::readFile(file);
            if (!text.empty()) break;
        }
        EXPECT_EQ(text, "fake-java: started\n") << file;
    }
    ::close(leak[0]);
    ::close(leak[1]);
}

TEST_F(LaunchLauncher, FailuresNameTheirCause) {
    struct Case {
        const char* name;
        std::function<void(LaunchLauncher&)> setUp;
        std::string want;
    };
    const std::string runtime = paths_.runtimeDir;
    const Case cases[] = {
        {"nothing installed", [](LaunchLauncher&) {}, kRuntimeMissing},
        {"archive without runtime", [](LaunchLauncher& t) { t.installJar(); }, kRuntimeMissing},
        {"runtime without archive", [](LaunchLauncher& t) { t.installJava(); }, kJarMissing},
        {"archive is a dangling link",
         [](LaunchLauncher& t) {
             t.installJava();
             // The link exists but its target does not, and this must read the same as no archive
             // at all.
             ASSERT_EQ(::symlink("nowhere", t.paths_.launcherJar.c_str()), 0);
         },
         kJarMissing},
        {"java found by the walk is not executable",
         [](LaunchLauncher& t) {
             // Not at bin/java, so it has to be found by searching; the path in the expected
             // message proves which file was chosen.
             t.installJava("lib/java");
             ASSERT_EQ(::chmod((t.paths_.runtimeDir + "/lib/java").c_str(), 0644), 0);
             t.installJar();
         },
         "start " + runtime + "/lib/java: Permission denied"},
        {"dangling link at the fixed place",
         [](LaunchLauncher& t) {
             fs::create_directories(t.paths_.runtimeDir + "/bin");
             // Here the dangling link counts as a runtime found, so the failure comes from the
             // start itself and not from the missing-runtime check.
             ASSERT_EQ(::symlink("nowhere", (t.paths_.runtimeDir + "/bin/java").c_str()), 0);
             t.installJar();
         },
         "start " + runtime + "/bin/java: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so each begins by clearing what the last one installed.
        // Removing something absent is no error.
        fs::remove_all(paths_.runtimeDir);
        fs::remove(paths_.launcherJar);
        c.setUp(*this);
        EXPECT_EQ(launchLauncher(paths_).message(), c.want);
    }
    // Absence cannot be waited for; this pause gives a wrongly started child time to write its
    // log.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(log_)) << "no case may start anything";
}

TEST_F(LaunchLauncher, ADirectoryNamedLauncherJarPasses) {
    installJava();
    fs::create_directories(paths_.launcherJar);
    ASSERT_EQ(launchLauncher(paths_).message(), "");
    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->args.size(), 3u);
    EXPECT_EQ(log->args[2], paths_.launcherJar);
}

// Returns the one-letter state, or an empty string once the process is gone. The name in
// parentheses may itself contain spaces or parentheses, so the last ')' is the anchor: in "42
// (java) S 1" it is at index 8, and the state at 10.
std::string processState(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return "";
    const auto close = stat.rfind(')');
    return close == std::string::npos ? "?" : stat.substr(close + 2, 1);
}

TEST_F(LaunchLauncher, AnExitedLauncherIsReapedAndOtherChildrenAreLeftAlone) {
    installJava();
    installJar();
    // A child of our own that exits at once; its status must still be ours to collect.
    const pid_t own = ::fork();
    ASSERT_GE(own, 0);
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent.
    if (own == 0) ::_exit(7);

    ASSERT_EQ(launchLauncher(paths_).message(), "");
    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value());
    ASSERT_GT(log->pid, 0);
    std::string state = processState(log->pid);
    // An exited but unreaped process keeps its entry with state Z, so only an empty state proves
    // it was collected.
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !state.empty() && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
        state = processState(log->pid);
    }
    EXPECT_EQ(state, "") << "the launcher is still there in state " << state;

    int status = 0;
    // Had the launch code waited for any child, this status would be gone and waitpid would fail.
    ASSERT_EQ(::waitpid(own, &status, 0), own);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST_F(LaunchLauncher, ARelativeDataDirectoryIsMadeAbsoluteForTheChild) {
    const std::string oldCwd = fs::current_path().string();
    ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
    const state::DataPaths rel = state::pathsFor("rel/data");
    fs::create_directories(rel.dataDir);
    test::installFakeJava(rel.runtimeDir + "/bin/java");
    test::writeFile(rel.launcherJar, "PK");
    const Error err = launchLauncher(rel);
    // The working directory belongs to the whole process, so it is put back before any assertion
    // on the result can end the test.
    ASSERT_EQ(::chdir(oldCwd.c_str()), 0);
    ASSERT_EQ(err.message(), "");

    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value());
    const std::string absData = tmp_ / "rel/data";
    // Program and archive must still be found from inside the data directory.
    const std::vector<std::string> wantArgs{absData + "/runtime/bin/java", "-jar", absData + "/Launcher.jar"};
    EXPECT_EQ(log->args, wantArgs);
    EXPECT_EQ(log->pwd, absData);
    EXPECT_EQ(log->cwd, realPath(absData));
}

TEST_F(LaunchLauncher, FromAWorkerThreadThatBlocksSignals) {
    installJava();
    installJar();
    // Starts as a failure, so an empty message later proves that the worker stored a result.
    Error err = Error::failure("not run");
    std::thread worker([&] {
        // A blocked-signal mask survives both fork and exec, so without a reset the child would
        // start with these signals blocked.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        err = launchLauncher(paths_);
    });
    worker.join();
    ASSERT_EQ(err.message(), "");
    const auto log = test::waitForFakeJavaLog(log_);
    ASSERT_TRUE(log.has_value());
    // The mask in hexadecimal, 16 digits for 64 signals; all zeros means none is blocked.
    EXPECT_EQ(log->sigBlk, "0000000000000000");
}

}  // namespace
}  // namespace tw::workflow
