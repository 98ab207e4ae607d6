// Downloading one URL into one file through "<target>.part" and a final rename.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::fetch {

// Fraction of the body written so far, 0..1; called on the downloading thread.
using ProgressFn = std::function<void(double)>;

// How requests are verified; by default the build's CA setting.
struct TlsTrust {
    std::string caFile;  // empty: the system's roots
    static TlsTrust fromBuild();
};

// Fetches `url` into `target`. The body goes to "<target>.part" as it arrives (created
// 0666 before the umask, truncated if left by an earlier attempt) and is renamed over
// `target` only after a clean end, so an existing target stays whole through every
// failure. `progress`, if set, is called after every chunk written when the response
// declares a length (not for chunked or compressed bodies). A status outside 200..299
// fails with "http %d" and touches nothing on disk.
Error downloadWithProgress(const std::string& url, const std::string& target,
                           const ProgressFn& progress, const TlsTrust& trust = TlsTrust::fromBuild());

namespace detail {

// Creates `dir` and its missing parents with mode 0755 before the umask.
Error makeDirs(const std::string& dir);
// The directory part of `path` ("" when there is none).
std::string parentDir(const std::string& path);

// The ".part" file of one download. Closes (ignoring failures) when destroyed.
class PartFile {
public:
    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Creates the target's parent directories and opens "<target>.part", truncated.
    Error open(const std::string& target);
    Error write(std::string_view bytes);
    // Closes the file and renames it over the target.
    Error finish();

private:
    int fd_ = -1;
    std::string target_;
    std::string part_;
};

}  // namespace detail
}  // namespace tw::fetch
