// Single-file download against loopback HTTPS servers that misbehave on purpose.
#include "fetch/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "fetch/mirror.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::currentUmask;
using test::HttpsServer;
using test::modeOf;
using test::pattern;
using test::RawConnection;
using test::RawTlsServer;
using test::readFile;
using test::TempDir;
using test::testPki;
using test::writeFile;

using test::testTrust;

// The whole input goes in with the "last" flag set to true, so one call both compresses and closes
// the gzip stream. The compressor may hand over its output in several pieces, so the callback
// appends; returning true tells it to go on.
std::string gzip(std::string_view data) {
    std::string out;
    httplib::detail::gzip_compressor c;
    c.compress(data.data(), data.size(), true, [&](const char* p, std::size_t n) {
        out.append(p, n);
        return true;
    });
    return out;
}

// Gives each test a fresh temporary directory and a target two levels below it. Neither "sub" nor
// "sub/dir" exists at the start, so a test can prove that a failed download wrote nothing by
// checking that "sub" is still absent.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { globalInit(); }

    // Downloads to the fixture's one target with the test CA trusted, so a second call within a
    // test meets whatever the first one left there. A test that needs another trust setting has to
    // call downloadWithProgress itself.
    Error get(const std::string& url, const ProgressFn& progress = {}) {
        return downloadWithProgress(url, target, progress, testTrust());
    }

    // The order of these three members matters: target is built from dir and part from target, and
    // members are initialised in the order of their declaration.
    TempDir dir;
    std::string target = dir / "sub/dir/Launcher.jar";
    std::string part = target + ".part";
};

TEST_F(DownloadTest, EveryTwoHundredStatusStoresTheBody) {
    struct Case {
        const char* name;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"200 with body", 200, pattern(200000)},
        {"200 empty", 200, ""},
        {"201", 201, "created"},
        {"204 has no body", 204, ""},
        {"206", 206, "partial content"},
        {"299", 299, "odd but fine"},
    };
    // Declared after cases because the handlers keep references into that array; locals are
    // destroyed in reverse order, so the server goes first.
    HttpsServer server;
    for (const auto& c : cases) {
        // The suffix keeps the two cases with status 200 on separate routes: "/s/200b" sends the
        // 200000 bytes and "/s/200e" sends nothing.
        server.http().Get("/s/" + std::to_string(c.status) + (c.body.empty() ? "e" : "b"),
                          [&c](const httplib::Request&, httplib::Response& res) {
                              res.status = c.status;
                              if (c.status != 204) res.set_content(c.body, "application/octet-stream");
                          });
    }
    server.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without a target or its directories, so the body and mode checked
        // below come from this download and not from the case before it.
        fs::remove_all(dir / "sub");
        std::string url = server.url("/s/" + std::to_string(c.status) + (c.body.empty() ? "e" : "b"));
        ASSERT_TRUE(get(url).ok()) << get(url).message();
        EXPECT_EQ(readFile(target), c.body);
        EXPECT_FALSE(fs::exists(part));
        // With a umask of 022, for example, the stored file must have mode 0644.
        EXPECT_EQ(modeOf(target), 0666 & ~currentUmask());
    }
}

// A refused status has to be noticed before anything is created on disk: not even the parent
// directories may appear, and the error page must not be stored. The message is the bare status,
// without the URL that client failures carry.
TEST_F(DownloadTest, StatusOutsideTwoHundredsTouchesNothing) {
    const int statuses[] = {300, 301, 302, 304, 400, 403, 404, 410, 418, 500, 502, 503};
    HttpsServer server;
    server.http().Get(R"(/e/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        // No Location: a redirect status without one is the final answer.
        res.set_content("<html>error page</html>", "text/html");
    });
    // The same refusal must hold when the error response has no body at all, so that no data ever
    // arrives to trigger it.
    server.http().Get("/empty404", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.start();
    for (int status : statuses) {
        SCOPED_TRACE(status);
        Error err = get(server.url("/e/" + std::to_string(status)));
        EXPECT_EQ(err.message(), "http " + std::to_string(status));
        EXPECT_FALSE(fs::exists(dir / "sub"));
    }
    EXPECT_EQ(get(server.url("/empty404")).message(), "http 404");
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST_F(DownloadTest, ProgressFollowsTheDeclaredLengthAndEndsAtOne) {
    // This is 196731 bytes, three full blocks of 65536 and a rest of 123. Reads of at most 65536
    // bytes therefore need at least four chunks, which is the lower bound checked on the number of
    // progress calls.
    const std::string body = pattern(3 * 65536 + 123);
    HttpsServer server;
    server.http().Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.start();

    std::vector<double> fractions;
    ASSERT_TRUE(get(server.url("/big"), [&](double f) { fractions.push_back(f); }).ok());
    EXPECT_EQ(readFile(target), body);
    ASSERT_FALSE(fractions.empty());
    // Exact comparison works here because the last call divides the full length by itself, which
    // gives 1.0 without rounding.
    EXPECT_EQ(fractions.back(), 1.0);
    EXPECT_GT(fractions.front(), 0.0);
    // Strictly greater, so a repeated fraction fails the test as much as one that goes backwards.
    for (std::size_t i = 1; i < fractions.size(); ++i) EXPECT_GT(fractions[i], fractions[i - 1]);
    // No chunk is larger than the read buffer.
    EXPECT_GE(fractions.size(), 4u);

    // Without a callback the download is the same.
    fs::remove(target);
    ASSERT_TRUE(get(server.url("/big")).ok());
    EXPECT_EQ(readFile(target), body);
}

TEST_F(DownloadTest, BodiesWithoutUsableLengthAreStoredWithoutProgress) {
    const std::string body = pattern(150000);
    HttpsServer server;
    server.http().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // The library calls this again and again with the number of bytes written so far. The
        // 150000 bytes leave as fifteen chunks of 10000, and the next call ends the body with
        // done(). Returning false would abort the transfer instead.
        res.set_chunked_content_provider("application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            std::size_t n = std::min<std::size_t>(10000, body.size() - offset);
            sink.write(body.data() + offset, n);
            return true;
        });
    });
    // The Content-Length counts compressed bytes; it says nothing about the stored file.
    std::string acceptEncoding;
    server.http().Get("/gzip", [&](const httplib::Request& req, httplib::Response& res) {
        // The handler compresses whatever the client offered, so the stored file alone would not
        // show that the client asked for gzip. The header is kept for the check at the end of the
        // test.
        acceptEncoding = req.get_header_value("Accept-Encoding");
        res.set_header("Content-Encoding", "gzip");
        res.set_content(gzip(body), "application/octet-stream");
    });
    // Here the length is known but zero, so no fraction of it can be computed and the callback
    // must stay silent. The target must still be created, as an empty file.
    server.http().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/octet-stream");
    });
    server.start();

    for (const char* path : {"/chunked", "/gzip", "/empty"}) {
        SCOPED_TRACE(path);
        int calls = 0;
        fs::remove_all(dir / "sub");
        ASSERT_TRUE(get(server.url(path), [&](double) { ++calls; }).ok());
        // For "/gzip" this compares with the uncompressed body, so the client has to decode the
        // data before storing it.
        EXPECT_EQ(readFile(target), std::string(path) == "/empty" ? "" : body);
        EXPECT_EQ(calls, 0);
    }
    EXPECT_NE(acceptEncoding.find("gzip"), std::string::npos);
}

TEST_F(DownloadTest, RedirectChainsHoldAtMostTenRequests) {
    std::mutex mu;
    std::vector<std::string> agents;
    HttpsServer server;
    // "/r/N" redirects to "/r/N-1" until "/r/0" answers with the body, so a start at N needs N+1
    // requests.
    server.http().Get(R"(/r/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            // Handlers run on the server's own threads, while the test body reads the same vector.
            std::lock_guard lock(mu);
            // One string records three facts: the agent's name, how many User-Agent headers came,
            // and whether a cookie came back. A single comparison with "...#1" then checks them
            // all for each hop.
            agents.push_back(req.get_header_value("User-Agent") + "#" +
                             std::to_string(req.get_header_value_count("User-Agent")) +
                             (req.has_header("Cookie") ? " with a cookie" : ""));
        }
        int left = std::stoi(req.matches[1]);
        if (left == 0) {
            res.set_content("arrived", "application/octet-stream");
            return;
        }
        // No cookie is stored, so none comes back on the next hop.
        res.set_header("Set-Cookie", "session=" + std::to_string(left) + "; Path=/");
        // Odd steps answer 302 and even ones 301, so a chain mixes both kinds of redirect.
        res.set_redirect("/r/" + std::to_string(left - 1), left % 2 ? 302 : 301);
    });
    server.start();

    struct Case {
        const char* name;
        int requests;
        bool ok;
    } const cases[] = {{"9 requests", 9, true}, {"10 requests", 10, true}, {"11 requests", 11, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agents.clear();
        fs::remove_all(dir / "sub");
        // For 11 requests the start is "/r/10". The tenth request reaches "/r/1", whose redirect
        // to "/r/0" is one too many and is not followed, so the server sees ten requests.
        std::string url = server.url("/r/" + std::to_string(c.requests - 1));
        Error err = get(url);
        if (c.ok) {
            ASSERT_TRUE(err.ok()) << err.message();
            EXPECT_EQ(readFile(target), "arrived");
        } else {
            // The message names the URL the caller asked for, not the hop where the chain was cut.
            EXPECT_EQ(err.message(), "GET \"" + url + "\": stopped after 10 redirects");
            EXPECT_FALSE(fs::exists(dir / "sub"));
        }
        std::lock_guard lock(mu);
        EXPECT_EQ(agents.size(), static_cast<std::size_t>(std::min(c.requests, 10)));
        for (const auto& a : agents) EXPECT_EQ(a, "Velmoran-Tarnwhistle/1.0#1");
    }
}

TEST_F(DownloadTest, OnlyHttpsIsFetchedAndRedirectsCannotLeaveIt) {
    HttpsServer server;
    server.http().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/file");
    });
    server.http().Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file:///etc/hostname");
    });
    server.start();

    // Two URLs start as https and are redirected away from it, the third is plain http from the
    // outset. All three must give the same message, quoting the URL that was passed in and not the
    // redirect's target.
    const std::string urls[] = {server.url("/to-http"), server.url("/to-file"),
                                "http://127.0.0.1:" + std::to_string(server.port()) + "/file"};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        Error err = get(url);
        EXPECT_EQ(err.message(), "GET \"" + url + "\": only https addresses are allowed");
        EXPECT_FALSE(fs::exists(dir / "sub"));
    }
    // Without a host there is nothing to ask: the URL parser refuses it.
    EXPECT_EQ(get("file:///etc/hostname").message(), "invalid URL \"file:///etc/hostname\": missing host");
}

TEST_F(DownloadTest, CertificatesAreVerified) {
    struct Case {
        const char* name;
        std::string cert, key, ca;
    };
    const auto& pki = testPki();
    // The first two cases keep the CA file and change the server's certificate; the last one keeps
    // the regular certificate and changes what the client trusts.
    const Case cases[] = {
        {"unknown CA", pki.untrustedCert, pki.untrustedKey, pki.caFile},
        {"certificate for another host", pki.wrongHostCert, pki.wrongHostKey, pki.caFile},
        {"test CA is not among the system roots", pki.certFile, pki.keyFile, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsServer server(c.cert, c.key);
        server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("secret", "application/octet-stream");
        });
        server.start();
        std::string url = server.url("/f");
        Error err = downloadWithProgress(url, target, {}, TlsTrust{c.ca});
        EXPECT_TRUE(err.failed());
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // reason after the prefix differs from case to case and is left open.
        EXPECT_EQ(err.message().rfind("GET \"" + url + "\": ", 0), 0u) << err.message();
        EXPECT_FALSE(fs::exists(dir / "sub"));
    }
}

TEST_F(DownloadTest, ClientFailuresNameTheURL) {
    // A port that was just free: nothing listens there.
    int port;
    {
        // The inner block ends the server's life before the URL is used; its port number outlives
        // it.
        HttpsServer server;
        server.start();
        port = server.port();
    }
    const std::string refused = "https://127.0.0.1:" + std::to_string(port) + "/x";
    Error err = get(refused);
    EXPECT_EQ(err.message(), "GET \"" + refused + "\": the server 127.0.0.1 refused the connection");

    // The parser's explanation differs for each of these, so only the prefix with the quoted input
    // is compared. The last one opens an IPv6 bracket and never closes it.
    for (const char* bad : {"", "not a url", "127.0.0.1/x", "https://[::1/x"}) {
        SCOPED_TRACE(bad);
        err = get(bad);
        EXPECT_EQ(err.message().rfind("invalid URL \"" + std::string(bad) + "\": ", 0), 0u) << err.message();
    }
    EXPECT_FALSE(fs::exists(dir / "sub"));
}

// The kind of a failure is set where it is made, so a caller can tell "try again" from
// "give up" without reading the message: the mirror and the download agree on it.
TEST_F(DownloadTest, FailuresCarryTheirKind) {
    int freePort;
    {
        HttpsServer probe;
        probe.start();
        freePort = probe.port();
    }
    HttpsServer server;
    for (int status : {403, 404, 408, 410, 429, 500, 503}) {
        // "/?": the mirror asks for the root with a "/" added.
        server.http().Get("/s/" + std::to_string(status) + "/?", [status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_content("no", "text/plain");
        });
    }
    // Redirects to itself, so the run ends at the redirect limit. Trying again would loop in the
    // same way, and the expected kind is therefore Other and not Transient.
    server.http().Get("/loop/?", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server.start();
    // Promises ten bytes, sends three and resets the connection, so the failure comes after a good
    // status line.
    RawTlsServer reset([](RawConnection& c) {
        c.readRequest();
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n\r\nabc");
        c.reset();
    });

    struct Case {
        std::string url;
        ErrorCode want;
    };
    // The rule behind the table: 404 and 410 mean the file is not there; 408, 429, the 5xx codes
    // and broken connections may pass with time; a 403, a redirect loop or a malformed URL will
    // not.
    const Case cases[] = {
        {server.url("/s/403"), ErrorCode::Other},
        {server.url("/s/404"), ErrorCode::NotFound},
        {server.url("/s/408"), ErrorCode::Transient},
        {server.url("/s/410"), ErrorCode::NotFound},
        {server.url("/s/429"), ErrorCode::Transient},
        {server.url("/s/500"), ErrorCode::Transient},
        {server.url("/s/503"), ErrorCode::Transient},
        {server.url("/loop"), ErrorCode::Other},
        {"https://127.0.0.1:" + std::to_string(freePort) + "/x", ErrorCode::Transient},  // refused
        {reset.url("/x"), ErrorCode::Transient},                                           // cut short
        {"not a url", ErrorCode::Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const Error fetched = get(c.url);
        ASSERT_TRUE(fetched.failed());
        EXPECT_EQ(fetched.code(), c.want) << fetched.message();
        // The mirror works in its own directory beside the download's target, so neither run sees
        // what the other left.
        const Error mirrored = downloadDirectoryTree(c.url, dir / "tree", {}, testTrust());
        ASSERT_TRUE(mirrored.failed());
        EXPECT_EQ(mirrored.code(), c.want) << mirrored.message();
    }
}

TEST_F(DownloadTest, BrokenBodyKeepsEveryByteInPartAndTheOldTarget) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    const std::string sent = pattern(100000);
    struct Case {
        const char* name;
        // Relaxes the check of the ".part" from equality to a non-empty prefix of what was sent.
        bool mayLoseTail;
        // A chunked response declares no total length, so no progress call is expected.
        bool chunked;
        std::function<void(RawConnection&)> serve;
    };
    const Case cases[] = {
        {"body shorter than Content-Length", false, false,
         [&](RawConnection& c) {
             c.readRequest();
             // Half of the promised 200000 bytes are sent before the handler returns, so the
             // client sees an early end and not an error on the connection.
             c.write(head + "Content-Length: 200000\r\n\r\n" + sent);
         }},
        {"reset in mid-body", true, false,
         [&](RawConnection& c) {
             c.readRequest();
             c.write(head + "Content-Length: 200000\r\n\r\n" + sent);
             c.reset();
         }},
        {"chunked body that breaks off", false, true,
         [&](RawConnection& c) {
             c.readRequest();
             char size[32];
             // A chunk starts with its size in hexadecimal, here "186a0" for 100000. The chunk
             // itself is complete; what is missing is the zero-sized chunk that ends the body, so
             // the client must not take the data for a whole file.
             std::snprintf(size, sizeof size, "%zx\r\n", sent.size());
             c.write(head + "Transfer-Encoding: chunked\r\n\r\n" + size + sent + "\r\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(target, "the old launcher");
        // Longer than the 100000 bytes sent, so if the old ".part" were not truncated, its tail
        // would show up in the comparison below.
        writeFile(part, std::string(300000, 'x'));  // left by an earlier attempt
        RawTlsServer server(c.serve);
        std::vector<double> fractions;
        Error err = get(server.url("/f"), [&](double f) { fractions.push_back(f); });
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.message().rfind("GET \"" + server.url("/f") + "\": ", 0), 0u) << err.message();
        EXPECT_EQ(readFile(target), "the old launcher");
        // A reset may drop bytes still in flight; whatever arrived is in the ".part",
        // and the last progress call counted exactly that.
        const std::string kept = readFile(part);
        // Without a reset the ".part" must equal all that was sent. After one, any non-empty
        // beginning of it will do.
        EXPECT_TRUE(c.mayLoseTail ? sent.starts_with(kept) && !kept.empty() : kept == sent) << kept.size();
        if (c.chunked) {
            EXPECT_TRUE(fractions.empty());
        } else if (!kept.empty()) {
            ASSERT_FALSE(fractions.empty());
            // The test repeats the expected division of bytes by declared length, so the doubles
            // can be compared exactly. With all 100000 bytes kept it is 0.5.
            EXPECT_EQ(fractions.back(), static_cast<double>(kept.size()) / 200000.0);
        }
    }
}

TEST_F(DownloadTest, LeftoverPartIsTruncatedAndReplacedTargetTakesThePartMode) {
    HttpsServer server;
    server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("new", "application/octet-stream");
    });
    server.start();
    // A mode that neither the old target nor a new ".part" can have.
    constexpr mode_t kLeftoverMode = 0604;
    // Guards the test's own premise: under a umask of 0062 a new file would get 0604 as well, and
    // the mode check further down would prove nothing.
    ASSERT_NE(kLeftoverMode, 0666 & ~currentUmask());
    writeFile(part, std::string(5000, 'x'));
    // Set with chmod after the file exists, since the umask cuts the mode given at creation but
    // not this one.
    ASSERT_EQ(::chmod(part.c_str(), kLeftoverMode), 0);
    writeFile(target, "old old old");
    // Differs from the leftover's mode, so the check below can tell whether the target's mode came
    // from the ".part" or from the file it replaced.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    ASSERT_TRUE(get(server.url("/f")).ok());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_FALSE(fs::exists(part));
    // The leftover ".part" kept its own mode through truncation, and the target took it.
    EXPECT_EQ(modeOf(target), kLeftoverMode);
    // Without a leftover, a new ".part" gets 0666 before the umask, whatever mode the
    // replaced target had.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    // The first run renamed the leftover away, so this one has to create its ".part" anew.
    ASSERT_TRUE(get(server.url("/f")).ok());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(modeOf(target), 0666 & ~currentUmask());
    EXPECT_EQ(modeOf(dir / "sub/dir"), 0755 & ~currentUmask());
}

// Three obstacles hit three different steps: the final rename, the creation of the parent
// directories and the opening of the ".part". Each is cleared before the next is set up, so that
// no earlier one fails first.
TEST_F(DownloadTest, FileSystemFailuresAfterTheBody) {
    HttpsServer server;
    server.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("complete body", "application/octet-stream");
    });
    server.start();

    // A directory stands at the target: the rename fails, the ".part" is complete.
    fs::create_directories(target);
    Error err = get(server.url("/f"));
    EXPECT_EQ(err.message().rfind("rename " + part + " " + target + ": ", 0), 0u) << err.message();
    // The finished body is kept when only the rename fails, so the data is not lost with the
    // error.
    EXPECT_EQ(readFile(part), "complete body");
    fs::remove_all(dir / "sub");

    // A regular file stands where the parent directory must go.
    writeFile(dir / "sub", "a file");
    err = get(server.url("/f"));
    // The message names the path that blocks the way, "sub", although the directory wanted was
    // "sub/dir".
    EXPECT_EQ(err.message(), "mkdir " + (dir / "sub") + ": Not a directory");
    fs::remove(dir / "sub");

    // A directory stands at the ".part" path: opening it fails.
    fs::create_directories(part);
    // Creating the directory at the ".part" path also created its parents, so the run gets past
    // the mkdir step and fails at the open.
    err = get(server.url("/f"));
    EXPECT_EQ(err.message(), "open " + part + ": Is a directory");
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace tw::fetch
