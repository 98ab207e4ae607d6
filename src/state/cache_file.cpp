#include "state/cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/fs.h"

namespace tw::state {

std::string readCacheFile(const std::string& path, std::size_t maxBytes) {
    // O_NONBLOCK: a FIFO planted in the cache does not hang the start.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= maxBytes) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // A file that shrank meanwhile is taken as torn.
        if (got != bytes.size()) bytes.clear();
    }
    ::close(fd);
    return bytes;
}

bool replaceCacheFile(const std::string& path, std::string_view bytes) {
    if (fs::makeDirs(fs::parentDir(path)).failed()) return false;
    // Another instance may write the same file at the same moment: each its own name.
    const std::string aside = path + ".new-" + std::to_string(::getpid());
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool written = fs::writeAll(fd, bytes, aside).ok();
    if (::close(fd) != 0 || !written || ::rename(aside.c_str(), path.c_str()) != 0) {
        ::unlink(aside.c_str());
        return false;
    }
    return true;
}

}  // namespace tw::state
