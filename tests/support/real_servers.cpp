/*
 * Runs the web servers installed on the machine on a loopback port, with their configuration and
 * logs in the test's work directory. The function for each server hands launch() a callback that
 * writes the configuration for a given port and returns the command line. launch() chooses the
 * port and starts the command in a ServerProcess, which waits until the port accepts a connection;
 * when the log says that the port was in use, it tries again with another. The server ends with
 * its ServerProcess, which RealServer owns.
 */
#include "support/real_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::test {

namespace fs = std::filesystem;

namespace {

// The kernel hands out ports for outgoing connections, and for every listener that binds
// port 0, from ip_local_port_range. A port picked there and given to a server to bind a
// moment later can be taken in between by any connection of a test running beside it, so
// ports for real servers come from below that range.
int lowestEphemeralPort() {
    // Linux's default lower bound, kept when the file cannot be opened or parsed. The file holds
    // two numbers, of which only the first is read.
    int low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d", &low) != 1) low = 32768;
        std::fclose(f);
    }
    return low;
}
// Below this are the ports the end-to-end tests and the demo fix.
constexpr int kLowestFreePort = 20000;

// Whether 127.0.0.1:`port` can be bound (::bind) or answers (::connect).
bool onLoopback(int port, int (*call)(int, const sockaddr*, socklen_t)) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // bind and connect have the same signature, so one function serves both. The socket is closed
    // straight after, so a successful bind only shows that the port was free at that moment and
    // does not reserve it.
    const bool ok = call(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool canBind(int port) { return onLoopback(port, ::bind); }
bool canConnect(int port) { return onLoopback(port, ::connect); }

}  // namespace

int freePort() {
    // Seeded once per process from the system's random source, so that test processes running side
    // by side are unlikely to try the same ports in the same order.
    static std::mt19937 pick(std::random_device{}());
    // Without room between the two ranges, the kernel's own choice is taken after all.
    if (const int high = lowestEphemeralPort() - 1; high - kLowestFreePort >= 1000) {
        // With the default lower bound of 32768, high is 32767 and the choice is among the 12768
        // ports from 20000 to 32767.
        std::uniform_int_distribution<int> in(kLowestFreePort, high);
        // After 100 ports that cannot be bound it gives up on this range and falls through to the
        // kernel's choice.
        for (int i = 0; i < 100; ++i)
            if (const int port = in(pick); canBind(port)) return port;
    }
    // The listener only serves to learn a port; it is closed so that the server can bind that port
    // itself.
    const Listener l = listenOnLoopback(1);
    ::close(l.fd);
    return l.port;
}

namespace {

// Apache's workers drop to "nobody", which must reach the served tree: the test's own
// directories above it get search permission, and the tree read permission.
void openToOthers(const std::string& root) {
    std::error_code ec;
    // Files get read permission, and directories search permission as well, without which nothing
    // below them could be opened. The bits are added to those already there.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        fs::permissions(it->path(), fs::perms::others_read | fs::perms::group_read |
                                        (it->is_directory() ? fs::perms::others_exec | fs::perms::group_exec
                                                            : fs::perms::none),
                        fs::perm_options::add, ec);
    // The recursive walk yields what is below root but not root itself, so that is opened
    // separately.
    const fs::path top = fs::absolute(root);
    fs::permissions(top, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
    // Climbs until it meets a directory that others can already search, and takes those above it
    // to be open too. For /tmp/t/www, with /tmp/t at 0700, that directory becomes 0701 and the
    // climb ends at /tmp. The mask 07777 drops the file type from st_mode but keeps bits such as
    // setgid.
    for (fs::path p = top.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) != 0) break;
        ::chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH);
    }
}

// Takes port, root, certificate and key as arguments, in the order in which pythonHttp() passes
// them. The listening socket itself is wrapped, so the connections it accepts speak TLS.
constexpr const char* kPythonServer = R"(import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)";

}  // namespace

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// ---- ServerProcess --------------------------------------------------------------

ServerProcess::ServerProcess(std::vector<std::string> argv, const std::string& log, int port) {
    // The child sends its output to the log and becomes the server; the parent waits below until
    // the port answers.
    pid_ = ::fork();
    if (pid_ == 0) {
        // Opened for appending, so an existing log is added to and not cut. Standard output and
        // standard error share this one descriptor's file.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        // execv needs a null pointer at the end of the list and does not search PATH, so argv[0]
        // must be a full path. If it fails, _exit ends the child without running the exit handlers
        // or flushing the buffers copied from the test.
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Up to 200 rounds with 50 ms between them, so about 10 seconds. Each round first looks
    // whether the child has exited, so a server that refuses its configuration ends the wait early
    // and leaves ready_ false.
    for (int i = 0; i < 200 && !ready_; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its number may be reused and the destructor must
            // not signal it.
            pid_ = -1;
            break;
        }
        // A TCP connection is enough; no TLS handshake is tried.
        ready_ = canConnect(port);
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

ServerProcess::~ServerProcess() {
    // The test also covers a failed fork: kill() with -1 would signal every process it may.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// ---- RealServer -----------------------------------------------------------------

std::string RealServer::log() const {
    // server.log holds what the process printed, error.log what nginx, Apache and lighttpd write
    // by their own configuration. One that does not exist is left out.
    std::string out;
    for (const char* name : {"server.log", "error.log"}) {
        const std::string path = work_ + "/" + name;
        if (fs::exists(path)) out += readFile(path);
    }
    return out;
}

// Returns the server in one of three states: not installed, when `bin` cannot be executed;
// running; or failed, with a test failure recorded and the logs still readable through log().
RealServer RealServer::launch(const char* bin, const ServerFiles& f,
                              const std::function<std::vector<std::string>(int port)>& configure) {
    RealServer s;
    if (::access(bin, X_OK) != 0) return s;
    s.installed_ = true;
    s.work_ = f.work;
    // Must come before configure(), which writes its files there.
    fs::create_directories(f.work);
    // Another test can still bind the port between its choice and the server's bind: the
    // server is then given another.
    for (int attempt = 0;; ++attempt) {
        s.port_ = freePort();
        // Called again for each attempt, since the port stands in the configuration file or the
        // arguments.
        std::vector<std::string> argv = configure(s.port_);
        // Copied out before argv is moved away, because the failure message needs it.
        const std::string name = argv.front();
        s.process_ = std::make_unique<ServerProcess>(std::move(argv), s.work_ + "/server.log", s.port_);
        if (s.process_->ready()) return s;
        const std::string said = s.log();
        // "in use" comes from the system's text for a bind that fails with EADDRINUSE. Attempts 0
        // to 3 may be repeated, so a server is started at most five times; any other failure is
        // reported at once.
        if (attempt < 4 && said.find("in use") != std::string::npos) {
            // The log is appended to, so an old "in use" left in it would make a later, different
            // failure look like another taken port.
            for (const char* file : {"/server.log", "/error.log"}) fs::remove(s.work_ + file);
            continue;
        }
        ADD_FAILURE() << name << " did not start:\n" << said;
        return s;
    }
}

// An empty `site` means a plain server block that lists f.root over TLS; otherwise `site` is
// placed inside the http block, with its listen line changed.
RealServer RealServer::nginx(const ServerFiles& f, const std::string& site) {
    const char* bin = "/usr/sbin/nginx";
    return launch(bin, f, [&](int port) {
        // nginx creates tmp/body and the others itself, but not the directory above them.
        fs::create_directories(f.work + "/tmp");
        const std::string listen = "listen 127.0.0.1:" + std::to_string(port) + " ssl http2;";
        std::string server = site.empty() ? "server {\n    listen 443 ssl http2;\n    ssl_certificate " + f.certFile +
                                                ";\n    ssl_certificate_key " + f.keyFile + ";\n    root " + f.root +
                                                ";\n    location / { autoindex on; }\n}\n"
                                          : site;
        server = replaceAll(server, "listen 443 ssl http2;", listen);
        const std::string& t = f.work;
        // With "user root" the workers keep root's rights when nginx is started as root, so the
        // tree is not opened to others as it is for Apache.
        writeFile(t + "/nginx.conf", "user root;\nworker_processes 1;\npid " + t + "/nginx.pid;\nerror_log " + t +
                                         "/error.log warn;\nevents { worker_connections 512; }\nhttp {\n"
                                         "    include /etc/nginx/mime.types;\n    default_type application/octet-stream;\n"
                                         "    access_log off;\n    client_body_temp_path " + t + "/tmp/body;\n"
                                         "    proxy_temp_path " + t + "/tmp/proxy;\n    fastcgi_temp_path " + t +
                                         "/tmp/fastcgi;\n    uwsgi_temp_path " + t + "/tmp/uwsgi;\n    scgi_temp_path " +
                                         t + "/tmp/scgi;\n" + server + "}\n");
        // "daemon off" keeps nginx in the foreground. Otherwise the process that was forked would
        // exit at once and be taken for a failed start.
        return std::vector<std::string>{bin, "-p", t, "-c", t + "/nginx.conf", "-g", "daemon off;"};
    });
}

// `site` is the inside of a VirtualHost block, without the enclosing tags. The port stands only in
// the Listen line and in that tag, so nothing in `site` has to be replaced.
RealServer RealServer::apache(const ServerFiles& f, const std::string& site) {
    const char* bin = "/usr/sbin/apache2";
    // Debian's configuration of its modules comes with the apache2 package, not apache2-bin.
    if (!fs::exists("/etc/apache2/mods-available/autoindex.conf")) return RealServer();
    return launch(bin, f, [&](int port) {
        // Has to be done before the start, while the tree is still out of reach for the workers'
        // user.
        openToOthers(f.root);
        const std::string m = "/usr/lib/apache2/modules/";
        std::string conf = "DefaultRuntimeDir " + f.work + "\nPidFile " + f.work + "/apache2.pid\nServerName localhost\n"
                           "Listen 127.0.0.1:" + std::to_string(port) + "\nErrorLog " + f.work +
                           "/error.log\nLogLevel warn\nUser nobody\nGroup nogroup\n";
        // Each name gives both the module's identifier and its file: "ssl" becomes "LoadModule
        // ssl_module /usr/lib/apache2/modules/mod_ssl.so".
        for (const char* mod : {"mpm_event", "authz_core", "mime", "dir", "autoindex", "alias", "socache_shmcb", "ssl",
                                "http2"})
            conf += "LoadModule " + std::string(mod) + "_module " + m + "mod_" + mod + ".so\n";
        // Debian's own configuration of those modules, as a2enmod leaves it.
        for (const char* c : {"mime", "dir", "autoindex"}) conf += "Include /etc/apache2/mods-available/" + std::string(c) + ".conf\n";
        std::string vhost = site.empty() ? "    Protocols h2 http/1.1\n    SSLEngine on\n    SSLCertificateFile " + f.certFile +
                                               "\n    SSLCertificateKeyFile " + f.keyFile + "\n    DocumentRoot " + f.root +
                                               "\n    <Directory " + f.root +
                                               ">\n        Options Indexes\n        Require all granted\n    </Directory>\n"
                                         : site;
        conf += "<VirtualHost 127.0.0.1:" + std::to_string(port) + ">\n" + vhost + "</VirtualHost>\n";
        writeFile(f.work + "/apache2.conf", conf);
        // FOREGROUND keeps the parent process attached, so the pid that was forked is the one that
        // SIGTERM must reach.
        return std::vector<std::string>{bin, "-f", f.work + "/apache2.conf", "-DFOREGROUND"};
    });
}

// `extra` goes at the very end of the configuration, so it can build on the settings before it,
// for example with += on server.modules.
RealServer RealServer::lighttpd(const ServerFiles& f, const std::string& extra) {
    const char* bin = "/usr/sbin/lighttpd";
    return launch(bin, f, [&](int port) {
        const std::string& t = f.work;
        // Debian's lighttpd.conf as shipped, with its paths, user and port made the test's,
        // and TLS on as conf-available/10-ssl.conf turns it on.
        writeFile(t + "/lighttpd.conf",
                  "server.modules = (\"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\", \"mod_openssl\")\n"
                  "server.document-root = \"" + f.root + "\"\n"
                  "server.upload-dirs = (\"" + t + "\")\n"
                  "server.errorlog = \"" + t + "/error.log\"\n"
                  "server.pid-file = \"" + t + "/lighttpd.pid\"\n"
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
                  "ssl.pemfile = \"" + f.certFile + "\"\n"
                  "ssl.privkey = \"" + f.keyFile + "\"\n"
                  "server.modules += (\"mod_dirlisting\", \"mod_staticfile\")\n"
                  "dir-listing.encoding = \"utf-8\"\n"
                  "server.dir-listing = \"enable\"\n" + extra);
        // -D keeps lighttpd from going into the background, as ServerProcess needs.
        return std::vector<std::string>{bin, "-D", "-f", t + "/lighttpd.conf"};
    });
}

RealServer RealServer::caddy(const ServerFiles& f, const std::string& site) {
    // launch() checks this path, but the command starts with env, which sets the variables and
    // then executes Caddy in the same process, so the pid stays that of the server.
    const char* bin = "/usr/bin/caddy";
    return launch(bin, f, [&](int port) {
        const std::string address = "https://localhost:" + std::to_string(port);
        // The default block carries a placeholder address, replaced by the loop below just like
        // that of a given site.
        std::string block = site.empty() ? "downloads.example.org {\n    tls " + f.certFile + " " + f.keyFile +
                                               "\n    root * " + f.root + "\n    file_server browse\n}\n"
                                         : site;
        // The site's address, the first line that opens a block, becomes the test's.
        for (std::size_t at = 0; at < block.size();) {
            // The last line may lack a line feed; find then returns npos, and min makes that the
            // end of the text.
            const std::size_t end = std::min(block.find('\n', at), block.size());
            const std::string line = block.substr(at, end - at);
            if (!line.empty() && line[0] != '#' && line[0] != ' ' && line.ends_with("{")) {
                block.replace(at, end - at, address + " {");
                break;
            }
            at = end + 1;
        }
        // No admin endpoint and no listener on port 80: only the test's port.
        writeFile(f.work + "/Caddyfile", "{\n    admin off\n    auto_https off\n    storage file_system " + f.work +
                                             "/data\n}\n" + block);
        // Caddy keeps its state below HOME and the XDG directories: the test's own.
        return std::vector<std::string>{"/usr/bin/env", "HOME=" + f.work, "XDG_DATA_HOME=" + f.work, "XDG_CONFIG_HOME=" + f.work, bin, "run",
                 "--config", f.work + "/Caddyfile", "--adapter", "caddyfile"};
    });
}

RealServer RealServer::pythonHttp(const ServerFiles& f) {
    const char* bin = "/usr/bin/python3";
    return launch(bin, f, [&](int port) {
        writeFile(f.work + "/serve.py", kPythonServer);
        // The port reaches the script as an argument, so serve.py is the same for every attempt.
        return std::vector<std::string>{bin, f.work + "/serve.py", std::to_string(port), f.root, f.certFile, f.keyFile};
    });
}

}  // namespace tw::test
