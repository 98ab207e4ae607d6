/*
 * Tidies paths as text and wraps the POSIX calls that create directories, write, sync and rename,
 * turning errno into an Error. The sync and rename functions first ask a process-wide test hook,
 * which can make them fail before they touch the disk. Each step stands alone: a caller that needs
 * a replaced file to survive a crash runs writeAll, syncData, renamePath and then syncDirectory on
 * the parent.
 */
#include "core/fs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "core/testing/disk_hook.h"

namespace tw::fs {

// Works on the text alone, so ".." after a symbolic link drops the link's name rather than
// following it. "a/./b//../c" becomes "a/c", "../x/.." becomes "..", and an empty path becomes
// ".".
std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t leadingDotDots = 0;  // ".." a relative path cannot remove
    std::size_t pos = 0;
    // pos may equal the size, as after a trailing slash; that last element is empty and skipped,
    // and pos then passes the end.
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view element = path.substr(pos, end - pos);
        pos = end + 1;
        if (element.empty() || element == ".") continue;
        if (element != "..") {
            kept.push_back(element);
            continue;
        }
        // A ".." cancels the nearest kept name. With none left, a relative path must remember it,
        // while a rooted one drops it: "/../a" is "/a".
        if (!kept.empty()) {
            kept.pop_back();
        } else if (!rooted) {
            ++leadingDotDots;
        }
    }

    std::string out;
    if (rooted) out = "/";
    for (std::size_t i = 0; i < leadingDotDots; ++i) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += "..";
    }
    for (std::string_view element : kept) {
        if (!out.empty() && out.back() != '/') out += '/';
        out += element;
    }
    return out.empty() ? "." : out;
}

// A later element with a leading slash does not restart the path: "a" and "/b" give "a/b". With
// nothing but empty elements the result stays empty, where cleanPath would give ".".
std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += element;
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

// "a//b" gives "a", "/a" and "/" give "/", and a bare name gives an empty string. A trailing slash
// counts as a separator, so "a/b/" gives "a/b".
std::string parentDir(std::string_view path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos) return {};
    const auto end = path.find_last_not_of('/', slash);
    if (end == std::string_view::npos) return "/";
    return std::string(path.substr(0, end + 1));
}

Error makeDirs(const std::string& dir) {
    // Walk up to the nearest entry that exists, then create the missing ones downwards.
    // A path that exists costs one stat.
    std::vector<std::string> missing;
    for (std::string at = dir; !at.empty();) {
        struct stat st {};
        // Any stat failure counts as missing; if the cause is something else, such as a denied
        // permission, the mkdir below reports it.
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error::fromErrno("mkdir", at, ENOTDIR);
            break;
        }
        std::string parent = parentDir(at);
        missing.push_back(std::move(at));
        if (parent == missing.back()) break;  // "/" itself cannot be examined
        at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) == 0) continue;
        // Saved because isDirectory calls stat, which may overwrite errno.
        const int saved = errno;
        // Someone made it meanwhile, or an "a/b/.." step names one made just before.
        if (isDirectory(*it)) continue;
        return Error::fromErrno("mkdir", *it, saved);
    }
    return {};
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        // write may take only part of the bytes, so the loop drops what was taken and goes on with
        // the rest.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::fromErrno("write", path, errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

namespace {

// The tests' hook. A production run only ever reads the flag.
std::atomic<bool> hooked{false};
std::mutex hookMutex;
DiskHook hook;

// The errno the hook asks the operation to fail with, or 0. errno is set to it, as the
// failing call would have set it.
int askHook(DiskOp::Kind kind, const std::string& path, const std::string& to = {}) {
    if (!hooked.load(std::memory_order_acquire)) return 0;
    const std::lock_guard lock(hookMutex);
    // Tested again under the lock, as the hook may have been cleared since the flag was read. It
    // runs with the mutex held, so it must not call back into these operations.
    const int injected = hook ? hook(DiskOp{kind, path, to}) : 0;
    if (injected != 0) errno = injected;
    return injected;
}

int openDirectory(const std::string& dir) {
    // An empty name means the current directory, matching what parentDir returns for a bare file
    // name.
    return ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens `dir`, runs `sync` on it, closes it: the first failure.
template <class Sync>
Error syncOpenedDirectory(const std::string& dir, const char* operation, Sync sync) {
    const int fd = openDirectory(dir);
    if (fd < 0) return Error::fromErrno("open", dir, errno);
    Error err;
    // The Error is built before close, which could change errno.
    if (sync(fd) != 0) err = Error::fromErrno(operation, dir, errno);
    ::close(fd);
    return err;
}

}  // namespace

void setDiskHookForTests(DiskHook newHook) {
    const std::lock_guard lock(hookMutex);
    hook = std::move(newHook);
    hooked.store(static_cast<bool>(hook), std::memory_order_release);
}

Error syncData(int fd, const std::string& path) {
    // An injected EINTR is returned at once; only a real one is retried below.
    if (const int injected = askHook(DiskOp::Kind::SyncData, path)) return Error::fromErrno("fdatasync", path, injected);
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return Error::fromErrno("fdatasync", path, errno);
    }
    return {};
}

Error syncDirectory(const std::string& dir) {
    if (const int injected = askHook(DiskOp::Kind::SyncDirectory, dir)) return Error::fromErrno("fsync", dir, injected);
    return syncOpenedDirectory(dir, "fsync", [](int fd) { return ::fsync(fd); });
}

Error syncFileSystem(const std::string& dir) {
    if (const int injected = askHook(DiskOp::Kind::SyncFileSystem, dir)) {
        return Error::fromErrno("syncfs", dir, injected);
    }
    return syncOpenedDirectory(dir, "syncfs", [](int fd) { return ::syncfs(fd); });
}

Error renamePath(const std::string& from, const std::string& to) {
    const std::string both = from + " " + to;
    if (const int injected = askHook(DiskOp::Kind::Rename, from, to)) return Error::fromErrno("rename", both, injected);
    if (std::rename(from.c_str(), to.c_str()) != 0) return Error::fromErrno("rename", both, errno);
    return {};
}

// stat follows symbolic links, so a dangling link does not exist here, and isFile and isDirectory
// judge the link's target. A path that cannot be examined also gives false.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace tw::fs
