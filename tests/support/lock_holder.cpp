/*
 * Puts the install lock in the hands of a real second process by running the helper program as a
 * child. The constructor starts it in hold mode and reads its output until it reports the lock or
 * exits. From then on the child lives as long as the write end of its standard input is open here,
 * and release(), kill() and the destructor all end by closing that end and reaping. The probe runs
 * the helper in try mode and reads the answer from its exit status.
 */
#include "support/lock_holder.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace tw::test {

namespace {

// Starts the helper with `mode` and `dir`; its standard input and output are pipes when
// asked for, else inherited.
pid_t spawnHelper(const char* mode, const std::string& dir, int* toChild, int* fromChild) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (toChild && ::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (fromChild && ::pipe2(out, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the copies at 0 and 1, while the O_CLOEXEC originals vanish at
    // exec. If the child kept the write end of its own input pipe, it would never see the end of
    // file that tells it to let go.
    if (toChild) ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (fromChild) ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = TW_HOLD_LOCK_PATH;
    std::string modeArg = mode;
    std::string dirArg = dir;
    std::vector<char*> argv{path.data(), modeArg.data(), dirArg.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (toChild) {
        ::close(in[0]);
        *toChild = in[1];
    }
    // The child's end must be closed here too, or the read in the constructor would not see end of
    // file when the helper exits without a word.
    if (fromChild) {
        ::close(out[1]);
        *fromChild = out[0];
    }
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << rc;
        return -1;
    }
    return pid;
}

int waitExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

LockHolder::LockHolder(const std::string& dir) {
    int fromChild = -1;
    pid_ = spawnHelper("hold", dir, &toChild_, &fromChild);
    if (pid_ < 0) return;
    // "locked\n" once it holds the lock; end of file when it gave up.
    char buf[16];
    std::string said;
    ssize_t n;
    while ((n = ::read(fromChild, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) said.append(buf, static_cast<std::size_t>(n));
        if (said.find('\n') != std::string::npos) break;
    }
    ::close(fromChild);
    // A helper that finds the lock busy exits without printing, so `said` stays empty and this is
    // false. The child is still reaped later, by release().
    holding_ = said == "locked\n";
}

LockHolder::~LockHolder() { release(); }

void LockHolder::release() {
    // Close before reaping: the helper waits on this pipe, so waiting for it first would block.
    // The -1 values make a second call do nothing.
    if (toChild_ >= 0) ::close(toChild_);
    toChild_ = -1;
    reap();
}

void LockHolder::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    release();
}

void LockHolder::reap() {
    if (pid_ > 0) waitExit(pid_);
    pid_ = -1;
    holding_ = false;
}

LockProbe probeInstallLock(const std::string& dir) {
    const pid_t pid = spawnHelper("try", dir, nullptr, nullptr);
    if (pid < 0) return LockProbe::Error;
    switch (waitExit(pid)) {
        case 0:
            return LockProbe::Free;
        case 3:
            return LockProbe::Busy;
        default:
            return LockProbe::Error;
    }
}

}  // namespace tw::test
