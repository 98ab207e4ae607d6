/*
 * Answers every GET from two tables, one of functions and one of canned replies, with a fallback
 * function behind them. The test fills the tables from its own thread while server threads read
 * them, so one mutex guards both, the fallback and the request log. serve() logs the target,
 * copies the matching entry under the lock and answers from the copy.
 */
#include "support/tree_server.h"

#include <optional>

namespace tw::test {

TreeServer::TreeServer() : TreeServer(testPki().certFile, testPki().keyFile) {}

TreeServer::TreeServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<HttpsServer>(certFile, keyFile)) {
    // "." stops at a line feed, and paths may hold one.
    server_->http().Get(R"([\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    // Comes after the route is registered, and in the constructor body, where the mutex and tables
    // already exist for the first request.
    server_->start();
}

// Members go in reverse order of declaration, so the tables would be destroyed before server_
// while requests could still be using them.
TreeServer::~TreeServer() { server_->stop(); }

void TreeServer::serve(const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    std::optional<Reply> reply;
    std::function<void(const std::string&, httplib::Response&)> otherwise;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(req.target);
        // For "/jdk/?C=M" the first key is that whole string and the second is "/jdk/", so an
        // entry with the query wins over the plain one.
        for (const std::string* key : {&req.target, &req.path}) {
            if (auto h = handlers_.find(*key); h != handlers_.end()) {
                handler = h->second;
                break;
            }
            if (auto r = replies_.find(*key); r != replies_.end()) {
                reply = r->second;
                break;
            }
        }
        if (!handler && !reply) otherwise = otherwise_;
    }
    // Answered without the lock: a handler may stream, and the test may add entries meanwhile.
    if (handler) {
        handler(req, res);
    } else if (reply) {
        res.status = reply->status;
        if (!reply->location.empty()) res.set_header("Location", reply->location);
        if (!reply->type.empty()) res.set_header("Content-Type", reply->type);
        if (!reply->secondType.empty()) res.set_header("Content-Type", reply->secondType);
        // `reply` is this request's own copy, so moving from it leaves the table entry whole for
        // the next request.
        res.body = std::move(reply->body);
    } else if (otherwise) {
        otherwise(req.path, res);
    } else {
        res.status = 404;
    }
}

void TreeServer::add(const std::string& target, Reply reply) {
    std::lock_guard lock(mu_);
    // A target lives in one table at a time. serve() looks at handlers first, so an old handler
    // left here would hide the new reply.
    handlers_.erase(target);
    replies_[target] = std::move(reply);
}

void TreeServer::file(const std::string& target, std::string body, std::string type) {
    add(target, {200, std::move(type), std::move(body)});
}

void TreeServer::page(const std::string& target, std::string html) { add(target, {200, "text/html", std::move(html)}); }

void TreeServer::listing(const std::string& target, const std::vector<std::string>& links) {
    std::string html = "<html><head><title>Index of " + target + "</title></head><body><h1>Index of " + target +
                       "</h1><hr><pre>\n";
    for (const std::string& l : links) html += "<a href=\"" + l + "\">" + l + "</a>\n";
    page(target, html + "</pre><hr></body></html>\n");
}

void TreeServer::redirect(const std::string& target, std::string location, int status) {
    add(target, {status, "", "", std::move(location)});
}

void TreeServer::handle(const std::string& target, Handler handler) {
    std::lock_guard lock(mu_);
    // Drops the canned reply, so that body() no longer returns a text that is not being served.
    replies_.erase(target);
    handlers_[target] = std::move(handler);
}

void TreeServer::otherwise(std::function<void(const std::string& path, httplib::Response&)> reply) {
    std::lock_guard lock(mu_);
    otherwise_ = std::move(reply);
}

std::string TreeServer::body(const std::string& target) const {
    std::lock_guard lock(mu_);
    const auto it = replies_.find(target);
    return it == replies_.end() ? std::string() : it->second.body;
}

std::vector<std::string> TreeServer::requests() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, a snapshot that later requests do not change.
    return requests_;
}

}  // namespace tw::test
