// One file in the cache directory: read whole at start-up, replaced whole later. What it
// holds can always be made again, so every failure reads as "nothing kept" and a write
// that fails is dropped; a reader never sees half a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::state {

// The file's bytes; empty when it is missing, unreadable, not a regular file, or larger
// than `maxBytes`.
std::string readCacheFile(const std::string& path, std::size_t maxBytes);

// Replaces the file with `bytes` (written beside it, then renamed over it), making its
// directory first. False when that failed; the old file, if any, is then left as it was.
bool replaceCacheFile(const std::string& path, std::string_view bytes);

}  // namespace tw::state
