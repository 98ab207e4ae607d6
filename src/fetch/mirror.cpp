// The mirror walks the tree depth-first in page order with an explicit stack of
// listings, so a server that hands out an endless chain of new listing URLs cannot
// exhaust the call stack. One HTTP client serves the whole run, so its connections are
// reused across the many small requests of a tree.
//
//   SequentialSource  one request at a time, each made when the walk reaches its node
//   Crawler           visited set, fetchNode and store for one URL, run() for the walk
//
// The walk decides everything (visited, names, what is stored where, the order of
// onFile) in pre-order and stores every node itself (part_file.h); a source only
// answers "what is the response for this URL", with a body, never with a path. The
// walk's own response goes through a NodeSink (node_response.h).
// The pipelined source (pipeline.cpp) answers from requests it made ahead of time.
#include "fetch/mirror.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "curl_request.h"
#include "fetch/http.h"
#include "fetch/links.h"
#include "node_source.h"
#include "part_file.h"

namespace tw::fetch {

namespace detail {

Result<JudgedLink> judgeLink(const std::string& base, const std::string& link) {
    using Verdict = MirrorObserver::LinkVerdict;
    if (skipLink(link)) return JudgedLink{Verdict::Skipped, {}, {}};
    auto resolved = resolveURL(base, link);
    if (!resolved) return JudgedLink{Verdict::DoesNotResolve, {}, {}};
    auto name = mirrorName(link, *resolved);
    if (!name) return fail(std::move(name.error()));
    if (name->empty()) return JudgedLink{Verdict::NotSinglePathElement, std::move(*resolved), {}};
    return JudgedLink{Verdict::Followed, std::move(*resolved), std::move(*name)};
}

Result<std::optional<FollowedLink>> followLink(const std::string& base, const std::string& link) {
    auto judged = judgeLink(base, link);
    if (!judged) return fail(std::move(judged.error()));
    if (judged->verdict != MirrorObserver::LinkVerdict::Followed) return std::nullopt;
    return FollowedLink{std::move(judged->url), std::move(judged->name)};
}


}  // namespace detail

namespace {

using detail::Links;
using detail::NodeBody;
using detail::NodeSink;
using detail::Position;

// A listing whose links are still being followed.
struct Listing {
    std::string base;  // the final URL of its response: links resolve against it
    std::string dir;   // its local directory
    Links links;
    std::size_t next = 0;
    Position pos;
};

// One request at a time, made when the walk reaches its node.
class SequentialSource final : public detail::NodeSource {
public:
    explicit SequentialSource(const TlsTrust& trust) : client_(trust) {}

    Result<NodeBody> fetch(const std::string& url, const Position&, NodeSink& sink) override {
        if (Error err = client_.get(url, sink); err.failed()) return fail(std::move(err));
        return NodeBody{};
    }

    void listingEntered(const std::string&, const Position&) override {}
    bool releaseAhead() override { return false; }

private:
    HttpClient client_;
};

class Crawler {
public:
    Crawler(const FileFn& onFile, const detail::SourceMaker& makeSource, MirrorObserver* observer)
        : onFile_(onFile), observer_(observer) {
        source_ = makeSource(visited_);
    }

    Error run(const std::string& rootURL, const std::string& destDir) {
        std::vector<Listing> stack;
        {
            auto root = fetchNode(rootURL, destDir, Position{});
            if (!root) return root.error();
            if (*root) stack.push_back(std::move(**root));
        }
        while (!stack.empty()) {
            Listing& top = stack.back();
            if (top.next == top.links->size()) {
                stack.pop_back();
                continue;
            }
            const std::size_t index = top.next++;
            auto link = detail::judgeLink(top.base, (*top.links)[index]);
            if (!link) return link.error();
            if (observer_) observeLink(top, (*top.links)[index], *link);
            if (link->verdict != MirrorObserver::LinkVerdict::Followed) continue;
            Position pos = top.pos;
            pos.push_back(static_cast<std::uint32_t>(index));
            auto child = fetchNode(link->url, fs::joinPath({top.dir, link->name}), std::move(pos));
            if (!child) return child.error();
            // push_back may move `top`; nothing refers to it past this point.
            if (*child) stack.push_back(std::move(**child));
        }
        return {};
    }

private:
    void observeLink(const Listing& listing, const std::string& text, const detail::JudgedLink& link) {
        using Verdict = MirrorObserver::LinkVerdict;
        Verdict verdict = link.verdict;
        if (verdict == Verdict::Followed && visited_.contains(std::string(text::trimSpace(link.url))))
            verdict = Verdict::AlreadyVisited;
        // The name a link passed over would have had, to say why it was.
        const std::string name =
            verdict == Verdict::NotSinglePathElement ? deriveName(text, link.url) : link.name;
        observer_->link({listing.base, text, verdict, link.url, name});
    }

    void observeNode(const std::string& url, const std::string& finalURL, const std::string& dest,
                     MirrorObserver::StoredAs storedAs) {
        if (observer_) observer_->node({url, finalURL, dest, storedAs});
    }

    // Handles one URL: a file or a plain page is stored at `dest`; a listing becomes the
    // directory `dest` and is handed back so that the walk follows its links.
    Result<std::optional<Listing>> fetchNode(std::string_view urlText, const std::string& dest, Position pos) {
        const std::string url(text::trimSpace(urlText));
        if (url.empty()) return std::optional<Listing>{};
        if (!visited_.insert(url).second) return std::optional<Listing>{};
        for (;;) {
            int errnum = 0;
            auto stored = store(url, dest, pos, errnum);
            if (stored) return stored;
            // Out of room while bodies were held ahead: those may be what filled the
            // disk or the descriptor table, so the node is fetched and stored again
            // with nothing held. Only a failure with nothing held counts.
            if (!outOfRoom(errnum) || !source_->releaseAhead()) return stored;
        }
    }

    // Everything of one node that touches the disk, in the walk's order: the response,
    // then the file, the page or the listing's directory.
    Result<std::optional<Listing>> store(const std::string& url, const std::string& dest, Position& pos,
                                         int& errnum) {
        NodeSink sink(url, dest, observer_);
        auto body = source_->fetch(url, pos, sink);
        if (!body) {
            errnum = sink.lastErrno();
            return fail(std::move(body.error()));
        }
        switch (body->kind) {
            case NodeBody::Kind::Streamed:
                if (!sink.isPage()) {
                    observeNode(url, sink.finalURL(), dest, MirrorObserver::StoredAs::File);
                    if (Error err = sink.finishFile(); err.failed()) {
                        errnum = sink.lastErrno();
                        return fail(std::move(err));
                    }
                    return fileStored(url);
                }
                body->page = sink.takePage();
                body->finalURL = sink.finalURL();
                break;
            case NodeBody::Kind::Held:
                observeNode(url, body->finalURL, dest, MirrorObserver::StoredAs::File);
                if (Error err = storeHeldBody(dest, body->file, errnum); err.failed()) return fail(std::move(err));
                return fileStored(url);
            case NodeBody::Kind::Page:
                break;
        }
        const bool judged = body->links != nullptr;
        if (!judged && !isDirectoryListing(body->page)) {
            observeNode(url, body->finalURL, dest, MirrorObserver::StoredAs::PageNotListing);
            if (Error err = writePage(dest, body->page, errnum); err.failed()) return fail(std::move(err));
            return fileStored(url);
        }
        observeNode(url, body->finalURL, dest, MirrorObserver::StoredAs::Listing);
        if (Error err = makeListingDir(dest, errnum); err.failed()) return fail(std::move(err));
        Listing listing;
        listing.base = std::move(body->finalURL);
        listing.dir = dest;
        listing.links = judged ? std::move(body->links)
                               : std::make_shared<const std::vector<std::string>>(extractLinks(body->page));
        listing.pos = std::move(pos);
        source_->listingEntered(listing.dir, listing.pos);
        return std::optional<Listing>(std::move(listing));
    }

    Result<std::optional<Listing>> fileStored(const std::string& url) {
        if (Error err = reportFile(url); err.failed()) return fail(std::move(err));
        return std::optional<Listing>{};
    }

    Error reportFile(const std::string& url) {
        if (!onFile_) return {};
        return detail::callGuarded(url, [&] { onFile_(url); });
    }

    detail::Visited visited_;
    std::unique_ptr<detail::NodeSource> source_;
    const FileFn& onFile_;
    MirrorObserver* observer_;
};

}  // namespace

namespace detail {

Error walkTree(std::string rootURL, const std::string& destDir, const FileFn& onFile, const SourceMaker& makeSource,
               MirrorObserver* observer) {
    if (rootURL.empty() || rootURL.back() != '/') rootURL.push_back('/');
    Crawler c(onFile, makeSource, observer);
    // Cleaned once here, so every local path below it is clean as well.
    return c.run(rootURL, fs::cleanPath(destDir));
}

}  // namespace detail

Error downloadDirectoryTree(std::string rootURL, const std::string& destDir, const FileFn& onFile,
                            const TlsTrust& trust, MirrorEngine engine, MirrorObserver* observer) {
    return detail::walkTree(
        std::move(rootURL), destDir, onFile,
        [&](const detail::Visited& visited) -> std::unique_ptr<detail::NodeSource> {
            if (engine == MirrorEngine::Sequential) return std::make_unique<SequentialSource>(trust);
            return detail::makePipelinedSource(trust, visited, observer);
        },
        observer);
}

}  // namespace tw::fetch
