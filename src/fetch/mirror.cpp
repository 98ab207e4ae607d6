// The mirror walks the tree depth-first in page order with an explicit stack of
// listings, so a server that hands out an endless chain of new listing URLs cannot
// exhaust the call stack. One HTTP client serves the whole run, so its connections are
// reused across the many small requests of a tree.
//
//   NodeSink      one response: status test, then a page in memory or a file on disk
//   Crawler       visited set, fetchNode for one URL, run() for the walk
#include "fetch/mirror.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>
#include <vector>

#include "core/fs.h"
#include "core/text.h"
#include "fetch/http.h"
#include "fetch/links.h"
#include "fetch/part_file.h"

namespace tw::fetch {

namespace {

// Listing pages are small; the cap only keeps a hostile server from filling memory
// with a "page". Files of any size are streamed to disk instead.
constexpr std::int64_t kMaxPageBytes = std::int64_t{64} << 20;

class NodeSink final : public ResponseSink {
public:
    NodeSink(const std::string& url, const std::string& dest) : url_(url), dest_(dest) {}

    Error onHead(const ResponseHead& head) override {
        if (head.status < 200 || head.status > 299) {
            // Concatenated rather than formatted twice: the URL may itself hold "%d".
            return Error::failure(url_ + " -> http " + std::to_string(head.status), errorCodeForStatus(head.status));
        }
        finalURL_ = head.effectiveURL;
        isPage_ = text::toLowerUnicode(head.contentType).find("text/html") != std::string::npos;
        if (isPage_) {
            if (head.declaredLength > kMaxPageBytes) return pageTooLarge();
            if (head.declaredLength > 0) page_.reserve(static_cast<std::size_t>(head.declaredLength));
            return {};
        }
        return part_.open(dest_);
    }

    Error onBody(std::string_view chunk) override {
        if (!isPage_) return part_.write(chunk);
        if (static_cast<std::int64_t>(page_.size() + chunk.size()) > kMaxPageBytes) return pageTooLarge();
        page_.append(chunk);
        return {};
    }

    bool isPage() const { return isPage_; }
    std::string& page() { return page_; }
    const std::string& finalURL() const { return finalURL_; }
    Error finishFile() { return part_.finish(); }

private:
    Error pageTooLarge() const {
        return Error::failure(text::replaceFirstS("%s: HTML page larger than 64 MiB", url_));
    }

    const std::string& url_;
    const std::string& dest_;
    bool isPage_ = false;
    std::string page_;
    std::string finalURL_;
    PartFile part_;
};

Error writeWholeFile(const std::string& path, std::string_view bytes) {
    if (Error err = fs::makeDirs(fs::parentDir(path)); err.failed()) return err;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error::fromErrno("open", path, errno);
    Error err = fs::writeAll(fd, bytes, path);
    if (::close(fd) != 0 && err.ok()) err = Error::fromErrno("close", path, errno);
    return err;
}

// A listing whose links are still being followed.
struct Listing {
    std::string base;  // the final URL of its response: links resolve against it
    std::string dir;   // its local directory
    std::vector<std::string> links;
    std::size_t next = 0;
};

class Crawler {
public:
    Crawler(const TlsTrust& trust, const FileFn& onFile) : client_(trust), onFile_(onFile) {}

    Error run(const std::string& rootURL, const std::string& destDir) {
        std::vector<Listing> stack;
        {
            auto root = fetchNode(rootURL, destDir);
            if (!root) return root.error();
            if (*root) stack.push_back(std::move(**root));
        }
        while (!stack.empty()) {
            Listing& top = stack.back();
            if (top.next == top.links.size()) {
                stack.pop_back();
                continue;
            }
            const std::string& link = top.links[top.next++];
            if (skipLink(link)) continue;
            auto resolved = resolveURL(top.base, link);
            if (!resolved) continue;
            std::string name = deriveName(link, *resolved);
            if (!isSinglePathElement(name)) continue;
            auto child = fetchNode(*resolved, fs::joinPath({top.dir, name}));
            if (!child) return child.error();
            // push_back may move `top`; nothing refers to it past this point.
            if (*child) stack.push_back(std::move(**child));
        }
        return {};
    }

private:
    // Handles one URL: a file or a plain page is stored at `dest`; a listing becomes the
    // directory `dest` and is handed back so that the walk follows its links.
    Result<std::optional<Listing>> fetchNode(std::string_view urlText, const std::string& dest) {
        const std::string url(text::trimSpace(urlText));
        if (url.empty()) return std::optional<Listing>{};
        if (!visited_.insert(url).second) return std::optional<Listing>{};

        NodeSink sink(url, dest);
        if (Error err = client_.get(url, sink); err.failed()) return fail(std::move(err));

        if (!sink.isPage()) {
            if (Error err = sink.finishFile(); err.failed()) return fail(std::move(err));
            if (onFile_) onFile_(url);
            return std::optional<Listing>{};
        }
        if (!isDirectoryListing(sink.page())) {
            if (Error err = writeWholeFile(dest, sink.page()); err.failed()) return fail(std::move(err));
            if (onFile_) onFile_(url);
            return std::optional<Listing>{};
        }
        if (Error err = fs::makeDirs(dest); err.failed()) return fail(std::move(err));
        Listing listing;
        listing.base = sink.finalURL();
        listing.dir = dest;
        listing.links = extractLinks(sink.page());
        return std::optional<Listing>(std::move(listing));
    }

    HttpClient client_;
    std::unordered_set<std::string> visited_;
    const FileFn& onFile_;
};

}  // namespace

Error downloadDirectoryTree(std::string rootURL, const std::string& destDir, const FileFn& onFile,
                            const TlsTrust& trust) {
    if (rootURL.empty() || rootURL.back() != '/') rootURL.push_back('/');
    Crawler c(trust, onFile);
    // Cleaned once here, so every local path below it is clean as well.
    return c.run(rootURL, fs::cleanPath(destDir));
}

}  // namespace tw::fetch
