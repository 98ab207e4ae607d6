// Mirroring a tree of directory-index pages into a local directory.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "fetch/http.h"

namespace tw::fetch {

// The requested URL of a file just stored; called on the mirroring thread.
using FileFn = std::function<void(const std::string& url)>;

// How the mirror fetches. Both leave the same files, make the same onFile calls in the
// same order on the calling thread, and fail with the same error at the same node.
enum class MirrorEngine {
    // Requests overlap in time: many in flight on one multiplexed connection (spread over
    // several on a link that loses packets), or on up to 6 HTTP/1.1 connections; fetched
    // ahead of the walk and stored in the walk's order.
    Pipelined,
    // One request at a time, each when the walk reaches its node.
    Sequential,
};

Error downloadDirectoryTree(std::string rootURL, const std::string& destDir, const FileFn& onFile,
                            const TlsTrust& trust, MirrorEngine engine = MirrorEngine::Pipelined);

}  // namespace tw::fetch
