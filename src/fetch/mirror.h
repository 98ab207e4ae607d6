// Mirroring a tree of directory-index pages into a local directory.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "fetch/http.h"

namespace tw::fetch {

// The requested URL of a file just stored; called on the mirroring thread.
using FileFn = std::function<void(const std::string& url)>;

Error downloadDirectoryTree(std::string rootURL, const std::string& destDir, const FileFn& onFile,
                            const TlsTrust& trust);

}  // namespace tw::fetch
