#include "state/paths.h"

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <vector>

namespace tw::state {

std::string cleanPath(std::string_view path) {
    const bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> kept;
    std::size_t leadingDotDots = 0;  // ".." a relative path cannot remove
    std::size_t pos = 0;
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

std::string joinPath(std::initializer_list<std::string_view> elements) {
    std::string joined;
    for (std::string_view element : elements) {
        if (element.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += element;
    }
    return joined.empty() ? std::string() : cleanPath(joined);
}

Result<std::string> appDataDir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return fail("$HOME is not defined");
    return joinPath({home, ".local", "share", "velmoran-tarnwhistle"});
}

DataPaths pathsFor(std::string_view dataDir) {
    return DataPaths{
        .dataDir = std::string(dataDir),
        .settingsPath = joinPath({dataDir, "settings.json"}),
        .launcherJar = joinPath({dataDir, "Launcher.jar"}),
        .runtimeDir = joinPath({dataDir, "runtime"}),
    };
}

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Error makeDirs(const std::string& dir) {
    if (isDirectory(dir)) return {};
    // Create each missing prefix in turn, from the top down; a prefix that someone else
    // creates meanwhile is as good as one we made.
    std::size_t pos = 0;
    while (true) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (!prefix.empty() && ::mkdir(prefix.c_str(), 0755) != 0) {
            const int err = errno;
            if (err != EEXIST || !isDirectory(prefix)) return Error::fromErrno("mkdir", prefix, err);
        }
        if (pos == std::string::npos) return {};
    }
}

}  // namespace tw::state
