#include "workflow/launch.h"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/fs.h"
#include "core/texts.h"
#include "state/runtime.h"

extern char** environ;

namespace tw::workflow {

namespace {

// `path` resolved against the working directory, so that it means the same inside the
// child, which starts in dataDir. Left as it is when the working directory is unknown.
std::string absolutePath(const std::string& path) {
    if (path.starts_with('/')) return path;
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return path;
        buf.resize(buf.size() * 2);
    }
    return fs::joinPath({buf.data(), path});
}

// The launcher is never waited for, but an exited one must not stay a zombie for as
// long as the window is open. A detached thread per child waits for that pid only, so
// no other child of the process is reaped behind its owner's back.
void reapInBackground(pid_t pid) {
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the exited launcher stays a zombie until we exit, which is
        // harmless; the start itself succeeded.
    }
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attr_);
    }
    ~SpawnSetup() {
        ::posix_spawnattr_destroy(&attr_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// Starts `program -jar jar` in dataDir with this process's environment (PWD set to the
// absolute dataDir, without DESKTOP_STARTUP_ID) and its standard streams, and lets it run on by itself. A failure
// names `program` as the caller gave it.
Error startDetached(const std::string& program, const std::string& jar, const std::string& dataDir) {
    // Paths are relative only when HOME is. They would then be looked up from the
    // child's own working directory, which is dataDir, not ours: make them absolute,
    // also in argv[0], where a program may look for its own installation.
    const std::string dir = absolutePath(dataDir);
    const std::string execPath = absolutePath(program);
    const std::string jarPath = absolutePath(jar);

    std::vector<std::string> args{execPath, "-jar", jarPath};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::string pwd = "PWD=" + dir;
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (entry.starts_with("PWD=")) continue;
        // The desktop's startup notification id was this program's: the window ends that
        // sequence. A launcher that found it would end it again, or show its own window
        // as part of it (GTK drops it from the environment for the same reason).
        if (entry.starts_with("DESKTOP_STARTUP_ID=")) continue;
        envp.push_back(*e);
    }
    envp.push_back(pwd.data());
    envp.push_back(nullptr);

    SpawnSetup setup;
    ::posix_spawn_file_actions_addchdir_np(&setup.actions_, dir.c_str());
    // Only the three standard streams are handed down; descriptors this process holds
    // (the display connection, download sockets) stay ours.
    ::posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);
    // The calling thread may block signals (a worker thread); the launcher starts clean.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&setup.attr_, &none);
    ::posix_spawnattr_setflags(&setup.attr_, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    // glibc reports a failed chdir or exec in the child through this return value.
    const int err = ::posix_spawn(&pid, execPath.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
    if (err != 0) return Error::fromErrno("start", program, err);
    reapInBackground(pid);
    return {};
}

}  // namespace

Error launchLauncher(const state::DataPaths& paths) {
    const Result<std::string> java = state::findJava(paths.runtimeDir);
    if (!java) return Error::failure(texts::kRuntimeNotFound);
    if (!fs::exists(paths.launcherJar)) {
        return Error::failure(texts::kLauncherNotFound);
    }
    return startDetached(*java, paths.launcherJar, paths.dataDir);
}

}  // namespace tw::workflow
