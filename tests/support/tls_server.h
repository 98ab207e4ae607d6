// Loopback HTTPS servers for tests, with certificates made at test time.
//
//   TestPki       a CA, a server certificate for 127.0.0.1 and localhost signed by it, and
//                 two certificates a client must refuse: one for another host from the
//                 same CA, and one for 127.0.0.1 from a CA nobody trusts; and a good one
//                 that expires in 10 days. Made once per
//                 process with the openssl CLI in a temp directory; trust it through
//                 TlsTrust{testPki().caFile}.
//   HttpsServer   cpp-httplib's SSLServer on 127.0.0.1 and a free port, running on a
//                 thread of its own. Register handlers on http() before start().
//   RawTlsServer  a TLS server that hands each connection to a function of the test,
//                 which reads the request and writes whatever bytes it likes: a body
//                 shorter than its Content-Length, a reset in mid-body, a stall.
//
// Example:
//   tw::test::HttpsServer server;
//   server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
//       res.set_content("hello", "application/octet-stream");
//   });
//   server.start();
//   auto err = tw::fetch::downloadWithProgress(server.url("/f"), target, {},
//                                              tw::fetch::TlsTrust{tw::test::testPki().caFile});
//
//   tw::test::RawTlsServer raw([](tw::test::RawConnection& c) {
//       c.readRequest();
//       c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
//       c.reset();
//   });
//   raw.url("/x")  // https://127.0.0.1:<port>/x
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "fetch/http.h"

namespace tw::test {

struct TestPki {
    std::string dir;
    std::string caFile;          // the CA to trust
    std::string certFile;        // server certificate (SAN localhost, 127.0.0.1) + chain
    std::string keyFile;
    std::string wrongHostCert;   // same CA, SAN other.invalid only
    std::string wrongHostKey;
    std::string untrustedCert;   // SAN localhost, 127.0.0.1, signed by an unknown CA
    std::string untrustedKey;
    std::string expiringCert;    // like certFile, valid for 10 days from its making
    std::string expiringKey;
};

// Made on first use; the files live until the process ends. Fails the test (and
// returns paths that do not exist) when openssl is missing.
const TestPki& testPki();

// Trusts testPki()'s CA, as a build with TARNWHISTLE_CA_FILE would.
fetch::TlsTrust testTrust();

class HttpsServer {
public:
    // The server presents this certificate; by default testPki()'s good one.
    HttpsServer();
    HttpsServer(const std::string& certFile, const std::string& keyFile);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::SSLServer& http() { return *server_; }
    // Binds 127.0.0.1 on a free port and serves on a thread; returns once it runs.
    void start();
    void stop();
    int port() const { return port_; }
    // "https://127.0.0.1:<port>" + path (path starts with "/"); host "localhost" on request.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

// One accepted TLS connection of a RawTlsServer.
class RawConnection {
public:
    // Reads up to the end of the request headers; returns them ("" when the client went
    // away). The request line is the first line.
    std::string readRequest();
    // The path of the last request read.
    const std::string& path() const { return path_; }
    // Writes all bytes; false when the client is gone.
    bool write(std::string_view bytes);
    // Ends the connection with a TCP reset, without TLS close_notify, once the bytes
    // written so far have left this side (waits up to a second for that).
    void reset();
    // Blocks until the server is stopped (a body that never continues).
    void stall();

private:
    friend class RawTlsServer;
    void* ssl_ = nullptr;
    int fd_ = -1;
    bool reset_ = false;
    std::string path_;
    const std::atomic<bool>* stopping_ = nullptr;
};

// Serves connections one after another on one thread; each goes to the handler, and
// is closed cleanly (close_notify, FIN) after it returns unless the handler reset it.
class RawTlsServer {
public:
    using Handler = std::function<void(RawConnection&)>;
    explicit RawTlsServer(Handler handler);
    ~RawTlsServer();
    RawTlsServer(const RawTlsServer&) = delete;
    RawTlsServer& operator=(const RawTlsServer&) = delete;

    int port() const { return port_; }
    std::string url(std::string_view path) const;

private:
    void serve();
    Handler handler_;
    void* ctx_ = nullptr;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tw::test
