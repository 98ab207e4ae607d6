// Downloading one URL into one file through "<target>.part" and a final rename.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "fetch/http.h"

namespace tw::fetch {

// Fraction of the body written so far, 0..1; called on the downloading thread.
using ProgressFn = std::function<void(double)>;

// Fetches `url` into `target`. The body goes to "<target>.part" as it arrives (created
// 0666 before the umask, truncated if left by an earlier attempt) and is renamed over
// `target` only after a clean end, so an existing target stays whole through every
// failure. `progress`, if set, is called after every chunk written when the response
// declares a length (not for chunked or compressed bodies). A status outside 200..299
// fails with "http %d" and touches nothing on disk.
Error downloadWithProgress(const std::string& url, const std::string& target, const ProgressFn& progress,
                           const TlsTrust& trust);

}  // namespace tw::fetch
