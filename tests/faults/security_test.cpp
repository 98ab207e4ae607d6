// What a hostile or impersonated download server can and cannot do: write outside the
// destination, make the client speak anything but HTTPS, pass a bad certificate, or
// change the arguments the launcher is started with.
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "fetch/download.h"
#include "fetch/http.h"
#include "fetch/links.h"
#include "fetch/mirror.h"
#include "state/paths.h"
#include "state/runtime.h"
#include "support/fake_java.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "support/tree_server.h"
#include "workflow/launch.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using fetch::TlsTrust;
using test::readFile;
using test::TempDir;
using test::testPki;
using test::TreeServer;
using test::writeFile;

using test::testTrust;


// ---- Escapes ---------------------------------------------------------------

// Every trick of the link rules that could lead a local name out of its listing's
// directory. Each aims at a file named kEscaped somewhere above the destination.
constexpr const char* kEscaped = "tw-escaped";

std::vector<std::string> hostileLinks(int otherPort) {
    const std::string other = "127.0.0.1:" + std::to_string(otherPort);
    return {
        // encoded slashes and dots, both letter cases
        "%2F", "%2f", "%2E%2E", "%2e%2e", "%2E%2E/", "%2e%2e/", "%2E%2E%2F", "%2e%2e%2f", "..%2F", "..%2f",
        "..%2F..%2F..%2F..%2Ftw-escaped", "..%2f..%2f..%2f..%2ftw-escaped",
        "%2E%2E%2F%2E%2E%2F%2E%2E%2F%2E%2E%2Ftw-escaped", "%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2ftw-escaped",
        "%252E%252E%252Ftw-escaped", "%2E%2E%2F", "x/%2E%2E%2F%2E%2E%2F",
        // plain dots and absolute paths
        "..", "../", "../../../../tw-escaped", "/", "//", "/tw-escaped", "/../../../../tw-escaped",
        "/d/../../../tw-escaped", ".", "./", "...", "....//tw-escaped",
        // backslashes
        "..\\", "..\\..\\..\\..\\tw-escaped", "..%5C..%5C..%5C..%5Ctw-escaped", "%5C..%5C",
        // NUL bytes that the name drops with what comes before the last "/" (the other
        // ones end the run: Escapes.ANulInANameEndsTheRun)
        "%00/../tw-escaped", "..%00%2F..%00%2Ftw-escaped",
        // overlong UTF-8 for "." and "/"
        "%C0%AE%C0%AE", "%C0%AE%C0%AE/", "%C0%AE%C0%AE%C0%AFtw-escaped", "%C0%AE%C0%AE%2Ftw-escaped",
        "%E0%80%AE%E0%80%AE%E0%80%AFtw-escaped", "%C0%2E%C0%2E",
        // another host, also by a network-path reference
        "https://" + other + "/%2E%2E%2F%2E%2E%2Ftw-escaped", "//" + other + "/../../tw-escaped",
        "https://" + other + "/", "//" + other + "/x/..%2F..%2F",
        // home and variables mean nothing here
        "~", "~/tw-escaped", "$HOME",
        // last, since the listing it leads to takes every entry not yet visited
        "?../../tw-query",
    };
}

TEST(Escapes, HostileListingsWriteNothingOutsideTheDestination) {
    fetch::globalInit();
    TreeServer site;
    TreeServer other;
    // Whatever a hostile link leads to is a listing again, whose one link is the payload:
    // a name that climbs out would carry the payload out with it.
    auto anything = [](const std::string& path, httplib::Response& res) {
        if (path.ends_with(kEscaped)) {
            res.set_content("payload for " + path, "application/octet-stream");
            return;
        }
        res.set_content("<title>Index of " + path + "</title><a href=\"" + kEscaped + "\">x</a>", "text/html");
    };
    site.otherwise(anything);
    other.otherwise(anything);
    std::vector<std::string> links = hostileLinks(other.port());
    std::vector<std::string> rootLinks = {"deeper/", other.url("/o/")};
    rootLinks.insert(rootLinks.end(), links.begin(), links.end());
    site.listing("/d/", rootLinks);
    // Deeper down, links back to the page itself and to its parent, by absolute path,
    // by full URL and relatively.
    std::vector<std::string> deeperLinks = links;
    for (const auto& l : {std::string("/d/"), std::string("/d/deeper/"), site.url("/d/"), site.url("/d/deeper/"),
                          std::string("./"), std::string("../deeper/")}) {
        deeperLinks.push_back(l);
    }
    site.listing("/d/deeper/", deeperLinks);
    other.listing("/o/", links);

    TempDir tmp;
    const std::string dest = tmp / "a/b/c/runtime";
    writeFile(tmp / "a/canary", "untouched");
    writeFile(tmp / "a/b/canary", "untouched");
    const std::string outside[] = {"/" + std::string(kEscaped), fs::path(tmp.path()).parent_path() / kEscaped,
                                   fs::current_path() / kEscaped};
    for (const auto& p : outside) ASSERT_FALSE(fs::exists(fs::symlink_status(p))) << p;

    const Error err = fetch::downloadDirectoryTree(site.url("/d/"), dest, {}, testTrust());
    ASSERT_TRUE(err.ok()) << err.message();

    const std::set<std::string> before = {tmp / "a", tmp / "a/canary", tmp / "a/b", tmp / "a/b/canary", tmp / "a/b/c"};
    std::size_t inside = 0;
    for (const auto& p : test::pathsBelow(tmp.path())) {
        if (before.contains(p)) continue;
        EXPECT_TRUE(p == dest || p.starts_with(dest + "/")) << p;
        ++inside;
    }
    for (const auto& p : outside) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    EXPECT_EQ(readFile(tmp / "a/canary"), "untouched");
    EXPECT_EQ(readFile(tmp / "a/b/canary"), "untouched");
    // The links were followed, and what they named landed inside, as plain names.
    EXPECT_GT(inside, 40u);

    for (const char* name : {"..\\..\\..\\..\\tw-escaped", "...", "deeper/..\\", "\xC0\xAE\xC0\xAE/tw-escaped",
                             "deeper/\xC0\xAE\xC0\xAE/tw-escaped", "o/\xC0\xAE\xC0\xAE/tw-escaped"}) {
        EXPECT_TRUE(fs::exists(dest + "/" + name)) << name;
    }
}

// A name with a NUL byte cannot be stored; cut at the NUL it would be another name,
// perhaps "..". The run ends with an error that names the link's URL, before its
// request, and the links after it are not followed.
TEST(Escapes, ANulInANameEndsTheRun) {
    fetch::globalInit();
    const char* links[] = {"%00", "a%00b", "..%00/", "%2E%2E%00", "x/..%00"};
    for (const char* link : links) {
        SCOPED_TRACE(link);
        TreeServer site;
        site.otherwise([](const std::string& path, httplib::Response& res) {
            res.set_content("payload for " + path, "application/octet-stream");
        });
        site.listing("/d/", {"first", link, "later"});
        TempDir tmp;
        const std::string dest = tmp / "rt";
        const Error err = fetch::downloadDirectoryTree(site.url("/d/"), dest, {}, testTrust());
        const std::string resolved = fetch::resolveURL(site.url("/d/"), link).value_or("?");
        EXPECT_EQ(err.message(), resolved + ": the local name holds a NUL byte");
        EXPECT_EQ(test::pathsBelow(tmp.path()), (std::set<std::string>{dest, dest + "/first"}));
        EXPECT_EQ(site.requests(), (std::vector<std::string>{"/d/", "/d/first"}));
    }
}

// ---- Schemes ---------------------------------------------------------------

// The URL parser turns down a URL without a host (this one and file:///...) before
// any request; followed as a redirect, it reaches the client's protocol check like the
// others.
constexpr const char* kDataURL = "data:text/plain,hello";

TEST(Schemes, NothingButHttpsIsEverRequested) {
    fetch::globalInit();
    test::PlainListener listener;
    const std::string hostPort = "127.0.0.1:" + std::to_string(listener.port());
    const std::string targets[] = {
        "http://" + hostPort + "/x",   "HTTP://" + hostPort + "/x",   "ftp://" + hostPort + "/x",
        "gopher://" + hostPort + "/x", "dict://" + hostPort + "/x",   "telnet://" + hostPort + "/x",
        "file:///etc/hostname",        kDataURL,
    };
    TreeServer site;
    site.file("/after", "never fetched");
    int n = 0;
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        const std::string to = "/to" + std::to_string(++n);
        site.redirect(to, target);
        site.listing("/link" + std::to_string(n) + "/", {target, "/after"});
        site.listing("/redir" + std::to_string(n) + "/", {to, "/after"});
        TempDir tmp;
        struct Attempt {
            const char* name;
            std::function<Error()> run;
            std::string failingURL;
        };
        const Attempt attempts[] = {
            {"download", [&] { return fetch::downloadWithProgress(target, tmp / "dl/Launcher.jar", {}, testTrust()); },
             target},
            {"download redirected",
             [&] { return fetch::downloadWithProgress(site.url(to), tmp / "dl/Launcher.jar", {}, testTrust()); },
             site.url(to)},
            {"mirror link",
             [&] {
                 return fetch::downloadDirectoryTree(site.url("/link" + std::to_string(n) + "/"), tmp / "link", {},
                                                     testTrust());
             },
             target},
            {"mirror redirect",
             [&] {
                 return fetch::downloadDirectoryTree(site.url("/redir" + std::to_string(n) + "/"), tmp / "redir", {},
                                                     testTrust());
             },
             site.url(to)},
        };
        for (const auto& a : attempts) {
            SCOPED_TRACE(a.name);
            const Error err = a.run();
            // A URL without a host never reaches the client: the parser refuses it.
            const bool hasHost = target.find("://") != std::string::npos && !target.starts_with("file:");
            if (hasHost || a.failingURL != target) {
                EXPECT_EQ(err.message(), "GET \"" + a.failingURL + "\": only https addresses are allowed");
            } else {
                EXPECT_EQ(err.message(), "invalid URL \"" + target + "\": missing host");
            }
        }
        EXPECT_EQ(test::pathsBelow(tmp.path()), (std::set<std::string>{tmp / "link", tmp / "redir"}));
    }
    // The later node may have been requested ahead of its turn, but only once per run.
    const auto reqs = site.requests();
    EXPECT_LE(std::count(reqs.begin(), reqs.end(), "/after"), 2 * n);
    EXPECT_EQ(listener.connections(), 0);
}

// ---- Certificates ----------------------------------------------------------

TEST(Certificates, BadOnesAreRefusedInTheDownloadAndTheMirror) {
    fetch::globalInit();
    const auto& pki = testPki();
    TempDir certs;
    const test::CertificateFiles wrongHost{pki.wrongHostCert, pki.wrongHostKey};
    const test::CertificateFiles unknownCA{pki.untrustedCert, pki.untrustedKey};
    const test::CertificateFiles expired = test::makeCertificate(certs.path(), "expired", -30, -1);
    const test::CertificateFiles notYetValid = test::makeCertificate(certs.path(), "not-yet-valid", 1, 30);
    // Made the same way and in date: accepted, so the two above fail for their dates.
    const test::CertificateFiles current = test::makeCertificate(certs.path(), "current", -1, 30);
    struct Case {
        const char* name;
        const test::CertificateFiles& cert;
        std::optional<std::string> cause;  // nullopt: accepted
    };
    const Case cases[] = {
        {"for another host", wrongHost, "it was issued for another server"},
        {"from an unknown CA", unknownCA, "it was issued by an unknown authority"},
        {"expired", expired, "it has expired"},
        {"not yet valid", notYetValid, "it is not valid yet"},
        {"in date (control)", current, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeServer good;
        good.file("/before", "fetched before");
        good.file("/after", "fetched after");
        TreeServer bad(c.cert.certFile, c.cert.keyFile);
        bad.file("/f", "secret");
        bad.listing("/m/", {"/f"});
        good.redirect("/to-bad", bad.url("/f"));
        good.listing("/m/", {"/before", bad.url("/f"), "/after"});
        TempDir tmp;
        struct Attempt {
            const char* name;
            std::function<Error()> run;
            std::string failingURL;
            std::set<std::string> leftIfRefused;
        };
        const Attempt attempts[] = {
            {"download", [&] { return fetch::downloadWithProgress(bad.url("/f"), tmp / "d1/L.jar", {}, testTrust()); },
             bad.url("/f"), {}},
            {"download redirected",
             [&] { return fetch::downloadWithProgress(good.url("/to-bad"), tmp / "d2/L.jar", {}, testTrust()); },
             good.url("/to-bad"), {}},
            {"mirror root", [&] { return fetch::downloadDirectoryTree(bad.url("/m/"), tmp / "m1", {}, testTrust()); },
             bad.url("/m/"), {}},
            {"mirror link to the server",
             [&] { return fetch::downloadDirectoryTree(good.url("/m/"), tmp / "m2", {}, testTrust()); },
             bad.url("/f"), {tmp / "m2", tmp / "m2/before"}},
        };
        std::set<std::string> left;
        for (const auto& a : attempts) {
            SCOPED_TRACE(a.name);
            const Error err = a.run();
            if (!c.cause) {
                EXPECT_TRUE(err.ok()) << err.message();
                continue;
            }
            EXPECT_EQ(err.message(),
                      "GET \"" + a.failingURL + "\": the certificate of 127.0.0.1 is not trusted: " + *c.cause);
            left.insert(a.leftIfRefused.begin(), a.leftIfRefused.end());
        }
        if (c.cause) {
            EXPECT_EQ(test::pathsBelow(tmp.path()), left);
            EXPECT_TRUE(bad.requests().empty()) << "a request passed the refused handshake";
            // The later node may have been requested ahead of its turn, but only once.
            const auto reqs = good.requests();
            EXPECT_LE(std::count(reqs.begin(), reqs.end(), "/after"), 1);
        } else {
            EXPECT_EQ(readFile(tmp / "d1/L.jar"), "secret");
            EXPECT_EQ(readFile(tmp / "m2/f"), "secret");
            EXPECT_EQ(readFile(tmp / "m2/after"), "fetched after");
        }
    }
}

// ---- LauncherArguments -----------------------------------------------------

std::vector<std::string> splitNul(const std::string& bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
        out.push_back(bytes.substr(start, end - start));
    }
    return out;
}

TEST(LauncherArguments, NothingTheServerSendsChangesThem) {
    fetch::globalInit();
    // The directory that holds the java the walk finds: its name starts with "-jar" and
    // holds a line feed, a command substitution, back quotes, both quotes and the shell's
    // operators and wildcards.
    const std::string javaDir = "-jar\n$(touch pwned) `touch pwned2` \"q' ;|&<>*";
    const std::string javaDirLink = "-jar%0A$(touch%20pwned)%20%60touch%20pwned2%60%20%22q'%20;%7C&%3C%3E*/";
    const std::string oddNames[] = {"-jar", "--help", "x\ny", "; touch pwned3", "$(touch pwned4)", "a b"};
    const std::string oddLinks[] = {"-jar", "--help", "x%0Ay", ";%20touch%20pwned3", "$(touch%20pwned4)", "a%20b"};
    TreeServer site;
    std::vector<std::string> binLinks(std::begin(oddLinks), std::end(oddLinks));
    site.listing("/rt/", {"--help", javaDirLink, "bin/"});
    site.file("/rt/--help", "not a program");
    site.listing("/rt/bin/", binLinks);
    site.listing("/rt/" + javaDir + "/", {"bin/"});
    std::vector<std::string> javaBinLinks = binLinks;
    javaBinLinks.push_back("java");
    site.listing("/rt/" + javaDir + "/bin/", javaBinLinks);
    for (const auto& name : oddNames) {
        site.file("/rt/bin/" + name, "#!/bin/sh\ntouch pwned5\n");
        site.file("/rt/" + javaDir + "/bin/" + name, "#!/bin/sh\ntouch pwned6\n");
    }
    // The fake java writes the arguments it got, argv[0] too, NUL-terminated to
    // $TW_ARGV_LOG, so that any byte can stand in them.
    site.file("/rt/" + javaDir + "/bin/java", readFile(test::fakeJavaPath()));

    TempDir tmp;
    const state::DataPaths paths = state::pathsFor(tmp / "data");
    const Error err = fetch::downloadDirectoryTree(site.url("/rt/"), paths.runtimeDir, {}, testTrust());
    ASSERT_TRUE(err.ok()) << err.message();
    state::makeExecutablesRunnable(paths.runtimeDir);
    writeFile(paths.launcherJar, "PK");
    const std::string javaPath = paths.runtimeDir + "/" + javaDir + "/bin/java";
    ASSERT_EQ(state::findJava(paths.runtimeDir).value_or(""), javaPath);

    const std::string log = tmp / "argv.log";
    const test::ScopedEnv logEnv("TW_ARGV_LOG", log);
    const std::string javaLog = tmp / "java.log";
    const test::ScopedEnv javaLogEnv("TW_FAKE_JAVA_LOG", javaLog);
    const std::set<std::string> before = test::pathsBelow(tmp.path());
    ASSERT_EQ(workflow::launchLauncher(paths).message(), "");

    std::string recorded;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < deadline && !fs::exists(log);
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    }
    ASSERT_TRUE(fs::exists(log)) << "the java never ran";
    // Let anything a broken quoting would have started finish its work.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(splitNul(readFile(log)), (std::vector<std::string>{javaPath, "-jar", paths.launcherJar}));
    std::set<std::string> after = test::pathsBelow(tmp.path());
    after.erase(log);
    after.erase(javaLog);
    EXPECT_EQ(after, before);
    for (const char* stray : {"pwned", "pwned2", "pwned3", "pwned4", "pwned5", "pwned6"}) {
        EXPECT_FALSE(fs::exists(fs::current_path() / stray)) << stray;
    }
}

}  // namespace
}  // namespace tw
