#include "fetch/part_file.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"

namespace tw::fetch {

PartFile::~PartFile() {
    if (fd_ >= 0) ::close(fd_);
}

Error PartFile::open(const std::string& target) {
    target_ = target;
    part_ = target + ".part";
    if (Error err = fs::makeDirs(fs::parentDir(target)); err.failed()) return err;
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Error::fromErrno("open", part_, errno);
    return {};
}

Error PartFile::write(std::string_view bytes) { return fs::writeAll(fd_, bytes, part_); }

Error PartFile::finish() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::fromErrno("close", part_, errno);
    if (::rename(part_.c_str(), target_.c_str()) != 0)
        return Error::fromErrno("rename", part_ + " " + target_, errno);
    return {};
}

}  // namespace tw::fetch
