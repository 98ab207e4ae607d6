// Downloading one URL into one file through "<target>.part" and a final rename.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tw::fetch {

// Fraction of the body written so far, 0..1; called on the downloading thread.
using ProgressFn = std::function<void(double)>;

// How requests are verified; by default the build's CA setting.
struct TlsTrust {
    std::string caFile;  // empty: the system's roots
    static TlsTrust fromBuild();
};

Error downloadWithProgress(const std::string& url, const std::string& target,
                           const ProgressFn& progress, const TlsTrust& trust = TlsTrust::fromBuild());

}  // namespace tw::fetch
