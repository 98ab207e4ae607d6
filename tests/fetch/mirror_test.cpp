// Directory-tree mirror against loopback HTTPS servers that serve hand-made sites.
#include "fetch/mirror.h"

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "support/tree_server.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::TreeServer;
using test::readFile;
using test::TempDir;
using test::testPki;
using test::writeFile;

constexpr const char* kHtml = "text/html";

// Every entry below `root`, relative, directories with a trailing "/".
std::set<std::string> treeOf(const std::string& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        out.insert(e.is_directory() ? rel + "/" : rel);
    }
    return out;
}

class MirrorTest : public ::testing::Test {
protected:
    void SetUp() override { globalInit(); }

    Error mirror(const std::string& root) {
        return downloadDirectoryTree(root, dest, [this](const std::string& u) { stored.push_back(u); },
                                     TlsTrust{testPki().caFile});
    }

    TempDir tmp;
    std::string dest = tmp / "runtime";
    std::vector<std::string> stored;
};

TEST_F(MirrorTest, ServerIndexStyles) {
    TreeServer site;
    // nginx: a parent link, directories with "/", escaped names.
    site.listing("/nginx/", {"../", "bin/", "legal%20notes/", "release"});
    site.listing("/nginx/bin/", {"../", "java"});
    site.listing("/nginx/legal%20notes/", {"../", "LICENSE"});
    site.file("/nginx/bin/java", "java binary");
    site.file("/nginx/legal%20notes/LICENSE", "license");
    site.file("/nginx/release", "JAVA_VERSION=17");
    // Apache: column-sort links that come first and lead to the same listing sorted
    // differently, a "Parent Directory" link written as an absolute path.
    site.listing("/apache/", {"?C=N;O=D", "?C=M;O=A", "/", "bin/", "release"});
    site.listing("/apache/bin/", {"/apache/", "java"});
    site.file("/apache/bin/java", "java binary");
    site.file("/apache/release", "JAVA_VERSION=17");

    struct Case {
        const char* name;
        std::string root;
        std::set<std::string> tree;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {"nginx",
         site.url("/nginx"),  // the trailing "/" is added
         {"bin/", "bin/java", "legal notes/", "legal notes/LICENSE", "release"},
         {site.url("/nginx/bin/java"), site.url("/nginx/legal%20notes/LICENSE"), site.url("/nginx/release")}},
        {"apache",
         site.url("/apache/"),
         // Each sort link is a new URL and a listing: it becomes a directory named by
         // the link text, and the entries reached first through it are stored there.
         {"?C=N;O=D/", "?C=N;O=D/?C=M;O=A/", "?C=N;O=D/?C=M;O=A/bin/", "?C=N;O=D/?C=M;O=A/bin/java",
          "?C=N;O=D/?C=M;O=A/release"},
         {site.url("/apache/bin/java"), site.url("/apache/release")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dest);
        stored.clear();
        Error err = mirror(c.root);
        ASSERT_TRUE(err.ok()) << err.message();
        EXPECT_EQ(treeOf(dest), c.tree);
        EXPECT_EQ(stored, c.stored);
    }
    EXPECT_EQ(readFile(dest + "/?C=N;O=D/?C=M;O=A/bin/java"), "java binary");
    EXPECT_EQ(test::ownModeOf(dest), 0755 & ~test::currentUmask());
    EXPECT_EQ(test::ownModeOf(dest + "/?C=N;O=D/?C=M;O=A/bin"), 0755 & ~test::currentUmask());
    EXPECT_EQ(test::ownModeOf(dest + "/?C=N;O=D/?C=M;O=A/bin/java"), 0666 & ~test::currentUmask());
}

TEST_F(MirrorTest, ContentTypeDecidesBetweenPageAndFile) {
    TreeServer site;
    site.listing("/t/", {"plain.html", "upper/", "xhtml", "none", "twice", "octet", "empty"});
    site.add("/t/plain.html", {200, "Text/HTML; charset=UTF-8", "<p>just a page</p>"});
    site.add("/t/upper/", {200, "TEXT/HTML", "<h1>INDEX OF /t/upper/</h1>"});
    site.add("/t/xhtml", {200, "application/xhtml+xml", "<title>Index of /t/xhtml</title><a href=\"never\">n</a>"});
    site.add("/t/none", {200, "", "<title>Index of /none</title><a href=\"never\">n</a>"});
    // Only the first Content-Type counts.
    site.add("/t/twice", {200, "application/octet-stream", "Index of <a href=\"never\">n</a>", "", "text/html"});
    site.add("/t/octet", {200, "application/octet-stream", "Index of <a href=\"never\">n</a>"});
    site.add("/t/empty", {200, kHtml, ""});

    Error err = mirror(site.url("/t/"));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"plain.html", "upper/", "xhtml", "none", "twice", "octet", "empty"}));
    EXPECT_EQ(readFile(dest + "/plain.html"), "<p>just a page</p>");
    EXPECT_EQ(readFile(dest + "/twice"), "Index of <a href=\"never\">n</a>");
    // A page that is no listing is written whole, with the mode of files written whole.
    EXPECT_EQ(test::ownModeOf(dest + "/plain.html"), 0644 & ~test::currentUmask());
    EXPECT_EQ(test::ownModeOf(dest + "/empty"), 0644 & ~test::currentUmask());
    EXPECT_EQ(test::ownModeOf(dest + "/xhtml"), 0666 & ~test::currentUmask());
    const std::vector<std::string> expected = {site.url("/t/plain.html"), site.url("/t/xhtml"), site.url("/t/none"),
                                               site.url("/t/twice"),      site.url("/t/octet"), site.url("/t/empty")};
    EXPECT_EQ(stored, expected);
    for (const auto& r : site.requests()) EXPECT_EQ(r.find("never"), std::string::npos) << r;
}

TEST_F(MirrorTest, RedirectedListingResolvesAgainstTheFinalURL) {
    TreeServer site;
    site.add("/jdk/", {302, "", "", "/real/jdk/"});
    // The second link resolves to the final URL, which is not the visited key.
    site.listing("/real/jdk/", {"bin/", "/real/jdk/"});
    site.listing("/real/jdk/bin/", {"java"});
    site.file("/real/jdk/bin/java", "java binary");

    Error err = mirror(site.url("/jdk/"));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"bin/", "bin/java", "jdk/"}));
    EXPECT_EQ(stored, std::vector<std::string>{site.url("/real/jdk/bin/java")});
    // Requests overlap, so only what was asked and how often is fixed, not the order.
    auto requests = site.requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string>{"/jdk/", "/real/jdk/", "/real/jdk/", "/real/jdk/bin/",
                                                  "/real/jdk/bin/java"}));
}

TEST_F(MirrorTest, LinksAcrossServersQueriesAndSameNames) {
    TreeServer site;
    TreeServer other;
    other.file("/elsewhere/x.txt", "from the other server");
    site.listing("/r/", {other.url("/elsewhere/x.txt"), "f", "./f", "one/f", "?sort=1", "d/", "two/d/"});
    site.file("/r/f", "first f");
    site.file("/r/one/f", "second f");
    site.listing("/r/?sort=1", {"q"});
    site.file("/r/q", "queried");
    site.listing("/r/d/", {"a"});
    site.listing("/r/two/d/", {"b"});
    site.file("/r/d/a", "a");
    site.file("/r/two/d/b", "b");

    Error err = mirror(site.url("/r/"));
    ASSERT_TRUE(err.ok()) << err.message();
    // "./f" is the same URL as "f"; "one/f" has the same name and replaces it; two
    // listings named "d" share one directory.
    EXPECT_EQ(treeOf(dest), (std::set<std::string>{"x.txt", "f", "?sort=1/", "?sort=1/q", "d/", "d/a", "d/b"}));
    EXPECT_EQ(readFile(dest + "/x.txt"), "from the other server");
    EXPECT_EQ(readFile(dest + "/f"), "second f");
    EXPECT_EQ(stored, (std::vector<std::string>{other.url("/elsewhere/x.txt"), site.url("/r/f"), site.url("/r/one/f"),
                                                site.url("/r/q"), site.url("/r/d/a"), site.url("/r/two/d/b")}));
}

TEST_F(MirrorTest, FirstFailureEndsTheRunAndKeepsWhatWasStored) {
    // The failing node's URL holds "%da", which a message format could mistake for its own.
    static const std::string kBad = "/run/bad%da";
    struct Case {
        const char* name;
        std::function<void(TreeServer&)> failing;  // serves /run/bad
        std::function<std::string(TreeServer&)> message;
    };
    const Case cases[] = {
        {"404", [](TreeServer&) {}, [](TreeServer& s) { return s.url(kBad) + " -> http 404"; }},
        {"500 page", [](TreeServer& s) { s.add(kBad, {500, kHtml, "<h1>Index of oops</h1>"}); },
         [](TreeServer& s) { return s.url(kBad) + " -> http 500"; }},
        {"redirect without Location", [](TreeServer& s) { s.add(kBad, {302, kHtml, "moved"}); },
         [](TreeServer& s) { return s.url(kBad) + " -> http 302"; }},
        {"redirect to plain http",
         [](TreeServer& s) { s.add(kBad, {302, "", "", "http://127.0.0.1:1/run/x"}); },
         [](TreeServer& s) { return "GET \"" + s.url(kBad) + "\": only https addresses are allowed"; }},
        {"listing where a file stands",
         [](TreeServer& s) { s.listing(kBad, {"z"}); },
         [](TreeServer&) { return std::string("mkdir "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeServer site;
        site.listing("/run/", {"sub/", "bad%da", "later"});
        site.listing("/run/sub/", {"kept"});
        site.file("/run/sub/kept", "kept");
        site.file("/run/later", "never fetched");
        c.failing(site);
        fs::remove_all(dest);
        stored.clear();
        if (std::string(c.name) == "listing where a file stands") writeFile(dest + "/bad\xDA", "a file");

        Error err = mirror(site.url("/run/"));
        ASSERT_TRUE(err.failed());
        EXPECT_EQ(err.message().rfind(c.message(site), 0), 0u) << err.message();
        EXPECT_EQ(readFile(dest + "/sub/kept"), "kept");
        EXPECT_FALSE(fs::exists(dest + "/later"));
        EXPECT_EQ(stored, std::vector<std::string>{site.url("/run/sub/kept")});
        // The later node may have been requested ahead of its turn, but only once.
        const auto reqs = site.requests();
        EXPECT_LE(std::count(reqs.begin(), reqs.end(), "/run/later"), 1);
    }
}

TEST_F(MirrorTest, FileFailuresLeaveThePartFile) {
    TreeServer site;
    site.listing("/p/", {"f", "g"});
    site.file("/p/f", "complete");
    site.file("/p/g", "never");
    fs::create_directories(dest + "/f");  // a directory where the file must go

    Error err = mirror(site.url("/p/"));
    EXPECT_EQ(err.message().rfind("rename " + dest + "/f.part " + dest + "/f: ", 0), 0u) << err.message();
    EXPECT_EQ(readFile(dest + "/f.part"), "complete");
    EXPECT_TRUE(stored.empty());
    EXPECT_FALSE(fs::exists(dest + "/g"));
}

TEST_F(MirrorTest, HostileLinksWriteNothingOutsideTheDestination) {
    TreeServer site;
    const std::vector<std::string> hostile = {
        "../", "..", "/", "..%2F", "%2E%2E/", "%2e%2e", "%2F", "%2E%2E%2Fescape", "..%2F..%2Fescape",
        "sub/..%2F..%2Fescape", "/abs/%2E%2E%2F%2E%2E%2Fescape", "..\\..\\escape", "%zz",
        "a\nb", "a\tb", ".", "./", "%2E", "escape/..", "escape/../..", "../../escape/"};
    // Links to other hosts and schemes are followed like any other (and tested elsewhere),
    // and a name with a NUL byte ends the run (Escapes.ANulInANameEndsTheRun);
    // here everything that resolves is served, as a harmless file.
    site.listing("/h/", hostile);
    for (const char* p : {"/h/..%2F", "/h/%2E%2E%2Fescape", "/h/..%2F..%2Fescape", "/h/sub/..%2F..%2Fescape",
                          "/abs/%2E%2E%2F%2E%2E%2Fescape", "/h/..%5C..%5Cescape", "/h/%2F", "/h/%2E%2E/",
                          "/h/%2e%2e", "/h/%2E", "/escape/"}) {
        site.file(p, "payload");
    }
    writeFile(tmp / "canary", "untouched");

    Error err = mirror(site.url("/h/"));
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(treeOf(tmp.path()), (std::set<std::string>{"canary", "runtime/", "runtime/escape",
                                                         "runtime/..\\..\\escape"}));
    EXPECT_EQ(readFile(tmp / "canary"), "untouched");
}

TEST_F(MirrorTest, PagesAreHeldWholeUpToACap) {
    TreeServer site;
    // One attribute of 50 MB is still a page to read and search.
    site.listing("/big/", {"huge/", "toolarge/"});
    site.add("/big/huge/", {200, kHtml,
                            "<title>Index of /big/huge/</title><div data-blob=\"" + std::string(50'000'000, 'x') +
                                "\"></div><a href=\"inside\">inside</a>"});
    site.file("/big/huge/inside", "found");
    site.add("/big/toolarge/", {200, kHtml, "Index of " + std::string((64u << 20) + 1, ' ')});

    Error err = mirror(site.url("/big/"));
    EXPECT_EQ(err.message(), site.url("/big/toolarge/") + ": HTML page larger than 64 MiB");
    EXPECT_EQ(readFile(dest + "/huge/inside"), "found");
    EXPECT_FALSE(fs::exists(dest + "/toolarge"));
}

TEST_F(MirrorTest, EmptyRootURLBecomesASlashAndFailsInTheURLParser) {
    Error err = mirror("");
    EXPECT_EQ(err.message(), "invalid URL \"/\": missing scheme");
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(MirrorTest, EndlessChainOfListingsEndsWithoutCrashing) {
    // Every listing links a new one below it. The walk keeps its own stack, so the depth
    // is bounded only by how long a local path may grow.
    HttpsServer server;
    server.http().Get(R"(/c/(\d+)/a/)", [](const httplib::Request& req, httplib::Response& res) {
        const long next = std::stol(req.matches[1]) + 1;
        res.set_content("Index of <a href=\"/c/" + std::to_string(next) + "/a/\">a</a>", kHtml);
    });
    server.start();

    Error err = downloadDirectoryTree(server.url("/c/0/a/"), dest, {}, TlsTrust{testPki().caFile});
    ASSERT_TRUE(err.failed());
    EXPECT_EQ(err.message().rfind("mkdir " + dest + "/a/a/a/", 0), 0u) << err.message().substr(0, 200);
    EXPECT_NE(err.message().find(": File name too long"), std::string::npos);
    // The deepest directory that fitted is there.
    std::string deepest = dest;
    while (deepest.size() + 2 < 4096) deepest += "/a";
    EXPECT_TRUE(fs::is_directory(deepest));
}

}  // namespace
}  // namespace tw::fetch
