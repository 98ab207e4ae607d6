#include "state/install_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/fs.h"

namespace tw::state {

namespace {

int openDirectory(const std::string& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

InstallLock::InstallLock(const std::string& dataDir) {
    fd_ = openDirectory(dataDir);
    if (fd_ < 0 && errno == ENOENT && fs::makeDirs(dataDir).ok()) fd_ = openDirectory(dataDir);
    // Without a directory there is nothing to guard: the run's own steps then fail
    // with the file system's error.
    if (fd_ < 0) return;
    int rc;
    while ((rc = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        state_ = State::Held;
    } else if (errno == EWOULDBLOCK) {
        state_ = State::Busy;
    }
}

InstallLock::~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace tw::state
