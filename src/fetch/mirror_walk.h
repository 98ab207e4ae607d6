// Private to the mirror: the pieces shared by its two ways of fetching nodes, one
// request at a time or many in flight. The walk itself (visited set, pre-order, what is
// stored where) is the same for both; only NodeSource differs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "fetch/http.h"
#include "fetch/mirror.h"
#include "fetch/part_file.h"
#include "fetch_limits.h"

namespace tw::fetch::detail {

// Where a node stands in the walk: the index of the link followed at each level, so
// that comparing two positions compares their pre-order.
using Position = std::vector<std::uint32_t>;

using Links = std::shared_ptr<const std::vector<std::string>>;

// "<url> -> http <status>", or success for a 2xx.
Error statusError(const std::string& url, long status);
bool isPageType(const std::string& contentType);
Error pageTooLarge(const std::string& url);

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

// Tells `observer`, if any, of a response refused with 503 or 429.
void noteRefusal(MirrorObserver* observer, const std::string& url, const ResponseHead& head, bool madeAhead);

// One response of the walk's own request, fed by a source: status test, then a page in
// memory or a file streamed through "<dest>.part". Only the walk makes one.
class NodeSink final : public ResponseSink {
public:
    NodeSink(const std::string& url, const std::string& dest, MirrorObserver* observer)
        : url_(url), dest_(dest), observer_(observer) {}

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;

    bool isPage() const { return isPage_; }
    // The status of the final response, once its head is in; 0 before.
    long status() const { return status_; }
    long retryAfter() const { return retryAfter_; }
    const std::string& page() const { return page_; }
    std::string takePage() { return std::move(page_); }
    const std::string& finalURL() const { return finalURL_; }
    // After a response without failure: the file renamed over its target.
    Error finishFile() { return part_.finish(); }

    // The system's reason of the last failure, if it was the system's: set by the
    // ".part" file, or by the source for a transport failure (a socket's EMFILE).
    int lastErrno() const { return errno_ ? errno_ : part_.lastErrno(); }
    void noteErrno(int errnum) { errno_ = errnum; }
    // Forgets a response that failed, for another attempt: its ".part" stays open no
    // longer, and the next response truncates it as the first did.
    void reset() {
        part_.close();
        isPage_ = false;
        status_ = 0;
        page_.clear();
        finalURL_.clear();
        errno_ = 0;
    }

private:
    const std::string& url_;
    const std::string& dest_;
    MirrorObserver* observer_;
    bool isPage_ = false;
    long status_ = 0;
    long retryAfter_ = -1;
    std::string page_;
    std::string finalURL_;
    PartFile part_;
    int errno_ = 0;
};

// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// What a source hands the walk for a node; never a place on disk.
struct NodeBody {
    enum class Kind {
        Streamed,  // through the walk's own NodeSink: a page in it, or a file in its ".part"
        Page,      // a page fetched ahead
        Held,      // a file body fetched ahead, whole in an anonymous file
    };
    Kind kind = Kind::Streamed;
    std::string page;
    std::string finalURL;
    // Set when the page was already judged a listing and its links extracted.
    Links links;
    Fd file;
    // The directory the anonymous file was made in.
    std::string fileDir;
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

// Many requests in flight on one client; see pipeline.cpp.
std::unique_ptr<NodeSource> makePipelinedSource(const TlsTrust& trust, const Visited& visited,
                                                MirrorObserver* observer = nullptr);

}  // namespace tw::fetch::detail
