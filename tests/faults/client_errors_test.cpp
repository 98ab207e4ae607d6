// What the user reads when the HTTP client fails: each common failure, made for real on
// loopback, and the cause it is reported with after `GET "<url>": `.
//
//   ClientErrors    one table of failures before or during a response
//   Limits          the time limit and the stall limit, in the download and the mirror
//   ThrowingCallbacks  exceptions from a ProgressFn or a FileFn become error values
//   RequestURLs     a URL that our parser refuses is never requested
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "fetch/download.h"
#include "fetch/http.h"
#include "fetch/mirror.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "support/tree_server.h"
#include "test_hooks.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using test::pattern;
using test::RawConnection;
using test::RawTlsServer;
using test::readFile;
using test::TempDir;
using test::testPki;
using test::testTrust;
using test::TreeServer;
using test::writeFile;

// A certificate for 127.0.0.1 that signed itself.
test::CertificateFiles selfSigned(const std::string& dir) {
    const std::string cmd = "cd '" + dir +
                            "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                            " -keyout self.key -out self.pem -days 30 -subj /CN=self"
                            " -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return {dir + "/self.pem", dir + "/self.key"};
}

// A port where nobody listens: one that was free a moment ago.
int closedPort() {
    test::HttpsServer gone;
    gone.start();
    return gone.port();
}

struct LimitOverrides {
    ~LimitOverrides() {
        fetch::overrideTimeLimitForTests(0);
        fetch::overrideConnectLimitForTests(0);
        fetch::overrideStallLimitForTests(0);
    }
};

// ---- ClientErrors ----------------------------------------------------------

TEST(ClientErrors, CommonFailuresReadPlainly) {
    fetch::globalInit();
    const LimitOverrides restore;
    TempDir certs;
    const test::TestPki& pki = testPki();
    const test::CertificateFiles own = selfSigned(certs.path());
    const test::CertificateFiles expired = test::makeCertificate(certs.path(), "expired", -30, -1);
    const test::CertificateFiles wrongHost{pki.wrongHostCert, pki.wrongHostKey};
    const test::CertificateFiles unknownCA{pki.untrustedCert, pki.untrustedKey};
    TreeServer selfSignedServer(own.certFile, own.keyFile);
    TreeServer expiredServer(expired.certFile, expired.keyFile);
    TreeServer wrongHostServer(wrongHost.certFile, wrongHost.keyFile);
    TreeServer unknownCAServer(unknownCA.certFile, unknownCA.keyFile);
    TreeServer site;
    site.redirect("/loop", "/loop");
    test::PlainListener silent(test::PlainListener::Accept::Never);
    test::PlainListener hangsUp;
    const std::string sent = pattern(30'000);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n";
    RawTlsServer shortBody([&](RawConnection& c) {
        c.readRequest();
        c.write(head + sent);
    });
    RawTlsServer resetBody([&](RawConnection& c) {
        c.readRequest();
        c.write(head + sent);
        c.reset();
    });
    RawTlsServer noAnswer([](RawConnection& c) { c.readRequest(); });
    // A label longer than 63 bytes: the resolver refuses the name without asking anyone.
    const std::string unknownHost = std::string(64, 'n') + ".invalid";

    constexpr ErrorCode transient = ErrorCode::Transient;
    constexpr ErrorCode other = ErrorCode::Other;
    struct Case {
        const char* name;
        std::string url;
        std::string cause;       // after `GET "<url>": `
        ErrorCode code;          // Transient where sending the request again may help
        bool exact = true;       // false: the cause is followed by libcurl's detail
        long connectLimit = 0;   // an override for this case
    };
    const Case cases[] = {
        {"host not found", "https://" + unknownHost + "/Launcher.jar",
         "cannot find the server " + unknownHost + " (check the internet connection)", transient},
        {"connection refused", "https://127.0.0.1:" + std::to_string(closedPort()) + "/f",
         "the server 127.0.0.1 refused the connection", transient},
        {"connect time-out", "https://127.0.0.1:" + std::to_string(silent.port()) + "/f",
         "no connection to the server 127.0.0.1 within 1 s", transient, true, 1},
        {"self-signed certificate", selfSignedServer.url("/f"),
         "the certificate of 127.0.0.1 is not trusted: it is self-signed", other},
        {"expired certificate", expiredServer.url("/f"), "the certificate of 127.0.0.1 is not trusted: it has expired",
         other},
        {"certificate for another host", wrongHostServer.url("/f"),
         "the certificate of 127.0.0.1 is not trusted: it was issued for another server", other},
        {"certificate from an unknown issuer", unknownCAServer.url("/f"),
         "the certificate of 127.0.0.1 is not trusted: it was issued by an unknown authority", other},
        {"TLS handshake failed", "https://127.0.0.1:" + std::to_string(hangsUp.port()) + "/f",
         "the secure connection to 127.0.0.1 failed (", other, false},
        {"body shorter than its length", shortBody.url("/f"), "the connection broke off during the transfer",
         transient},
        {"reset in mid-body", resetBody.url("/f"), "the connection broke off during the transfer", transient},
        {"closed without an answer", noAnswer.url("/f"), "the server 127.0.0.1 closed the connection without an answer",
         transient},
        {"redirect limit", site.url("/loop"), "stopped after 10 redirects", other},
        {"scheme other than https", "http://127.0.0.1:" + std::to_string(hangsUp.port()) + "/f",
         "only https addresses are allowed", other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetch::overrideConnectLimitForTests(c.connectLimit);
        TempDir tmp;
        const std::string target = tmp / "data/Launcher.jar";
        const Error err = fetch::downloadWithProgress(c.url, target, {}, testTrust());
        const std::string& message = err.message();
        EXPECT_EQ(err.code(), c.code);
        const std::string want = "GET \"" + c.url + "\": " + c.cause;
        if (c.exact) {
            EXPECT_EQ(message, want);
        } else {
            EXPECT_TRUE(message.starts_with(want) && message.size() > want.size() + 1) << message;
        }
        EXPECT_EQ(message.find("SSH"), std::string::npos) << message;
        // A failure in mid-body keeps what arrived; one before the body leaves nothing.
        if (std::string_view(c.name).find("body") != std::string_view::npos) {
            EXPECT_TRUE(sent.starts_with(readFile(target + ".part")));
        } else {
            EXPECT_TRUE(test::pathsBelow(tmp.path()).empty());
        }
    }
    EXPECT_EQ(hangsUp.connections(), 1) << "the http:// URL reached the listener";
}

// ---- Limits ----------------------------------------------------------------

// A body that stops in mid-transfer ends at the stall limit, long before the time limit;
// a body that keeps trickling never stalls and ends at the time limit. Either way what
// arrived stays in the ".part" and nothing else changes. The limits are shortened here.
TEST(Limits, SilenceEndsAtTheStallLimitATrickleAtTheTimeLimit) {
    fetch::globalInit();
    const LimitOverrides restore;
    const std::string sent = pattern(50'000);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 200000\r\n\r\n";
    struct Case {
        const char* name;
        long timeLimit, stallLimit;
        std::function<void(RawConnection&)> body;  // after head + sent
        std::string cause;
    };
    const Case cases[] = {
        // The time limit only bounds the test should the stall go unnoticed.
        {"silent", 20, 1, [](RawConnection& c) { c.stall(); }, "no data from the server for 1 s"},
        {"trickling", 2, 0,
         [](RawConnection& c) {
             // One byte of the pattern's continuation every 50 ms, until the client goes.
             const std::string more = pattern(50'000 + 200).substr(50'000);
             for (const char b : more) {
                 if (!c.write(std::string(1, b))) return;
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
             c.stall();
         },
         "no complete answer within the time limit of 2 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fetch::overrideTimeLimitForTests(c.timeLimit);
        fetch::overrideStallLimitForTests(c.stallLimit);
        auto serve = [&](RawConnection& conn) {
            conn.write(head + sent);
            c.body(conn);
        };
        {
            SCOPED_TRACE("single download");
            TempDir tmp;
            writeFile(tmp / "Launcher.jar", "the old launcher");
            RawTlsServer server([&](RawConnection& conn) {
                conn.readRequest();
                serve(conn);
            });
            const Error err = fetch::downloadWithProgress(server.url("/f"), tmp / "Launcher.jar", {}, testTrust());
            EXPECT_EQ(err.message(), "GET \"" + server.url("/f") + "\": " + c.cause);
            EXPECT_EQ(err.code(), ErrorCode::Transient);
            EXPECT_EQ(readFile(tmp / "Launcher.jar"), "the old launcher");
            const std::string kept = readFile(tmp / "Launcher.jar.part");
            EXPECT_TRUE(kept.starts_with(sent) && pattern(50'200).starts_with(kept)) << kept.size();
        }
        {
            SCOPED_TRACE("mirror");
            TempDir tmp;
            RawTlsServer server([&](RawConnection& conn) {
                while (!conn.readRequest().empty()) {
                    if (conn.path() != "/m/") {
                        serve(conn);
                        return;
                    }
                    const std::string page = "<title>Index of /m/</title><a href=\"d\">d</a><a href=\"later\">l</a>";
                    conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(page.size()) + "\r\n\r\n" + page);
                }
            });
            std::vector<std::string> stored;
            const Error err = fetch::downloadDirectoryTree(
                server.url("/m/"), tmp / "rt", [&](const std::string& u) { stored.push_back(u); }, testTrust());
            EXPECT_EQ(err.message(), "GET \"" + server.url("/m/d") + "\": " + c.cause);
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(readFile(tmp / "rt/d.part").starts_with(sent));
            EXPECT_EQ(test::pathsBelow(tmp.path()), (std::set<std::string>{tmp / "rt", tmp / "rt/d.part"}));
        }
    }
}

// ---- ThrowingCallbacks -------------------------------------------------------

// A ProgressFn runs inside libcurl's write callback, a FileFn between two requests of
// the mirror; an exception from either ends the transfer as an error value.
TEST(ThrowingCallbacks, BecomeErrorValues) {
    fetch::globalInit();
    TreeServer site;
    const std::string body = pattern(200'000);
    site.file("/Launcher.jar", body);
    site.listing("/m/", {"one", "two"});
    site.file("/m/one", "one");
    site.file("/m/two", "two");
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string cause;
    };
    const Case cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
        {"std::exception", [] { throw std::runtime_error("boom"); }, "unexpected failure: boom"},
        {"anything else", [] { throw 42; }, "unexpected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        writeFile(tmp / "Launcher.jar", "the old launcher");
        int calls = 0;
        const Error downloaded = fetch::downloadWithProgress(
            site.url("/Launcher.jar"), tmp / "Launcher.jar",
            [&](double) {
                ++calls;
                c.raise();
            },
            testTrust());
        EXPECT_EQ(downloaded.message(), "GET \"" + site.url("/Launcher.jar") + "\": " + c.cause);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(readFile(tmp / "Launcher.jar"), "the old launcher");
        const std::string kept = readFile(tmp / "Launcher.jar.part");
        EXPECT_TRUE(!kept.empty() && body.starts_with(kept)) << kept.size();

        std::vector<std::string> reported;
        const Error mirrored = fetch::downloadDirectoryTree(
            site.url("/m/"), tmp / "rt",
            [&](const std::string& u) {
                reported.push_back(u);
                c.raise();
            },
            testTrust());
        EXPECT_EQ(mirrored.message(), "GET \"" + site.url("/m/one") + "\": " + c.cause);
        EXPECT_EQ(reported, std::vector<std::string>{site.url("/m/one")});
        // The file was whole before it was reported; the run ends there.
        EXPECT_EQ(readFile(tmp / "rt/one"), "one");
        EXPECT_FALSE(fs::exists(tmp / "rt/two"));
    }
}

// ---- RequestURLs -----------------------------------------------------------

// "https:/127.0.0.1:PORT/f" has no host to our parser; a client reading it its own way
// would connect to 127.0.0.1. It fails with the parser's error, and nobody is asked.
TEST(RequestURLs, AURLWithoutAHostIsRefusedBeforeAnyRequest) {
    fetch::globalInit();
    test::PlainListener listener;
    const std::string noHost = "https:/127.0.0.1:" + std::to_string(listener.port()) + "/f";
    TreeServer site;
    site.listing("/m/", {noHost, "later"});
    site.file("/m/later", "never fetched");
    TempDir tmp;
    EXPECT_EQ(fetch::downloadWithProgress(noHost, tmp / "dl/Launcher.jar", {}, testTrust()).message(),
              "invalid URL \"" + noHost + "\": missing host");
    EXPECT_EQ(fetch::downloadDirectoryTree(noHost, tmp / "root", {}, testTrust()).message(),
              "invalid URL \"" + noHost + "/\": missing host");
    EXPECT_EQ(fetch::downloadDirectoryTree(site.url("/m/"), tmp / "link", {}, testTrust()).message(),
              "invalid URL \"" + noHost + "\": missing host");
    EXPECT_EQ(test::pathsBelow(tmp.path()), std::set<std::string>{tmp / "link"});
    EXPECT_EQ(site.requests(), std::vector<std::string>{"/m/"});
    EXPECT_EQ(listener.connections(), 0);
}

}  // namespace
}  // namespace tw
