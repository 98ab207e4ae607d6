// Both mirror engines against real servers that push back when several requests arrive
// at once: lighttpd in Debian's stock configuration (directory listings on, HTTP/2 on),
// and nginx limited to four connections per address, each HTTP/2 stream counting as
// one, answering 503 beyond that. Each serves the same generated tree of 100
// directories and 300 files over TLS on loopback. The walk must leave exactly that tree,
// and the pipelined engine, run several times, exactly what the walk leaves. A test
// skips where its server is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "fetch/mirror.h"
#include "mirror_compare.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::MirrorRun;

// 100 directories and 300 files, from empty to a few hundred kilobytes, some with names
// that need escaping in a URL, in one of two shapes:
//   Runtime  shaped like a runtime's tree: its "legal" listing links seventy small
//            listings, after which lighttpd refuses some of the requests made at once;
//   Wide     fifty directories side by side, each with one subdirectory: many files in
//            flight at once, beyond what nginx's limit allows.
enum class Shape { Runtime, Wide };

void generateTree(const std::string& root, Shape shape) {
    std::size_t serial = 0;
    auto files = [&](const std::string& dir, int count) {
        fs::create_directories(dir);
        for (int f = 0; f < count; ++f) {
            const std::size_t size = (serial * 7919) % 5 == 0 ? 0 : (serial * 104729) % 400000;
            const std::string name = f == 2 && serial % 4 == 0 ? "file (" + std::to_string(serial) + ").txt"
                                                                : "f" + std::to_string(serial) + ".bin";
            test::writeFile(dir + "/" + name, test::pattern(size) + std::to_string(serial));
            ++serial;
        }
    };
    if (shape == Shape::Wide) {
        for (int a = 0; a < 50; ++a) {
            const std::string top = root + (a % 10 == 3 ? "/dir " : "/d") + std::to_string(a);
            files(top, 3);
            files(top + "/sub", 3);
        }
        return;
    }
    files(root + "/bin", 30);
    fs::create_directories(root + "/legal");
    for (int m = 0; m < 70; ++m) files(root + "/legal/" + (m % 10 == 3 ? "mod " : "java.m") + std::to_string(m), 3);
    files(root + "/lib", 6);
    for (int d = 0; d < 27; ++d) files(root + "/lib/l" + std::to_string(d), 2);
}

// A port that was free a moment ago, for a server that binds it itself.
int freePort() {
    const test::Listener l = test::listenOnLoopback(1);
    ::close(l.fd);
    return l.port;
}

bool canConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// A server program run in the foreground as a child, stopped with SIGTERM at the end.
class ServerProcess {
public:
    ServerProcess(std::vector<std::string> argv, const std::string& log, int port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        // Up to 10 s for the port to accept connections.
        for (int i = 0; i < 200 && !ready_; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ready_ = canConnect(port);
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The walk leaves the served tree: each directory, and each file with its bytes.
void expectServedTree(const MirrorRun& walk, const std::string& served) {
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.files.size(), 300u);
    const auto want = test::treeBelow(served);
    std::size_t dirs = 0;
    for (const auto& [path, e] : want) {
        const auto it = walk.tree.find(path);
        if (it == walk.tree.end()) {
            ADD_FAILURE() << "the walk left no " << path;
            continue;
        }
        if (S_ISDIR(e.mode)) {
            ++dirs;
            EXPECT_TRUE(S_ISDIR(it->second.mode)) << path;
        } else {
            EXPECT_TRUE(it->second.bytes == e.bytes) << path;
        }
    }
    EXPECT_EQ(dirs, 100u);
    EXPECT_EQ(walk.tree.size(), want.size());
}

// The walk once, then the pipelined engine `runs` times, each into the same path.
void mirrorBoth(const std::string& root, const std::string& work, const std::string& served, int runs) {
    const std::string dest = work + "/dest";
    fs::remove_all(dest);
    const MirrorRun walk = test::runMirror(root, dest, MirrorEngine::Sequential, dest);
    expectServedTree(walk, served);
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("pipelined run " + std::to_string(i + 1));
        fs::remove_all(dest);
        const MirrorRun got = test::runMirror(root, dest, MirrorEngine::Pipelined, dest);
        test::expectSameRun(walk, got);
        std::printf("pipelined run %d: %.2f s, the walk %.2f s%s\n", i + 1, got.seconds, walk.seconds,
                    got.error.empty() ? "" : (", " + got.error).c_str());
    }
}

TEST(MirrorServers, LighttpdStockConfiguration) {
    const char* kLighttpd = "/usr/sbin/lighttpd";
    if (::access(kLighttpd, X_OK) != 0) GTEST_SKIP() << kLighttpd << " is not installed";
    globalInit();
    test::TempDir tmp;
    const std::string served = tmp / "www";
    generateTree(served, Shape::Runtime);
    const int port = freePort();
    const test::TestPki& pki = test::testPki();
    // Debian's lighttpd.conf as shipped, with its paths, user and port made the test's,
    // and TLS on as conf-available/10-ssl.conf turns it on.
    const std::string conf = tmp / "lighttpd.conf";
    test::writeFile(conf, "server.modules = (\"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\", \"mod_openssl\")\n"
                          "server.document-root = \"" + served + "\"\n"
                          "server.upload-dirs = (\"" + tmp.path() + "\")\n"
                          "server.errorlog = \"" + tmp.path() + "/error.log\"\n"
                          "server.pid-file = \"" + tmp.path() + "/lighttpd.pid\"\n"
                          "server.bind = \"127.0.0.1\"\n"
                          "server.port = " + std::to_string(port) + "\n"
                          "server.feature-flags += (\"server.h2proto\" => \"enable\")\n"
                          "server.feature-flags += (\"server.h2c\" => \"enable\")\n"
                          "server.feature-flags += (\"server.graceful-shutdown-timeout\" => 5)\n"
                          "server.http-parseopts = (\"header-strict\" => \"enable\", \"host-strict\" => \"enable\",\n"
                          "  \"host-normalize\" => \"enable\", \"url-normalize-unreserved\" => \"enable\",\n"
                          "  \"url-normalize-required\" => \"enable\", \"url-ctrls-reject\" => \"enable\",\n"
                          "  \"url-path-2f-decode\" => \"enable\", \"url-path-dotseg-remove\" => \"enable\")\n"
                          "index-file.names = (\"index.php\", \"index.html\")\n"
                          "url.access-deny = (\"~\", \".inc\")\n"
                          "static-file.exclude-extensions = (\".php\", \".pl\", \".fcgi\")\n"
                          "include_shell \"/usr/share/lighttpd/create-mime.conf.pl\"\n"
                          "ssl.engine = \"enable\"\n"
                          "ssl.pemfile = \"" + pki.certFile + "\"\n"
                          "ssl.privkey = \"" + pki.keyFile + "\"\n"
                          "server.modules += (\"mod_dirlisting\", \"mod_staticfile\")\n"
                          "dir-listing.encoding = \"utf-8\"\n"
                          "server.dir-listing = \"enable\"\n");
    ServerProcess server({kLighttpd, "-D", "-f", conf}, tmp / "server.log", port);
    ASSERT_TRUE(server.ready()) << "lighttpd did not start:\n" << test::readFile(tmp / "server.log")
                                << (fs::exists(tmp / "error.log") ? test::readFile(tmp / "error.log") : "");
    mirrorBoth("https://127.0.0.1:" + std::to_string(port) + "/", tmp / "w", served, 10);
}

TEST(MirrorServers, NginxLimitingConnectionsOverHttp2) {
    const char* kNginx = "/usr/sbin/nginx";
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed";
    globalInit();
    test::TempDir tmp;
    const std::string served = tmp / "www";
    generateTree(served, Shape::Wide);
    const int port = freePort();
    const test::TestPki& pki = test::testPki();
    const std::string conf = tmp / "nginx.conf";
    const std::string t = tmp.path();
    fs::create_directories(t + "/tmp");
    test::writeFile(conf, "user root;\nworker_processes 1;\npid " + t + "/nginx.pid;\nerror_log " + t +
                              "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
                              "    include /etc/nginx/mime.types;\n    default_type application/octet-stream;\n"
                              "    access_log off;\n    client_body_temp_path " + t + "/tmp/body;\n"
                              "    proxy_temp_path " + t + "/tmp/proxy;\n    fastcgi_temp_path " + t + "/tmp/fastcgi;\n"
                              "    uwsgi_temp_path " + t + "/tmp/uwsgi;\n    scgi_temp_path " + t + "/tmp/scgi;\n"
                              "    limit_conn_zone $binary_remote_addr zone=addr:1m;\n"
                              "    server {\n        listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                              "        ssl_certificate " + pki.certFile + ";\n        ssl_certificate_key " +
                              pki.keyFile + ";\n        ssl_protocols TLSv1.2 TLSv1.3;\n"
                              "        root " + served + ";\n        location / { autoindex on; }\n"
                              "        limit_conn addr 4;\n        limit_conn_status 503;\n    }\n}\n");
    ServerProcess server({kNginx, "-p", t, "-c", conf, "-g", "daemon off;"}, tmp / "server.log", port);
    ASSERT_TRUE(server.ready()) << "nginx did not start:\n" << test::readFile(tmp / "server.log")
                                << (fs::exists(tmp / "error.log") ? test::readFile(tmp / "error.log") : "");
    mirrorBoth("https://127.0.0.1:" + std::to_string(port) + "/", tmp / "w", served, 3);
    // How often the server pushed back, for the record: an engine that never asks for
    // more than four at once sees none, and that is fine.
    const std::string log = test::readFile(t + "/error.log");
    std::size_t refused = 0;
    for (auto at = log.find("limiting connections"); at != std::string::npos; at = log.find("limiting connections", at + 1))
        ++refused;
    std::printf("nginx refused %zu requests\n", refused);
}

}  // namespace
}  // namespace tw::fetch
