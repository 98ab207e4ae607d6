#include "part_file.h"

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/fs.h"

namespace tw::fetch {

// Disk space or quota for the first two, the process's or the system's descriptor table for the
// others; 0, meaning no system error, gives false.
bool outOfRoom(int errnum) { return errnum == ENOSPC || errnum == EDQUOT || errnum == EMFILE || errnum == ENFILE; }

namespace {

// The failing call of fs:: leaves its errno; nothing between it and here makes a call
// that could change it on success.
Error noteErrno(Error err, int& errnum) {
    errnum = err.failed() ? errno : 0;
    return err;
}

}  // namespace

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

PartFile::~PartFile() { close(); }

// Leaves the ".part" on disk. Resetting fd_ makes a second call, or the destructor after finish(),
// do nothing.
void PartFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Error PartFile::failed(std::string_view operation, const std::string& path, int errnum) {
    errno_ = errnum;
    return Error::fromErrno(operation, path, errnum);
}

Error PartFile::open(const std::string& target) {
    // Drops the descriptor of an earlier attempt, so one object can be opened again.
    close();
    errno_ = 0;
    target_ = target;
    part_ = target + ".part";
    if (Error err = noteErrno(fs::makeDirs(fs::parentDir(target)), errno_); err.failed()) return err;
    fd_ = ::open(part_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return failed("open", part_, errno);
    return {};
}

Error PartFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take less than asked: if it accepts 4 of 10 bytes, the loop goes on with
        // the remaining 6.
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed("write", part_, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Error PartFile::copyFrom(int from, std::int64_t offset, std::int64_t length) {
    loff_t at = offset;
    const std::int64_t end = length < 0 ? INT64_MAX : offset + length;
    auto left = [&] { return static_cast<std::size_t>(std::min<std::int64_t>(end - at, std::int64_t{1} << 30)); };
    // In the kernel first; a pair of files it cannot copy between (another file system
    // on an old kernel, a FIFO) takes the plain way from where it stopped.
    while (at < end) {
        const ssize_t n = ::copy_file_range(from, &at, fd_, nullptr, left(), 0);
        if (n > 0) continue;
        if (n == 0) return {};
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            return failed("write", part_, errno);
        break;
    }
    char buf[65536];
    while (at < end) {
        const ssize_t n = ::pread(from, buf, std::min(sizeof buf, left()), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("read", "anonymous file", errno);
        if (n == 0) return {};
        if (Error err = write(std::string_view(buf, static_cast<std::size_t>(n))); err.failed()) return err;
        at += n;
    }
    return {};
}

Error PartFile::sync() {
    if (Error err = fs::syncData(fd_, part_); err.failed()) {
        errno_ = errno;
        return err;
    }
    return {};
}

Error PartFile::finish() {
    // Cleared before closing, because Linux frees the number even when close fails and the
    // destructor could otherwise close a descriptor that has since reused it.
    const int fd = fd_;
    fd_ = -1;
    // Some write errors surface only at close, so it comes before the rename and a failure leaves
    // the target untouched.
    if (::close(fd) != 0) return failed("close", part_, errno);
    if (::rename(part_.c_str(), target_.c_str()) != 0) return failed("rename", part_ + " " + target_, errno);
    return {};
}

namespace {

bool hasDefaultAcl(const std::string& dir) {
    // Size 0 only asks whether the attribute exists. Just ENODATA counts as no; any other error is
    // taken as a possible ACL, which leads to the copy.
    return ::getxattr(dir.c_str(), "system.posix_acl_default", nullptr, 0) >= 0 || errno != ENODATA;
}

// A file created in `a` gets what one created in `b` would get: its group and its ACL.
bool sameCreation(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    // A hard link cannot cross devices, and a set-group-ID directory hands its own group to new
    // files, so the groups matter only when that bit is set.
    if (sa.st_dev != sb.st_dev || (sa.st_mode & S_ISGID) != (sb.st_mode & S_ISGID)) return false;
    if ((sa.st_mode & S_ISGID) && sa.st_gid != sb.st_gid) return false;
    return !hasDefaultAcl(a) && !hasDefaultAcl(b);
}

}  // namespace

Error storeHeldBody(const std::string& target, const HeldBody& body, int& errnum) {
    errnum = 0;
    const std::string part = target + ".part";
    struct stat st {};
    if (body.file() >= 0 && ::lstat(part.c_str(), &st) != 0 && errno == ENOENT &&
        sameCreation(body.madeIn(), fs::parentDir(target))) {
        // The open would have created the ".part" here, as the anonymous file was.
        const std::string self = "/proc/self/fd/" + std::to_string(body.file());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, part.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            if (::rename(part.c_str(), target.c_str()) == 0) return {};
            errnum = errno;
            return Error::fromErrno("rename", part + " " + target, errnum);
        }
    }
    PartFile file;
    Error err = file.open(target);
    if (body.file() >= 0) {
        if (err.ok()) err = file.copyFrom(body.file());
    } else if (err.ok() && body.spoolFd() < 0 && !body.extents().empty()) {
        err = Error::failure("the body fetched ahead is gone");
    } else {
        for (const Spool::Extent& e : body.extents()) {
            if (err.ok()) err = file.copyFrom(body.spoolFd(), e.offset, e.length);
        }
    }
    if (err.ok()) err = file.finish();
    errnum = file.lastErrno();
    return err;
}

// ---- Spool ---------------------------------------------------------------------------

namespace {

constexpr std::int64_t kPage = 4096;

}  // namespace

Error Spool::append(Extents& body, std::string_view bytes) {
    if (bytes.empty()) return {};
    if (fd_.get() < 0) {
        fd_ = Fd(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (fd_.get() < 0) return Error::fromErrno("open", "anonymous file", errno);
        end_ = 0;
    }
    // A body starts on a page of its own, so that the pages it filled can be given back
    // whole once it is stored.
    const bool continues = !body.empty() && body.back().offset + body.back().length == end_;
    if (!continues) end_ = (end_ + kPage - 1) / kPage * kPage;
    const std::int64_t at = end_;
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done, at + static_cast<std::int64_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::fromErrno("write", "anonymous file", errno);
        done += static_cast<std::size_t>(n);
    }
    end_ += static_cast<std::int64_t>(bytes.size());
    if (!body.empty() && body.back().offset + body.back().length == at)
        body.back().length += static_cast<std::int64_t>(bytes.size());
    else
        body.push_back(Extent{at, static_cast<std::int64_t>(bytes.size())});
    return {};
}

void Spool::release(std::uint64_t generation, const Extents& body) {
    if (fd_.get() < 0 || generation != generation_) return;
    // Where holes cannot be punched, the space comes back when the spool is closed.
    for (const Extent& e : body) ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, e.offset, e.length);
}

void Spool::reset() {
    fd_.reset();
    end_ = 0;
    ++generation_;
}

Error writePage(const std::string& target, std::string_view bytes, int& errnum) {
    if (Error err = noteErrno(fs::makeDirs(fs::parentDir(target)), errnum); err.failed()) return err;
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        errnum = errno;
        return Error::fromErrno("open", target, errnum);
    }
    Error err = noteErrno(fs::writeAll(fd, bytes, target), errnum);
    // Closes in either case, but reports the close error only when the write succeeded, so the
    // first cause is kept.
    if (::close(fd) != 0 && err.ok()) {
        errnum = errno;
        err = Error::fromErrno("close", target, errnum);
    }
    return err;
}

Error makeListingDir(const std::string& dir, int& errnum) { return noteErrno(fs::makeDirs(dir), errnum); }

}  // namespace tw::fetch
