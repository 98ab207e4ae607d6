// The install lock of a data directory, taken by a second, real process
// (tw_test_hold_lock, from hold_lock.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace tw::test {

// Holds the lock on `dir` in a child process from construction until release() or
// kill(), or until it is destroyed.
class LockHolder {
public:
    explicit LockHolder(const std::string& dir);
    ~LockHolder();
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // True once the child holds the lock; false when it could not take it.
    bool holding() const { return holding_; }
    // Ends the child by closing its standard input: it lets go and exits.
    void release();
    // Ends the child with SIGKILL, so that nothing of its own lets the lock go.
    void kill();

private:
    void reap();
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool holding_ = false;
};

enum class LockProbe { Free, Busy, Error };
// Whether another process could take the lock on `dir` now (it lets it go at once).
LockProbe probeInstallLock(const std::string& dir);

}  // namespace tw::test
