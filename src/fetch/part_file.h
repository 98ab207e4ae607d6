// The ".part" file that a body is written to before it is renamed over its target.
// Private to the fetch module: nothing outside src/fetch includes it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::fetch {

// One download's ".part" file. Closes (ignoring failures) when destroyed.
class PartFile {
public:
    PartFile() = default;
    ~PartFile();
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Creates the target's parent directories and opens "<target>.part" (created 0666
    // before the umask, truncated if left by an earlier attempt).
    Error open(const std::string& target);
    Error write(std::string_view bytes);
    // Closes the file and renames it over the target.
    Error finish();

private:
    int fd_ = -1;
    std::string target_;
    std::string part_;
};

}  // namespace tw::fetch
