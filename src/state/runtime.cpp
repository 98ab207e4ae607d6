#include "state/runtime.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/fs.h"

namespace tw::state {

namespace {

// One entry as the walk hands it to its test.
struct WalkEntry {
    const std::string& path;  // the root joined with the names below it
    std::string_view rel;     // relative to the root with "/" between names; "" for the root
    std::string_view name;
    bool isDir = false;  // the entry's own kind: a link is never a directory
    bool failed = false; // it could not be examined, or (for a directory) listed
};

enum class WalkStep { Continue, Stop };

struct DirEntry {
    std::string name;
    bool isDir;
};

// The entries of a directory sorted by name in byte order. Returns false when the
// directory cannot be opened or read to the end; `out` then holds what was read before.
// The directory is opened without following a link, so a directory swapped for a link
// after it was examined is not entered either.
bool listDirectory(const std::string& path, std::vector<DirEntry>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    while (true) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (d == nullptr) {
            complete = errno == 0;
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..") continue;
        bool isDir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
            struct stat st {};
            // An entry that vanished or cannot be examined is passed over.
            if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            isDir = S_ISDIR(st.st_mode);
        }
        out.push_back(DirEntry{std::string(name), isDir});
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return complete;
}

std::string_view baseName(std::string_view path) {
    if (path == "/") return path;
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Visits the root, then every entry below it depth-first, a directory before its
// entries and the entries of a directory in byte order of their names. Links are
// never entered. The pending directories live on a heap-allocated stack, so a deep
// tree costs no call stack.
template <class Test>
void walkTree(const std::string& root, Test&& test) {
    const std::string rootPath = fs::cleanPath(root);
    struct stat st {};
    if (root.empty() || ::lstat(rootPath.c_str(), &st) != 0) {
        (void)test(WalkEntry{rootPath, "", baseName(rootPath), false, true});
        return;
    }
    const bool rootIsDir = S_ISDIR(st.st_mode);
    if (test(WalkEntry{rootPath, "", baseName(rootPath), rootIsDir, false}) == WalkStep::Stop) return;
    if (!rootIsDir) return;

    struct Frame {
        std::string path;
        std::string rel;
        std::vector<DirEntry> entries;
        std::size_t next = 0;
    };
    std::vector<Frame> stack;
    // Lists `path` and pushes it; false when the test says stop after a listing failure.
    auto enter = [&](std::string path, std::string rel) {
        Frame frame{std::move(path), std::move(rel), {}, 0};
        if (!listDirectory(frame.path, frame.entries)) {
            const WalkEntry failure{frame.path, frame.rel, baseName(frame.path), true, true};
            if (test(failure) == WalkStep::Stop) return false;
        }
        stack.push_back(std::move(frame));
        return true;
    };

    if (!enter(rootPath, "")) return;
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry& entry = top.entries[top.next++];
        std::string path = fs::joinPath({top.path, entry.name});
        std::string rel = top.rel.empty() ? entry.name : top.rel + "/" + entry.name;
        if (test(WalkEntry{path, rel, entry.name, entry.isDir, false}) == WalkStep::Stop) return;
        // enter() may grow the stack: nothing of `top` is used after it.
        if (entry.isDir && !enter(std::move(path), std::move(rel))) return;
    }
}

bool isProgramPath(std::string_view rel) {
    return rel.starts_with("bin/") || rel.find("/bin/") != std::string_view::npos;
}

}  // namespace

bool isFile(const std::string& path) { return fs::isFile(path); }

Result<std::string> findJava(const std::string& root) {
    std::string fixedPlace = fs::joinPath({root, "bin", "java"});
    if (isFile(fixedPlace)) return fixedPlace;

    std::string found;
    walkTree(root, [&](const WalkEntry& entry) {
        if (entry.failed || entry.isDir) return WalkStep::Continue;
        if (!text::equalsIgnoreAsciiCase(entry.name, "java")) return WalkStep::Continue;
        found = entry.path;
        return WalkStep::Stop;
    });
    if (found.empty()) return fail("file does not exist");
    return found;
}

void makeExecutablesRunnable(const std::string& root) {
    walkTree(root, [](const WalkEntry& entry) {
        if (entry.failed || entry.isDir) return WalkStep::Continue;
        // chmod follows a link: the program it leads to is what must become runnable.
        if (isProgramPath(entry.rel)) (void)::chmod(entry.path.c_str(), 0755);
        return WalkStep::Continue;
    });
}

Result<Manifest> describeTree(const std::string& root) {
    Manifest manifest;
    Error failure;
    walkTree(root, [&](const WalkEntry& entry) {
        if (entry.failed) {
            failure = Error::failure((entry.rel.empty() ? root : entry.path) + ": cannot be read");
            return WalkStep::Stop;
        }
        if (entry.rel.empty()) {
            if (!entry.isDir) failure = Error::fromErrno("opendir", root, ENOTDIR);
            return WalkStep::Continue;
        }
        struct stat st {};
        if (::lstat(entry.path.c_str(), &st) != 0) {
            failure = Error::fromErrno("lstat", entry.path, errno);
            return WalkStep::Stop;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return WalkStep::Continue;
        manifest.push_back(ManifestEntry{
            .path = std::string(entry.rel),
            .isDirectory = S_ISDIR(st.st_mode),
            .mode = st.st_mode & 07777,
            .size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0,
        });
        return WalkStep::Continue;
    });
    if (failure.failed()) return fail(std::move(failure));
    return manifest;
}

}  // namespace tw::state
