// The Java runtime tree under runtimeDir: finding `java`, making programs runnable.
#pragma once

#include <string>

#include "core/error.h"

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

}  // namespace tw::state
