// tarnwhistle-check against real servers from Debian on loopback, each serving a small
// runtime tree: what it finds on their default configurations, and that the known-good
// configurations of docs/servers/ pass. A test skips where its server is not installed.
#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "check/check.h"
#include "check/report.h"
#include "fetch/http.h"
#include "support/real_servers.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "support/tree_server.h"

namespace tw::check {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::RealServer;
using test::replaceAll;
using test::TempDir;
using test::writeFile;

// Serves both as a directory name on disk and as a path in URLs, so the real servers and the
// loopback one offer the runtime at the same place.
constexpr const char* kLinuxRoot = "jdk-21.0.10-full(LINUX)";

// A small runtime as a JDK lays it out, with `modules` listings under legal/ (seventy of
// them are what makes a stock lighttpd refuse some requests made at once).
void runtimeTree(const std::string& dir, int modules) {
    // The fixed part of the tree has six files and six directories, counting its root. Tests add
    // these numbers up by hand, so a file or directory added here changes the counts they expect.
    fs::create_directories(dir + "/bin");
    fs::create_directories(dir + "/lib/server");
    fs::create_directories(dir + "/conf/security");
    writeFile(dir + "/bin/java", "#!/bin/sh\necho java\n");
    writeFile(dir + "/bin/keytool", "#!/bin/sh\n");
    writeFile(dir + "/lib/server/libjvm.so", test::pattern(40000));
    writeFile(dir + "/lib/modules", test::pattern(120000));
    writeFile(dir + "/conf/security/java.security", "security\n");
    writeFile(dir + "/release", "JAVA_VERSION=\"21.0.10\"\n");
    // Each module adds one listing and three files, and the first also brings legal/ itself into
    // being; with zero modules there is no legal/. The sizes grow with the module: 100 bytes for
    // module 0 and 248 for module 4.
    for (int m = 0; m < modules; ++m) {
        const std::string legal = dir + "/legal/java.m" + std::to_string(m);
        fs::create_directories(legal);
        for (const char* f : {"LICENSE", "ASSEMBLY_EXCEPTION", "ADDITIONAL_LICENSE_INFO"})
            writeFile(legal + "/" + f, test::pattern(100 + static_cast<std::size_t>(m) * 37));
    }
}

// What a publisher serves: this build's runtime, the Windows one, no macOS one, and
// Launcher.jar.
std::string serverTree(const TempDir& tmp, int modules) {
    const std::string root = tmp / "www";
    runtimeTree(root + "/" + kLinuxRoot, modules);
    // The Windows runtime has java.exe but no file called java, which is why its row reports
    // java-not-found while still being served. Nothing is written for macOS, so that row comes out
    // as not-served.
    fs::create_directories(root + "/jdk-21.0.10-full(WIN)/bin");
    writeFile(root + "/jdk-21.0.10-full(WIN)/bin/java.exe", "MZ");
    writeFile(root + "/Launcher.jar", "PK\x03\x04" + test::pattern(200000));
    return root;
}

// The name becomes the server's own work directory below the temporary one. A test that runs two
// servers must give them different names, as the Caddy test does.
test::ServerFiles files(const TempDir& tmp, const std::string& root, const std::string& name) {
    return {tmp / name, root, test::testPki().certFile, test::testPki().keyFile};
}

Report check(const std::string& base, const TempDir& tmp) {
    fetch::globalInit();
    // Some tests call check() several times with the same TempDir. The counter gives each call its
    // own work directory, so no run meets files of an earlier one.
    static int runs = 0;
    const std::string work = tmp / ("check" + std::to_string(runs++));
    fs::create_directories(work);
    CheckOptions options;
    options.base = base;
    options.trust = test::testTrust();
    // Fixed rather than taken from the machine, so that the Linux row is this build's row wherever
    // the tests run. findingOf() has the same key as its default scope.
    options.platformKey = "linux/amd64";
    options.workDir = work;
    Report report = runCheck(options);
    // The check downloads a whole runtime into its work directory and has to remove it again,
    // which is tested here for every server at once.
    EXPECT_FALSE(fs::exists(work + "/row0")) << "a row's tree was left behind";
    return report;
}

// Returns the first match as a pointer into the report, or null if there is none. The report has
// to be kept in a variable for as long as the pointer is used, and callers test for null before
// reading it.
const Finding* findingOf(const Report& r, const std::string& id, const std::string& scope = "linux/amd64") {
    for (const Finding& f : r.findings)
        if (f.id == id && f.scope == scope) return &f;
    return nullptr;
}

// Findings about this build's install: the connection, the launcher, its row.
std::vector<std::string> buildFindings(const Report& r) {
    std::vector<std::string> ids;
    // Findings on the Windows and macOS rows are left out. The served tree gives those rows
    // findings in every test that uses it, so an empty list here means that this build's install
    // has none.
    for (const Finding& f : r.findings)
        if (f.scope == "connection" || f.scope == "Launcher.jar" || f.scope == r.platform) ids.push_back(f.id);
    return ids;
}

const RowResult& buildRow(const Report& r) {
    // The function returns a reference, so the fallback must outlive the call. ADD_FAILURE records
    // the failure without leaving the function, and the caller goes on with an empty row instead
    // of a dangling one.
    static const RowResult none;
    for (const RowResult& row : r.rows)
        if (row.thisBuild) return row;
    ADD_FAILURE() << "no row for this build";
    return none;
}

// A known-good configuration from docs/servers/, with the example's names made the test's.
std::string knownGood(const std::string& file, const test::ServerFiles& f) {
    std::string conf = readFile(std::string(TW_SOURCE_DIR) + "/docs/servers/" + file);
    // The order matters. Both certificate paths contain the host name, so replacing that first
    // would turn them into paths ending in localhost.pem and localhost.key, and the replacements
    // for the real files would no longer match.
    conf = replaceAll(conf, "/etc/ssl/certs/downloads.example.org.pem", f.certFile);
    conf = replaceAll(conf, "/etc/ssl/private/downloads.example.org.key", f.keyFile);
    conf = replaceAll(conf, "/srv/tarnwhistle", f.root);
    return replaceAll(conf, "downloads.example.org", "localhost");
}

// The body of the <VirtualHost> of docs/servers/apache2.conf.
std::string virtualHostBody(const std::string& conf) {
    // Starts after the line break that ends the opening tag, so the tag's address and port are
    // dropped with it. For "<VirtualHost *:443>", "A" and "</VirtualHost>" on three lines, the
    // result is "A" with its line break. Both tags must be present, and the first block is the one
    // taken.
    const auto open = conf.find('\n', conf.find("<VirtualHost"));
    const auto close = conf.find("</VirtualHost>");
    return conf.substr(open + 1, close - open - 1);
}

// What each known-good configuration has to reach: an install that works, no finding for this
// build, and a launcher whose progress can be shown. All are EXPECTs, so one run lists everything
// that is off.
void expectClean(const Report& r) {
    EXPECT_TRUE(r.installs());
    EXPECT_EQ(buildFindings(r), std::vector<std::string>{});
    const RowResult& row = buildRow(r);
    EXPECT_EQ(row.error, "");
    EXPECT_EQ(row.java, std::optional<std::string>("bin/java"));
    EXPECT_TRUE(r.launcher.progressMoves);
    EXPECT_TRUE(r.estimate.has_value());
}

TEST(CheckServers, NginxKnownGoodConfiguration) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 5);
    const auto f = files(tmp, root, "nginx");
    const RealServer server = RealServer::nginx(f, knownGood("nginx.conf", f));
    // The skip has to come before the check for readiness: a server that is not installed cannot
    // become ready, and the test would fail where it should be skipped.
    if (!server.installed()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(server.ready());
    const Report r = check(server.base(), tmp);
    expectClean(r);
    EXPECT_EQ(r.connection.protocol, "HTTP/2");
    const RowResult& row = buildRow(r);
    // Six fixed files and three for each of the five modules, 21 in all.
    EXPECT_EQ(row.files, 6 + 5 * 3);
    EXPECT_EQ(row.listings, 6 + 5 + 1);  // the root, bin, lib, lib/server, conf, conf/security; legal and its 5
    // Levels count listings, not the files in them: the root, lib and lib/server make three,
    // although libjvm.so lies one step deeper.
    EXPECT_EQ(row.levels, 3);
    // The other two rows are reported, and decide nothing.
    ASSERT_NE(findingOf(r, "java-not-found", "windows/amd64"), nullptr);
    EXPECT_NE(findingOf(r, "java-not-found", "windows/amd64")->detail.find("java.exe"), std::string::npos);
    ASSERT_NE(findingOf(r, "not-served", "darwin/amd64"), nullptr);
}

TEST(CheckServers, ApacheDefaultIndexFollowsSortLinksAndWritesReferences) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 2);
    // The ampersand is there to make Apache write a character reference into the href. The mirror
    // asks for the name as written, "a&amp;b.txt", which does not exist on disk, and the install
    // ends with a 404.
    writeFile(root + "/" + kLinuxRoot + "/lib/a&b.txt", "ampersand\n");
    const RealServer server = RealServer::apache(files(tmp, root, "apache"));
    if (!server.installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(server.ready()) << server.log();
    const Report r = check(server.base(), tmp);
    EXPECT_FALSE(r.installs());
    EXPECT_EQ(r.exitStatus(), 1);

    const Finding* sort = findingOf(r, "query-links");
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(sort->severity, Severity::Breaks);
    ASSERT_FALSE(sort->evidence.empty());
    EXPECT_NE(sort->evidence.front().find("href=\"?C=N;O=D\""), std::string::npos) << sort->evidence.front();
    // Tested first because at() throws when the key is missing, which would end the test with an
    // exception instead of a readable failure.
    ASSERT_TRUE(sort->serverFix.contains(Server::Apache));
    EXPECT_NE(sort->serverFix.at(Server::Apache).find("IndexOptions +SuppressColumnSorting"), std::string::npos);

    const Finding* ref = findingOf(r, "character-references");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->severity, Severity::Breaks);
    ASSERT_FALSE(ref->evidence.empty());
    EXPECT_NE(ref->evidence.front().find("href=\"a&amp;b.txt\""), std::string::npos) << ref->evidence.front();
    EXPECT_NE(ref->fix.find("Rename"), std::string::npos);
    // The install ends at that file, as a player's does.
    EXPECT_NE(buildRow(r).error.find("a&amp;b.txt -> http 404"), std::string::npos) << buildRow(r).error;

    // The JSON holds the same findings, and the text names each.
    const auto j = nlohmann::json::parse(renderJson(r));
    // The loop below walks both lists with one index, so their lengths must agree before it
    // starts. It also requires the JSON to keep the order of the report's findings.
    ASSERT_EQ(j["findings"].size(), r.findings.size());
    std::string text = renderText(r, Server::Apache);
    // The text report may break a title across lines. Line breaks become spaces here, and the loop
    // further down shrinks the indentation they leave, so that a title can be found as one string.
    std::replace(text.begin(), text.end(), '\n', ' ');
    for (std::size_t i = 0; i < r.findings.size(); ++i) {
        const Finding& f = r.findings[i];
        EXPECT_EQ(j["findings"][i]["id"], f.id);
        EXPECT_EQ(j["findings"][i]["severity"], severityName(f.severity));
        EXPECT_EQ(j["findings"][i]["scope"], f.scope);
        EXPECT_EQ(j["findings"][i]["title"], f.title);
        EXPECT_EQ(j["findings"][i]["server_fix"].size(), f.serverFix.size());
        std::string collapsed = text;
        // Removes one space of a pair and searches again from the start until no pair is left:
        // three spaces become two, then one.
        for (auto at = collapsed.find("  "); at != std::string::npos; at = collapsed.find("  ")) collapsed.erase(at, 1);
        EXPECT_NE(collapsed.find(f.title), std::string::npos) << f.title;
    }
    EXPECT_EQ(j["installs"], false);
    EXPECT_EQ(j["exit_status"], 1);
}

TEST(CheckServers, ApacheKnownGoodConfiguration) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 5);
    const auto f = files(tmp, root, "apache");
    // Only the inside of the VirtualHost block is handed over, after knownGood() has put in the
    // test's paths and host name.
    const RealServer server = RealServer::apache(f, virtualHostBody(knownGood("apache2.conf", f)));
    if (!server.installed()) GTEST_SKIP() << "apache2 is not installed";
    ASSERT_TRUE(server.ready()) << server.log();
    const Report r = check(server.base(), tmp);
    expectClean(r);
    EXPECT_EQ(r.connection.protocol, "HTTP/2");
}

TEST(CheckServers, StockLighttpdPushesBackAndStillInstalls) {
    TempDir tmp;
    // Seventy modules give seventy listings on the same level, which the mirror can ask for at
    // once. With the five used elsewhere there would be too few requests together to provoke a
    // refusal.
    const std::string root = serverTree(tmp, 70);
    const RealServer server = RealServer::lighttpd(files(tmp, root, "lighttpd"));
    if (!server.installed()) GTEST_SKIP() << "lighttpd is not installed";
    ASSERT_TRUE(server.ready()) << server.log();
    // Whether the server refuses depends on how the requests meet there, which a busy
    // machine spreads out: every run must install, and at least one of ten is refused.
    int pushedBack = 0;
    // Stops at the first run that was refused, so ten is the upper limit and not the usual cost.
    // The install is checked in each run, whether or not the server pushed back.
    for (int run = 0; run < 10 && pushedBack == 0; ++run) {
        const Report r = check(server.base(), tmp);
        EXPECT_TRUE(r.installs());
        EXPECT_EQ(buildRow(r).java, std::optional<std::string>("bin/java"));
        if (const Finding* f = findingOf(r, "push-back")) {
            ++pushedBack;
            // Slows and not Breaks, because the refused requests were got past and the runtime
            // still arrived whole, with java in its place.
            EXPECT_EQ(f->severity, Severity::Slows);
            EXPECT_NE(f->title.find("slower"), std::string::npos);
            EXPECT_NE(f->serverFix.at(Server::Lighttpd).find("server.max-connections"), std::string::npos);
        }
    }
    EXPECT_GT(pushedBack, 0) << "stock lighttpd refused nothing in ten runs";
}

TEST(CheckServers, LighttpdKnownGoodConfigurationRefusesNothing) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 70);
    const auto f = files(tmp, root, "lighttpd");
    const RealServer server = RealServer::lighttpd(f, knownGood("lighttpd.conf", f));
    if (!server.installed()) GTEST_SKIP() << "lighttpd is not installed";
    ASSERT_TRUE(server.ready()) << server.log();
    // Refusals depend on timing, so a single quiet run would prove little. The refused count is
    // checked besides the findings, to show that no request was turned away at all.
    for (int run = 0; run < 3; ++run) {
        const Report r = check(server.base(), tmp);
        expectClean(r);
        EXPECT_EQ(buildRow(r).refused, 0);
    }
}

TEST(CheckServers, CaddyBrowsePageIsNoListingUnlessItsTemplateSaysSo) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 5);
    // Both Caddy servers share this tree. The extra file plays its part in the second half, where
    // the listing template must write its name so that the mirror can fetch it.
    writeFile(root + "/" + kLinuxRoot + "/lib/a&b.txt", "ampersand\n");
    {
        // The braces end this server's lifetime before the second one is created.
        const RealServer server = RealServer::caddy(files(tmp, root, "caddy"));
        if (!server.installed()) GTEST_SKIP() << "caddy is not installed";
        ASSERT_TRUE(server.ready()) << server.log();
        const Report r = check(server.base(), tmp);
        EXPECT_EQ(r.exitStatus(), 1);
        const Finding* f = findingOf(r, "pages-not-listings");
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->serverFix.at(Server::Caddy).find("browse"), std::string::npos);
    }
    auto f = files(tmp, root, "caddy-good");
    // The template is copied in before the server object exists, so the work directory has to be
    // made here. The copy is what the configuration is pointed at, in place of the path under
    // /etc/caddy.
    fs::create_directories(f.work);
    const std::string listing = f.work + "/listing.html";
    fs::copy_file(std::string(TW_SOURCE_DIR) + "/docs/servers/caddy-listing.html", listing);
    const RealServer server =
        RealServer::caddy(f, replaceAll(knownGood("Caddyfile", f), "/etc/caddy/listing.html", listing));
    ASSERT_TRUE(server.ready()) << server.log();
    const Report r = check(server.base(), tmp);
    expectClean(r);
    // Its links are written as they are: the ampersand reaches the mirror as one.
    EXPECT_EQ(buildRow(r).files, 6 + 5 * 3 + 1);
}

TEST(CheckServers, PythonHttpServerPagesAreNotListings) {
    TempDir tmp;
    const std::string root = serverTree(tmp, 2);
    const RealServer server = RealServer::pythonHttp(files(tmp, root, "python"));
    if (!server.installed()) GTEST_SKIP() << "python3 is not installed";
    ASSERT_TRUE(server.ready()) << server.log();
    const Report r = check(server.base(), tmp);
    EXPECT_EQ(r.exitStatus(), 1);
    // The first evidence is the runtime's root, so the walk gets no further than its first page:
    // with no listing there, no link to bin/ or lib/ is followed.
    const Finding* f = findingOf(r, "pages-not-listings");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->severity, Severity::Breaks);
    ASSERT_FALSE(f->evidence.empty());
    EXPECT_NE(f->evidence.front().find("the runtime's root"), std::string::npos);
    // The root page is written where the runtime's directory stands.
    EXPECT_NE(buildRow(r).error.find("Is a directory"), std::string::npos) << buildRow(r).error;
    EXPECT_EQ(r.connection.protocol, "HTTP/1.0");
    // The protocol finding belongs to the connection and has to be looked up under that scope,
    // since the default is the platform's row.
    EXPECT_NE(findingOf(r, "no-http2", "connection"), nullptr);
}

// The publisher's guide shows the very configurations these tests run.
TEST(CheckServers, ThePublishersGuideShowsTheTestedConfigurations) {
    // Each file must appear in the guide character for character, as one unbroken piece. A change
    // to a configuration under docs/servers/ therefore has to be made in the guide as well.
    const std::string guide = readFile(std::string(TW_SOURCE_DIR) + "/docs/publishing.md");
    for (const char* file : {"nginx.conf", "apache2.conf", "lighttpd.conf", "Caddyfile", "caddy-listing.html"}) {
        SCOPED_TRACE(file);
        EXPECT_NE(guide.find(readFile(std::string(TW_SOURCE_DIR) + "/docs/servers/" + file)), std::string::npos);
    }
}

// The project's own loopback server, for what Debian's servers do not do by default.
void serveRuntime(test::TreeServer& site) {
    // The smallest tree that installs: two listings, bin/java and one more file. Each name in a
    // listing needs its own handler, or the walk would end in a 404. The launcher is left to the
    // tests, which each serve it differently.
    const std::string root = std::string("/") + kLinuxRoot + "/";
    site.listing(root, {"bin/", "release"});
    site.listing(root + "bin/", {"java"});
    site.file(root + "bin/java", "#!/bin/sh\n");
    site.file(root + "release", "21\n");
}

TEST(CheckServers, ChunkedLauncherLeavesTheProgressBarStill) {
    TempDir tmp;
    test::TreeServer site;
    serveRuntime(site);
    // Reached through a redirect, which the connection reports.
    site.redirect("/Launcher.jar", "/files/Launcher.jar");
    const std::string jar = "PK\x03\x04" + test::pattern(150000);
    site.handle("/files/Launcher.jar", [&](const httplib::Request&, httplib::Response& res) {
        // The provider is called again and again with the number of bytes sent so far. The 150,004
        // bytes go out as fifteen blocks of 10,000 and one of 4; the call after that finds the
        // offset at the end and finishes the body. No total is announced, which is the point of
        // the test.
        res.set_chunked_content_provider("application/java-archive", [&](size_t offset, httplib::DataSink& sink) {
            if (offset >= jar.size()) {
                sink.done();
                return true;
            }
            sink.write(jar.data() + offset, std::min<std::size_t>(10000, jar.size() - offset));
            return true;
        });
    });
    const Report r = check(site.base(), tmp);
    EXPECT_TRUE(r.installs());
    const Finding* f = findingOf(r, "launcher-no-length", "Launcher.jar");
    ASSERT_NE(f, nullptr);
    // A still progress bar spoils only the display: the install succeeds, and the byte count below
    // shows that the whole jar arrived.
    EXPECT_EQ(f->severity, Severity::Cosmetic);
    EXPECT_NE(f->detail.find("Transfer-Encoding: chunked"), std::string::npos) << f->detail;
    EXPECT_NE(f->detail.find("10 %"), std::string::npos);
    EXPECT_FALSE(r.launcher.progressMoves);
    EXPECT_EQ(r.launcher.bytes, static_cast<std::int64_t>(jar.size()));
    // The redirect is kept as the server wrote it, a bare path, while the final address is
    // resolved to a full URL.
    EXPECT_EQ(r.connection.redirects, std::vector<std::string>{"/files/Launcher.jar"});
    EXPECT_EQ(r.connection.finalURL, site.url("/files/Launcher.jar"));
    EXPECT_NE(renderText(r, std::nullopt).find("redirected 1 time: -> /files/Launcher.jar"), std::string::npos);
}

TEST(CheckServers, CertificatesTheBuildDoesNotTrustOrThatExpireSoon) {
    TempDir tmp;
    {
        test::TreeServer site(test::testPki().untrustedCert, test::testPki().untrustedKey);
        serveRuntime(site);
        // The escape takes in every hexadecimal digit that follows it, and ends here because "j"
        // is not one. A name starting with a to f would change the bytes.
        site.file("/Launcher.jar", "PK\x03\x04jar");
        const Report r = check(site.base(), tmp);
        EXPECT_EQ(r.exitStatus(), 1);
        const Finding* f = findingOf(r, "no-connection", "connection");
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->detail.find("is not trusted: it was issued by an unknown authority"), std::string::npos)
            << f->detail;
        // The runtime is served here as well, but without a trusted connection no row is walked.
        // The report must still render as text with its rows empty.
        EXPECT_TRUE(r.rows.empty());
        EXPECT_FALSE(renderText(r, std::nullopt).empty());
    }
    {
        test::TreeServer site(test::testPki().expiringCert, test::testPki().expiringKey);
        serveRuntime(site);
        site.file("/Launcher.jar", "PK\x03\x04jar");
        const Report r = check(site.base(), tmp);
        // A certificate that is about to expire works today, so the finding is a Warning and
        // leaves the install's verdict alone.
        EXPECT_TRUE(r.installs());
        const Finding* f = findingOf(r, "certificate-expires", "connection");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->severity, Severity::Warning);
        // Ten days from its making, give or take the seconds since.
        EXPECT_TRUE(f->title.ends_with("in 9 days") || f->title.ends_with("in 10 days")) << f->title;
    }
}

}  // namespace
}  // namespace tw::check
