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

// What the walk does, told as it happens: for a publisher's check of a download server
// (tarnwhistle-check), which must see what a player's install would do with it. The
// install passes none. Every call runs on the mirroring thread, in the walk's order, and
// nothing an observer does changes what the walk does.
class MirrorObserver {
public:
    virtual ~MirrorObserver() = default;

    enum class LinkVerdict {
        Followed,              // a node of the walk, new to it
        AlreadyVisited,        // resolves to a URL text already in the walk: no request
        Skipped,               // blank, "#...", "javascript:...", "..", "../" or "/"
        DoesNotResolve,        // not a URL reference the parser takes
        NotSinglePathElement,  // its name is empty, ".", ".." or holds "/"
    };
    struct Link {
        const std::string& listingURL;  // the listing's final URL, which its links resolve against
        const std::string& text;        // as written in the page, character references and all
        LinkVerdict verdict;
        const std::string& resolvedURL;  // empty when it does not resolve
        const std::string& name;         // the local name (Followed); else what the link would be named
    };
    // Each link of a listing, in page order, before the walk follows it.
    virtual void link(const Link&) {}

    enum class StoredAs { File, PageNotListing, Listing };
    struct Node {
        const std::string& url;       // as requested: the visited key
        const std::string& finalURL;  // after redirects
        const std::string& dest;      // its local path
        StoredAs storedAs;
    };
    // A node's response, judged, before it is stored: a failure to store it follows as
    // the run's error.
    virtual void node(const Node&) {}

    struct Refusal {
        const std::string& url;
        long status;            // 503 or 429
        long retryAfterSeconds;  // -1 without a Retry-After in seconds
        bool madeAhead;         // a request made ahead of the walk, asked again at its turn
    };
    // A request the server refused with 503 or 429.
    virtual void refused(const Refusal&) {}
};

Error downloadDirectoryTree(std::string rootURL, const std::string& destDir, const FileFn& onFile,
                            const TlsTrust& trust, MirrorEngine engine = MirrorEngine::Pipelined,
                            MirrorObserver* observer = nullptr);

}  // namespace tw::fetch
