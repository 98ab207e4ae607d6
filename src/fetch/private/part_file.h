// Storage of downloaded bodies: the one place that opens "<target>.part", writes it and
// renames it over the target, and that writes a page that is not a listing. Every way a
// body arrives (streamed, already on disk in an anonymous file, or in memory) goes
// through here, so a leftover ".part" of any kind, a setgid directory or a mount point
// below the destination give the same result whichever way the body came.
//
//   PartFile       one ".part" file: open as the walk opens it, write, rename
//   Spool          bodies fetched ahead, in extents of one anonymous file
//   storeHeldBody  a complete body fetched ahead, stored as PartFile would store it
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tw::fetch {

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// The errors that say "out of room" rather than "cannot": a full disk or quota, no
// descriptor left. Something else holding space or descriptors may be the cause.
bool outOfRoom(int errnum);

// One download's ".part" file. Closes (ignoring failures) when destroyed. After a
// failure, lastErrno() is the system's reason, or 0.
class PartFile {
public:
    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Creates the target's parent directories and opens "<target>.part" (created 0666
    // before the umask, truncated if left by an earlier attempt; a leftover is written
    // through, whatever it is).
    Error open(const std::string& target);
    Error write(std::string_view bytes);
    // Appends `length` bytes of `fd` from `offset` (the rest of it for -1), in the kernel
    // where it can.
    Error copyFrom(int fd, std::int64_t offset = 0, std::int64_t length = -1);
    // Brings what was written to stable storage (fdatasync), for a file that must be
    // whole under its name after a power cut.
    Error sync();
    // Closes the file and renames it over the target.
    Error finish();
    // Closes the file, if open, and leaves it where it is.
    void close();

    int lastErrno() const { return errno_; }

private:
    Error failed(std::string_view operation, const std::string& path, int errnum);

    int fd_ = -1;
    std::string target_;
    std::string part_;
    int errno_ = 0;
};

// Bodies fetched ahead of their turn, in one anonymous file made in `dir` when the first
// is written: each body is a list of extents of it, so that holding one costs no
// descriptor of its own. The bytes of a body are given back (a hole punched) once it is
// stored or dropped.
class Spool {
public:
    struct Extent {
        std::int64_t offset;
        std::int64_t length;
    };
    using Extents = std::vector<Extent>;

    explicit Spool(std::string dir) : dir_(std::move(dir)) {}
    // Adds `bytes` to the end of `body`, which belongs to this spool's current file.
    Error append(Extents& body, std::string_view bytes);
    // The current file; bodies of an earlier one (before reset) are gone.
    std::uint64_t generation() const { return generation_; }
    void release(std::uint64_t generation, const Extents& body);
    // Closes the file, and every body in it is gone with it.
    void reset();
    int fd() const { return fd_.get(); }
    // It holds space on the disk: some of its pages may not have been given back.
    bool inUse() const { return fd_.get() >= 0; }

private:
    std::string dir_;
    Fd fd_;
    std::int64_t end_ = 0;
    std::uint64_t generation_ = 1;
};

// A complete file body fetched ahead: in an anonymous file of its own, made in the
// directory `madeIn`, or in extents of a spool, which it gives back when it goes.
class HeldBody {
public:
    HeldBody() = default;
    HeldBody(Fd file, std::string madeIn) : file_(std::move(file)), madeIn_(std::move(madeIn)) {}
    HeldBody(Spool& spool, Spool::Extents extents)
        : spool_(&spool), generation_(spool.generation()), extents_(std::move(extents)) {}
    HeldBody(HeldBody&& o) noexcept { *this = std::move(o); }
    HeldBody& operator=(HeldBody&& o) noexcept {
        if (this != &o) {
            release();
            file_ = std::move(o.file_);
            madeIn_ = std::move(o.madeIn_);
            spool_ = std::exchange(o.spool_, nullptr);
            generation_ = o.generation_;
            extents_ = std::move(o.extents_);
        }
        return *this;
    }
    ~HeldBody() { release(); }

    int file() const { return file_.get(); }
    const std::string& madeIn() const { return madeIn_; }
    // The spool's file and the extents in it; -1 when the body is not in a spool, or the
    // spool's file is gone.
    int spoolFd() const { return spool_ && spool_->generation() == generation_ ? spool_->fd() : -1; }
    const Spool::Extents& extents() const { return extents_; }

private:
    void release() {
        if (spool_) spool_->release(generation_, extents_);
        spool_ = nullptr;
        extents_.clear();
    }

    Fd file_;
    std::string madeIn_;
    Spool* spool_ = nullptr;
    std::uint64_t generation_ = 0;
    Spool::Extents extents_;
};

// Stores a body fetched ahead as PartFile would store it streamed. Where the body has a
// file of its own, no "<target>.part" stands and `madeIn` gives a new file what the
// target's directory would give it (the same file system, the same setgid group, no
// default ACL on either), that file is linked in as the ".part"; otherwise the bytes are
// copied through PartFile::open. `errnum` gets the system's reason of a failure.
Error storeHeldBody(const std::string& target, const HeldBody& body, int& errnum);

// A page that is not a listing: written whole at `target`, mode 0644, no ".part".
Error writePage(const std::string& target, std::string_view bytes, int& errnum);

// A listing's directory, with its ancestors.
Error makeListingDir(const std::string& dir, int& errnum);

}  // namespace tw::fetch
