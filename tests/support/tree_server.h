// A loopback HTTPS server that serves a tree from a table: the one server of the mirror,
// install, soak and fault tests.
//
// Each entry is keyed by a request target as the client sends it: a path, escapes as
// written, with or without a query. A request is answered by the entry of its target,
// else by the entry of its decoded path without the query (so a listing answers its own
// sort links, as a server index does), else by the `otherwise` function, else with a
// 404. Entries may be added and replaced while the server runs.
//
//   tw::test::TreeServer site;
//   site.listing("/jdk/", {"bin/", "release"});
//   site.listing("/jdk/bin/", {"java"});
//   site.file("/jdk/bin/java", "#!/bin/sh\n");
//   site.add("/jdk/release", {503, "text/plain", "try later"});
//   site.redirect("/old/", "/jdk/");
//   downloadDirectoryTree(site.url("/jdk/"), dest, {}, tw::test::testTrust());
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_server.h"

namespace tw::test {

// One canned answer.
struct Reply {
    Reply() = default;
    Reply(int s, std::string t, std::string b, std::string loc = "", std::string t2 = "")
        : status(s), type(std::move(t)), body(std::move(b)), location(std::move(loc)), secondType(std::move(t2)) {}
    int status = 200;
    std::string type;        // no Content-Type header when empty
    std::string body;
    std::string location;    // a Location header when not empty
    std::string secondType;  // a second Content-Type header when not empty
};

class TreeServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    // Presents testPki()'s good certificate, or the given one. Serving from the start.
    TreeServer();
    TreeServer(const std::string& certFile, const std::string& keyFile);
    // Stops serving before the tables go.
    ~TreeServer();
    TreeServer(const TreeServer&) = delete;
    TreeServer& operator=(const TreeServer&) = delete;

    void add(const std::string& target, Reply reply);
    // 200 with a body of this type.
    void file(const std::string& target, std::string body, std::string type = "application/octet-stream");
    // 200 text/html.
    void page(const std::string& target, std::string html);
    // An index page as nginx's autoindex writes it, with exactly these links (no "../"
    // unless given), each as its own text.
    void listing(const std::string& target, const std::vector<std::string>& links);
    void redirect(const std::string& target, std::string location, int status = 302);
    // Answers `target` with a function, for what a Reply cannot say (a body that breaks
    // off, an answer that changes between requests). It runs on a server thread.
    void handle(const std::string& target, Handler handler);
    // Answers every request that has no entry; gets the decoded path.
    void otherwise(std::function<void(const std::string& path, httplib::Response&)> reply);

    // The body of an entry added as a Reply (empty when there is none).
    std::string body(const std::string& target) const;

    // "https://127.0.0.1:<port>" + path.
    std::string url(const std::string& path) const { return server_->url(path); }
    // url(""): the download base of a server at this address.
    std::string base() const { return server_->url(""); }
    int port() const { return server_->port(); }
    // The targets requested so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<HttpsServer> server_;
    mutable std::mutex mu_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, Reply> replies_;
    std::function<void(const std::string&, httplib::Response&)> otherwise_;
    std::vector<std::string> requests_;
};

}  // namespace tw::test
