// Real faults for the fault and security tests: a file system that fills up, a
// certificate that has expired, a plain-HTTP listener that must never be reached.
//
//   SmallDisk       a directory on a file system of its own, 64 KiB large
//   FileSizeLimit   RLIMIT_FSIZE for a span of code, so write(2) fails with EFBIG
//   makeCertificate a server certificate of the test CA with chosen validity dates
//   PlainListener   a TCP port on 127.0.0.1 that counts the connections made to it
//   pathsBelow      every path below a directory, for "nothing escaped" checks
//   TreeServer      a loopback HTTPS server answering from a table of paths
#pragma once

#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/tls_server.h"

namespace tw::test {

// A 64 KiB tmpfs mounted on a fresh temp directory, unmounted again when destroyed.
// Mounting needs CAP_SYS_ADMIN; `mounted()` is false (and `reason()` says why) where the
// sandbox refuses it.
class SmallDisk {
public:
    enum class Access { ReadWrite, ReadOnly };
    explicit SmallDisk(Access access = Access::ReadWrite);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string reason_;
    bool mounted_ = false;
};

// While alive, no file of this process (or of a child it starts) may grow beyond
// `bytes`: a write that would cross the limit writes what fits, the next one fails with
// EFBIG. SIGXFSZ is ignored meanwhile, so the failure is an error return, not a kill.
// Only the soft limit is lowered, so it can be raised again.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    struct sigaction oldAction_ {};
};

struct CertificateFiles {
    std::string certFile;  // leaf followed by the test CA
    std::string keyFile;
};

// A certificate for localhost and 127.0.0.1, signed by testPki()'s CA, valid from
// `notBeforeDays` to `notAfterDays` days from now (negative: in the past). Made with
// the OpenSSL library, since the openssl 3.0 command line cannot date a certificate
// back. Written to `dir` as <name>.pem and <name>.key.
CertificateFiles makeCertificate(const std::string& dir, const std::string& name, long notBeforeDays,
                                 long notAfterDays);

// A listening socket on 127.0.0.1 that counts the connections made to it and closes
// each at once, so that a client that should never have come fails fast instead of
// waiting for an answer.
class PlainListener {
public:
    PlainListener();
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    int port() const { return port_; }
    int connections() const { return count_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> count_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Every path below `root`, absolute, not following links; directories included.
std::set<std::string> pathsBelow(const std::string& root);

// A server whose answers come from a table keyed by the decoded request path; anything
// else is a 404. Listings are index pages with one link per entry.
class TreeServer {
public:
    // Presents testPki()'s good certificate, or `cert` when given.
    explicit TreeServer(const CertificateFiles* cert = nullptr)
        : server_(cert ? std::make_unique<HttpsServer>(cert->certFile, cert->keyFile)
                       : std::make_unique<HttpsServer>()) {
        // "." stops at a line feed, and paths may hold one.
        server_->http().Get(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            requests_.push_back(req.path);
            if (auto it = replies_.find(req.path); it != replies_.end()) {
                it->second(res);
            } else if (otherwise_) {
                otherwise_(req.path, res);
            } else {
                res.status = 404;
            }
        });
        server_->start();
    }
    // The handler thread uses the tables: it stops before they go.
    ~TreeServer() { server_->stop(); }
    TreeServer(const TreeServer&) = delete;
    TreeServer& operator=(const TreeServer&) = delete;

    void file(const std::string& path, std::string body) {
        add(path, [body](httplib::Response& res) { res.set_content(body, "application/octet-stream"); });
    }
    void page(const std::string& path, std::string html) {
        add(path, [html](httplib::Response& res) { res.set_content(html, "text/html"); });
    }
    void listing(const std::string& path, const std::vector<std::string>& links) {
        std::string html = "<title>Index of " + path + "</title><pre>\n";
        for (const auto& l : links) html += "<a href=\"" + l + "\">x</a>\n";
        page(path, html);
    }
    void redirect(const std::string& path, std::string location) {
        add(path, [location](httplib::Response& res) { res.set_redirect(location); });
    }
    void add(const std::string& path, std::function<void(httplib::Response&)> reply) {
        std::lock_guard lock(mu_);
        replies_[path] = std::move(reply);
    }
    // Answers every path that has no entry of its own.
    void otherwise(std::function<void(const std::string& path, httplib::Response&)> reply) {
        std::lock_guard lock(mu_);
        otherwise_ = std::move(reply);
    }
    std::string url(const std::string& path) const { return server_->url(path); }
    int port() const { return server_->port(); }
    // Decoded paths of the requests so far.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    std::unique_ptr<HttpsServer> server_;
    std::mutex mu_;
    std::map<std::string, std::function<void(httplib::Response&)>> replies_;
    std::function<void(const std::string&, httplib::Response&)> otherwise_;
    std::vector<std::string> requests_;
};

}  // namespace tw::test
