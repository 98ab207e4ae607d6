// One install run at a time per data directory, across processes.
#pragma once

#include <string>

namespace tw::state {

// An exclusive flock(2) on the data directory itself, so that no file appears for it.
// Taken once, without waiting; held while the object lives. The kernel drops it when
// its descriptor closes, so it also ends with the process, however that ends.
class InstallLock {
public:
    enum class State {
        Held,      // this run holds the lock
        Busy,      // another process holds it
        Unlocked,  // the directory cannot be opened or locked; the run goes on without
    };

    // Creates `dataDir` (with its parents) when it is missing, then tries the lock.
    explicit InstallLock(const std::string& dataDir);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    State state() const { return state_; }

private:
    int fd_ = -1;
    State state_ = State::Unlocked;
};

}  // namespace tw::state
