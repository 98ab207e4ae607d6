// Debian's own web servers, started on loopback for a test: each serves a directory
// over TLS on a free port, in the foreground as a child of the test, with everything it
// writes below a directory of the test's, and is stopped with SIGTERM at the end.
//
//   RealServer::nginx      nginx; `site` is a server block (its "listen" line is the
//                          test's), or empty for autoindex on the directory
//   RealServer::apache     apache2 with Debian's mime, dir and autoindex configuration
//                          (FancyIndexing); `site` is what goes inside <VirtualHost>, or
//                          empty for Debian's default directory listing
//   RealServer::lighttpd   Debian's stock lighttpd.conf with TLS, and `extra` after it
//   RealServer::caddy      caddy; `site` is a Caddyfile site block (its address becomes
//                          the test's), or empty for file_server browse on the directory
//   RealServer::pythonHttp python3's http.server (SimpleHTTPRequestHandler) over TLS
//
// A server that is not installed gives a RealServer with installed() false: the test
// skips. A server that does not start fails the test with its log.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tw::test {

// A port that was free a moment ago, for a server that binds it itself; one outside the
// range the kernel picks from for connections and listeners of its own choice.
int freePort();

// A program run in the foreground as a child, stopped with SIGTERM at the end.
class ServerProcess {
public:
    // Waits up to 10 s for 127.0.0.1:`port` to accept connections.
    ServerProcess(std::vector<std::string> argv, const std::string& log, int port);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

struct ServerFiles {
    std::string work;      // a directory for the server's configuration, logs and pid
    std::string root;      // the directory it serves
    std::string certFile;  // its certificate chain and key
    std::string keyFile;
};

class RealServer {
public:
    static RealServer nginx(const ServerFiles& files, const std::string& site = "");
    static RealServer apache(const ServerFiles& files, const std::string& site = "");
    static RealServer lighttpd(const ServerFiles& files, const std::string& extra = "");
    static RealServer caddy(const ServerFiles& files, const std::string& site = "");
    static RealServer pythonHttp(const ServerFiles& files);

    RealServer(RealServer&&) = default;
    RealServer& operator=(RealServer&&) = default;
    ~RealServer() = default;

    bool installed() const { return installed_; }
    bool ready() const { return process_ && process_->ready(); }
    // "https://localhost:<port>"
    std::string base() const { return "https://localhost:" + std::to_string(port_); }
    int port() const { return port_; }
    // What the server wrote to its logs so far.
    std::string log() const;

private:
    RealServer() = default;
    // The program at `bin` on a free port, with its work directory made, as `configure`
    // writes its configuration for the port and returns its command line; not
    // installed() when the program is missing.
    static RealServer launch(const char* bin, const ServerFiles& files,
                             const std::function<std::vector<std::string>(int port)>& configure);

    bool installed_ = false;
    int port_ = 0;
    std::string work_;
    std::unique_ptr<ServerProcess> process_;
};

// `text` with every `from` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace tw::test
