// The mirror's walk and what it asks for nodes: the pieces shared by its two ways of
// fetching them, one request at a time or many in flight. The walk itself (visited set,
// pre-order, what is stored where) is the same for both; only the NodeSource differs.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "clock.h"
#include "core/error.h"
#include "fetch/http.h"
#include "fetch/mirror.h"
#include "node_response.h"
#include "part_file.h"

namespace tw::fetch::detail {

// Where a node stands in the walk: the index of the link followed at each level, so
// that comparing two positions compares their pre-order.
using Position = std::vector<std::uint32_t>;

using Links = std::shared_ptr<const std::vector<std::string>>;

// A link of a listing that the walk follows: its resolved URL and its local name. Empty
// for a link that is skipped, that does not resolve, or whose name is not a single path
// element; mirrorName's failure for a name that no file can bear. The walk and anything
// that looks ahead of it go by this one rule.
struct FollowedLink {
    std::string url;
    std::string name;
};
Result<std::optional<FollowedLink>> followLink(const std::string& base, const std::string& link);

// The same rule with its reason: what the walk does with a link and why. `url` is empty
// for a link that does not resolve; `name` is the name the walk would give it.
struct JudgedLink {
    MirrorObserver::LinkVerdict verdict;
    std::string url;
    std::string name;
};
Result<JudgedLink> judgeLink(const std::string& base, const std::string& link);

// What a source hands the walk for a node; never a place on disk.
struct NodeBody {
    enum class Kind {
        Streamed,  // through the walk's own NodeSink: a page in it, or a file in its ".part"
        Page,      // a page fetched ahead
        Held,      // a file body fetched ahead, complete
    };
    Kind kind = Kind::Streamed;
    std::string page;
    std::string finalURL;
    // Set when the page was already judged a listing and its links extracted.
    Links links;
    HeldBody file;
};

class NodeSource {
public:
    virtual ~NodeSource() = default;
    // The response for `url`, new to the walk's visited set; a response the source has
    // no body for in hand goes through `sink`.
    virtual Result<NodeBody> fetch(const std::string& url, const Position& pos, NodeSink& sink) = 0;
    // The walk has made the directory of the listing at `pos` and follows its links next.
    virtual void listingEntered(const std::string& dir, const Position& pos) = 0;
    // Lets go of everything held ahead of the walk (bodies, their descriptors and disk
    // space, requests in flight) and looks no further ahead until the next fetch has
    // ended; false when nothing was held. For a store that ran out of room.
    virtual bool releaseAhead() = 0;
};

// The walk's visited set, read by a source that looks ahead.
using Visited = std::unordered_set<std::string>;

class Transport;

// For tests: choices of the engine made fixed, instead of as the link shows.
struct Tuning {
    // Connections to a multiplexing server; 0: as the link shows.
    std::size_t connections = 0;
    // Big bodies race a copy of themselves once the link shows losses.
    bool rivals = true;
};

// Many requests in flight (pipeline.cpp): over libcurl, or over `transport` with the
// time of `clock`, which must outlive the source. `observer`, if any, hears of the
// refusals of requests made ahead.
std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited,
                                                MirrorObserver* observer = nullptr);
std::unique_ptr<NodeSource> makePipelinedSource(Transport& transport, Clock& clock, const Visited& visited,
                                                Tuning tuning = {});

// The walk of downloadDirectoryTree (mirror.cpp) over the source that `makeSource` makes
// for its visited set, told to `observer` if there is one.
using SourceMaker = std::function<std::unique_ptr<NodeSource>(const Visited&)>;
Error walkTree(std::string rootURL, const std::string& destDir, const FileFn& onFile, const SourceMaker& makeSource,
               MirrorObserver* observer = nullptr);

}  // namespace tw::fetch::detail
