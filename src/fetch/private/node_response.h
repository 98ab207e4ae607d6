// How a response becomes a node, whoever asked for it: the status test, then a page held
// in memory or a file body handed to its destination as it arrives. The walk's own
// request writes the file to its ".part" (NodeSink); a request made ahead of its turn to
// a body held until then (pipeline.cpp). Only the destination differs.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fetch/http.h"
#include "fetch/mirror.h"
#include "part_file.h"

namespace tw::fetch::detail {

// "<url> -> http <status>", or success for a 2xx.
Error statusError(const std::string& url, long status);
// A Content-Type that makes the response a page.
bool isPageType(const std::string& contentType);

// Where a file body goes while it arrives.
class FileDestination {
public:
    virtual ~FileDestination() = default;
    // The response is a file of `declaredLength` bytes (-1: not known).
    virtual Error open(std::int64_t declaredLength) = 0;
    virtual Error write(std::string_view bytes) = 0;
};

// Room for the bytes of pages held in memory ahead of the walk. The walk's own pages
// need none: the walk holds one page at a time.
class PageRoom {
public:
    virtual ~PageRoom() = default;
    virtual bool roomFor(std::int64_t bytes) const = 0;
    virtual void add(std::int64_t bytes) = 0;
};

// Who asked for a response: the walk at the node's turn, or a request made ahead of it.
enum class AskedBy { Walk, Ahead };

class NodeResponse final : public ResponseSink {
public:
    // `observer`, if any, hears of a response refused with 503 or 429.
    NodeResponse(const std::string& url, FileDestination& file, PageRoom* pages, MirrorObserver* observer,
                 AskedBy askedBy)
        : url_(url), file_(file), pages_(pages), observer_(observer), askedBy_(askedBy) {}

    Error onHead(const ResponseHead& head) override;
    Error onBody(std::string_view chunk) override;

    // The status of the final response, once its head is in; 0 before.
    long status() const { return status_; }
    long retryAfter() const { return retryAfter_; }
    bool isPage() const { return isPage_; }
    const std::string& page() const { return page_; }
    std::string takePage() { return std::move(page_); }
    // The URL that produced the response, after redirects: a listing's links resolve
    // against it.
    const std::string& finalURL() const { return finalURL_; }
    // The destination failed: the failure is ours, and says nothing about the server.
    bool ourFailure() const { return ourFailure_; }
    // Forgets a response, for another attempt.
    void reset();

private:
    const std::string& url_;
    FileDestination& file_;
    PageRoom* pages_;
    MirrorObserver* observer_;
    AskedBy askedBy_;
    long status_ = 0;
    long retryAfter_ = -1;
    bool isPage_ = false;
    bool ourFailure_ = false;
    std::string page_;
    std::string finalURL_;
};

// The walk's own response for a node: a file goes to "<dest>.part".
class NodeSink final : public ResponseSink, private FileDestination {
public:
    NodeSink(const std::string& url, const std::string& dest, MirrorObserver* observer)
        : dest_(dest), response_(url, *this, nullptr, observer, AskedBy::Walk) {}

    Error onHead(const ResponseHead& head) override { return response_.onHead(head); }
    Error onBody(std::string_view chunk) override { return response_.onBody(chunk); }

    const NodeResponse& response() const { return response_; }
    bool isPage() const { return response_.isPage(); }
    std::string takePage() { return response_.takePage(); }
    const std::string& finalURL() const { return response_.finalURL(); }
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
        response_.reset();
        errno_ = 0;
    }

private:
    Error open(std::int64_t) override { return part_.open(dest_); }
    Error write(std::string_view bytes) override { return part_.write(bytes); }

    const std::string& dest_;
    PartFile part_;
    NodeResponse response_;
    int errno_ = 0;
};

}  // namespace tw::fetch::detail
