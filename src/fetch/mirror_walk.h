// Private to the mirror: the pieces shared by its two ways of fetching nodes, one
// request at a time or many in flight. The walk itself (visited set, pre-order, what is
// stored where) is the same for both; only NodeSource differs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "fetch/http.h"
#include "fetch/part_file.h"

namespace tw::fetch::detail {

// Listing pages are small; the cap only keeps a hostile server from filling memory
// with a "page". Files of any size are streamed to disk instead.
inline constexpr std::int64_t kMaxPageBytes = std::int64_t{64} << 20;

// Where a node stands in the walk: the index of the link followed at each level, so
// that comparing two positions compares their pre-order.
using Position = std::vector<std::uint32_t>;

using Links = std::shared_ptr<const std::vector<std::string>>;

// "<url> -> http <status>", or success for a 2xx.
Error statusError(const std::string& url, long status);
bool isPageType(const std::string& contentType);
Error pageTooLarge(const std::string& url);

struct NodeBody;

// A link of a listing that the walk follows: its resolved URL and its local name. Empty
// for a link that is skipped, that does not resolve, or whose name is not a single path
// element; mirrorName's failure for a name that no file can bear. The walk and anything
// that looks ahead of it go by this one rule.
struct FollowedLink {
    std::string url;
    std::string name;
};
Result<std::optional<FollowedLink>> followLink(const std::string& base, const std::string& link);

// One response of the walk's own turn: status test, then a page in memory or a file
// through "<dest>.part" on disk.
class NodeSink final : public ResponseSink {
public:
    NodeSink(const std::string& url, const std::string& dest) : url_(url), dest_(dest) {}

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;

    // After a response without failure: the file stored under its final name, or the page.
    Result<NodeBody> finish();

private:
    const std::string& url_;
    const std::string& dest_;
    bool isPage_ = false;
    std::string page_;
    std::string finalURL_;
    PartFile part_;
};

// What the walk gets for a node once its response is in.
struct NodeBody {
    // False: a file, already stored under its final name.
    bool isPage = false;
    std::string page;
    std::string finalURL;
    // Set when the page was already judged a listing and its links extracted.
    Links links;
};

class NodeSource {
public:
    virtual ~NodeSource() = default;
    // Requests `url` for the node at `dest`; the URL is new to the walk's visited set.
    virtual Result<NodeBody> fetch(const std::string& url, const std::string& dest, const Position& pos) = 0;
    // The walk has made the directory of a listing and follows its links next.
    virtual void listingEntered(const std::string& dir) = 0;
};

// The walk's visited set, read by a source that looks ahead.
using Visited = std::unordered_set<std::string>;

// Many requests in flight on one client; see pipeline.cpp.
std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited);

}  // namespace tw::fetch::detail
