/*
 * Builds a throwaway set of certificates with the openssl command line and runs two loopback TLS
 * servers on them. testPki() makes the files on first use and hands out their paths; the default
 * server constructors and testTrust() all go through it. HttpsServer wraps a cpp-httplib server
 * that must be started explicitly, while RawTlsServer starts accepting in its constructor and
 * passes each handshaken connection to the test's handler. In the raw server one atomic stop flag
 * is shared by the accept loop and by the waits inside a connection, so the destructor can join
 * its thread.
 */
#include "support/tls_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/test_util.h"

namespace tw::test {

namespace {

// The command runs in a subshell so that the redirection covers every part of an && chain, not
// just the last one. A failure is recorded without ending the test, so callers carry on.
bool run(const std::string& command) {
    int rc = std::system(("( " + command + " ) >/dev/null 2>&1").c_str());
    if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command;
    return rc == 0;
}

// A CA certificate and key named `name` in `dir`.
void makeCA(const std::string& dir, const std::string& name) {
    run("cd '" + dir + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout " + name + ".key -out " + name + ".pem -days 3650 -subj '/CN=" + name + "'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
}

// A server certificate `name`.pem (leaf followed by its CA) and `name`.key in `dir`.
void makeLeaf(const std::string& dir, const std::string& name, const std::string& ca, const std::string& san,
              int days = 3650) {
    {
        // The inner scope closes the stream, so the extensions are on disk before openssl reads
        // them.
        std::ofstream ext(dir + "/" + name + ".ext");
        ext << "subjectAltName=" << san << "\nbasicConstraints=critical,CA:FALSE\n"
            << "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    }
    // Three steps joined by &&: key and signing request, signature by the CA, then leaf and CA
    // joined into one file. The leaf comes first because OpenSSL's chain loader takes the first
    // certificate as the server's own.
    run("cd '" + dir + "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + name + "'"
        " && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key"
        " -CAcreateserial -days " + std::to_string(days) + " -extfile " + name + ".ext -out " + name + ".crt"
        " && cat " + name + ".crt " + ca + ".pem > " + name + ".pem");
}

}  // namespace

const TestPki& testPki() {
    // Declared before pki so that the directory exists when the lambda fills it. Both are function
    // statics: made once, even when several threads call at the same time, and kept until the
    // process exits.
    static TempDir dir;
    static const TestPki pki = [] {
        TestPki p;
        p.dir = dir.path();
        makeCA(p.dir, "test-ca");
        makeCA(p.dir, "stranger-ca");
        makeLeaf(p.dir, "server", "test-ca", "DNS:localhost,IP:127.0.0.1");
        makeLeaf(p.dir, "wrong-host", "test-ca", "DNS:other.invalid");
        makeLeaf(p.dir, "untrusted", "stranger-ca", "DNS:localhost,IP:127.0.0.1");
        makeLeaf(p.dir, "expiring", "test-ca", "DNS:localhost,IP:127.0.0.1", 10);
        p.caFile = p.dir + "/test-ca.pem";
        p.certFile = p.dir + "/server.pem";
        p.keyFile = p.dir + "/server.key";
        p.wrongHostCert = p.dir + "/wrong-host.pem";
        p.wrongHostKey = p.dir + "/wrong-host.key";
        p.untrustedCert = p.dir + "/untrusted.pem";
        p.untrustedKey = p.dir + "/untrusted.key";
        p.expiringCert = p.dir + "/expiring.pem";
        p.expiringKey = p.dir + "/expiring.key";
        return p;
    }();
    return pki;
}

// ---- HttpsServer -----------------------------------------------------------

HttpsServer::HttpsServer() : HttpsServer(testPki().certFile, testPki().keyFile) {}

HttpsServer::HttpsServer(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())) {
    if (!server_->is_valid()) ADD_FAILURE() << "cannot load " << certFile;
    // High enough that a long run of requests on one connection is not cut off by the keep-alive
    // limit.
    server_->set_keep_alive_max_count(1000000);
    // Headers and body go out in separate writes; without this each response waits for
    // a delayed ACK.
    server_->set_tcp_nodelay(true);
}

// Destroying a std::thread that is still joinable would terminate the process.
HttpsServer::~HttpsServer() { stop(); }

// Binding happens on the caller's thread, so port_ is settled before the serving thread exists.
// The wait is at most 500 rounds of 10 ms, about 5 s.
void HttpsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        ADD_FAILURE() << "cannot bind 127.0.0.1";
        return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 500 && !server_->is_running(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server_->is_running()) ADD_FAILURE() << "server did not start";
}

// Does nothing when start() never launched the thread or an earlier stop() has joined it, so an
// explicit call followed by the destructor is fine.
void HttpsServer::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

std::string HttpsServer::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

// ---- RawTlsServer ----------------------------------------------------------

namespace {

// Waits until fd is readable or the server stops; false on stop.
bool waitReadable(int fd, const std::atomic<bool>& stopping) {
    // Polls in slices of 50 ms so that a stop is noticed soon even when no data comes. A timeout
    // or an interrupted poll goes round again; any other poll error also gives false.
    while (!stopping.load()) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 50);
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

}  // namespace

std::string RawConnection::readRequest() {
    auto* ssl = static_cast<SSL*>(ssl_);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        // Bytes that OpenSSL has already decrypted are invisible to poll, so they are read first;
        // waiting on the socket instead could block with data in hand.
        if (SSL_pending(ssl) == 0 && !waitReadable(fd_, *stopping_)) return {};
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) {
            int e = SSL_get_error(ssl, n);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            return {};
        }
        // One read may reach past the blank line, so the returned text can include the start of a
        // body.
        request.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
    // "/x".
    auto sp1 = request.find(' ');
    auto sp2 = request.find(' ', sp1 + 1);
    path_ = sp1 == std::string::npos ? "" : request.substr(sp1 + 1, sp2 - sp1 - 1);
    return request;
}

bool RawConnection::write(std::string_view bytes) {
    auto* ssl = static_cast<SSL*>(ssl_);
    // Empty input returns true without reaching SSL_write, and a partial write continues from the
    // remainder.
    while (!bytes.empty()) {
        int n = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void RawConnection::reset() {
    // Let what was written reach the peer first: a reset drops whatever is still queued
    // here, and the peer should see the reset in mid-body, not in mid-headers.
    for (int i = 0; i < 200; ++i) {
        int queued = 0;
        // The queue size counts bytes the peer has not acknowledged yet. The loop gives up after
        // 200 rounds of 5 ms.
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Linger switched on with a zero timeout makes close() send a reset instead of a FIN. The
    // close itself comes in serve() once the handler returns, and reset_ tells it to skip the
    // close_notify.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    reset_ = true;
}

void RawConnection::stall() {
    while (!stopping_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

RawTlsServer::RawTlsServer(Handler handler) : handler_(std::move(handler)) {
    // OpenSSL writes with write(2): a client that hung up must not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    const TestPki& pki = testPki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, pki.certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        ADD_FAILURE() << "cannot set up TLS for the raw server";
    }
    ctx_ = ctx;

    const Listener listener = listenOnLoopback(16);
    if (listener.fd < 0) return;
    listenFd_ = listener.fd;
    port_ = listener.port;
    // Started last, since serve() reads the context and the listening socket set above.
    thread_ = std::thread([this] { serve(); });
}

// The flag goes up before the join, which releases a handler waiting in readRequest() or stall().
// The socket and context are released only once the thread that uses them has ended.
RawTlsServer::~RawTlsServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RawTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void RawTlsServer::serve() {
    while (waitReadable(listenFd_, stopping_)) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
        SSL_set_fd(ssl, fd);
        RawConnection conn;
        conn.ssl_ = ssl;
        conn.fd_ = fd;
        conn.stopping_ = &stopping_;
        // A failed handshake, such as a client refusing the certificate, skips the handler and the
        // loop moves on to the next connection.
        if (SSL_accept(ssl) == 1) {
            handler_(conn);
            if (!conn.reset_) SSL_shutdown(ssl);
        }
        // SSL_set_fd leaves the descriptor with the caller, so it is closed separately.
        SSL_free(ssl);
        ::close(fd);
        // OpenSSL's error queue belongs to the thread; leftovers would mislead SSL_get_error on
        // the next connection.
        ERR_clear_error();
    }
}

fetch::TlsTrust testTrust() { return fetch::TlsTrust{testPki().caFile}; }

}  // namespace tw::test
