// The Java runtime tree under runtimeDir: finding `java`, making programs runnable.
#pragma once

#include <string>

#include "core/error.h"
#include "state/manifest.h"

namespace tw::state {

// True when `path`, links followed, names a regular file (fs::isFile).
bool isFile(const std::string& path);

// root/bin/java when that is a regular file; otherwise the first entry named "java"
// (any letter case, not a directory) in a pre-order walk sorted by name that never
// enters links. Fails only with "file does not exist".
Result<std::string> findJava(const std::string& root);

// Sets mode 0755 on every non-directory entry below a directory named "bin".
// Every failure is passed over.
void makeExecutablesRunnable(const std::string& root);

// Every directory and regular file below `root`, in the same walk's order, links not
// followed, each with its own mode and size: what the manifest records. Other kinds
// (the mirror makes none) are left out. Fails when `root` cannot be examined, is not a
// directory, or a directory below it cannot be listed, or an entry cannot be examined.
Result<Manifest> describeTree(const std::string& root);

}  // namespace tw::state
