// Storage of downloaded bodies: the one place that opens "<target>.part", writes it and
// renames it over the target, and that writes a page that is not a listing. Every way a
// body arrives (streamed, already on disk in an anonymous file, or in memory) goes
// through here, so a leftover ".part" of any kind, a setgid directory or a mount point
// below the destination give the same result whichever way the body came.
// Private to the fetch module: nothing outside src/fetch includes it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::fetch {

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
    // Appends the whole of `fd` (read from offset 0), in the kernel where it can.
    Error copyFrom(int fd);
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

// Stores a body that is already complete in the anonymous file `fd`, made in the
// directory `madeIn`, as PartFile would store it streamed. Where no "<target>.part"
// stands and `madeIn` gives a new file what the target's directory would give it (the
// same file system, the same setgid group, no default ACL on either), the anonymous
// file is linked in as the ".part"; otherwise the bytes are copied through
// PartFile::open. `errnum` gets the system's reason of a failure.
Error storeHeldBody(const std::string& target, int fd, const std::string& madeIn, int& errnum);

// A page that is not a listing: written whole at `target`, mode 0644, no ".part".
Error writePage(const std::string& target, std::string_view bytes, int& errnum);

// A listing's directory, with its ancestors.
Error makeListingDir(const std::string& dir, int& errnum);

}  // namespace tw::fetch
