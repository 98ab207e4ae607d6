// The check's rules on recorded walks, without a server: which traps a walk fell into,
// how bad each is, what decides the exit status, and the estimate.
#include "check/rules.h"

#include <gtest/gtest.h>

#include "check/report.h"

namespace tw::check {
namespace {

using Verdict = fetch::MirrorObserver::LinkVerdict;
using StoredAs = fetch::MirrorObserver::StoredAs;

// The trailing slash matters: followed() compares listings with this exact text and cuts its
// length off a listing's URL to get the path below the root. kDest has no trailing slash, so the
// slash is added wherever the two are joined.
constexpr const char* kRoot = "https://h/jdk/";
constexpr const char* kDest = "/t/runtime.part";

// A walk that stored the root listing, bin/ and bin/java, plus what a case adds.
RowRun baseRun() {
    RowRun run;
    run.platform = "linux/amd64";
    run.rootURL = kRoot;
    run.thisBuild = true;
    run.destDir = kDest;
    run.java = "bin/java";
    run.walk.nodes = {{kRoot, kRoot, kDest, StoredAs::Listing},
                      {"https://h/jdk/bin/", "https://h/jdk/bin/", std::string(kDest) + "/bin", StoredAs::Listing},
                      {"https://h/jdk/bin/java", "https://h/jdk/bin/java", std::string(kDest) + "/bin/java", StoredAs::File}};
    // A link holds the listing it stands in, its text as written there, the verdict, the resolved
    // URL and the name it is stored under. The skipped "../" has no URL and no name, and must
    // raise no finding, since the unchanged base walk is expected to yield none.
    run.walk.links = {{kRoot, "bin/", Verdict::Followed, "https://h/jdk/bin/", "bin"},
                      {"https://h/jdk/bin/", "java", Verdict::Followed, "https://h/jdk/bin/java", "java"},
                      {"https://h/jdk/bin/", "../", Verdict::Skipped, "", ""}};
    return run;
}

// Records a link and the node it led to together, so that the two lists agree. The listing must be
// kRoot or begin with it, as the code cuts off that many characters without looking at them.
void followed(RowRun& run, const std::string& text, const std::string& url, const std::string& name,
              StoredAs storedAs, const std::string& listing = kRoot) {
    run.walk.links.push_back({listing, text, Verdict::Followed, url, name});
    const std::string parentDir =
        listing == kRoot ? std::string(kDest) : std::string(kDest) + "/" + listing.substr(std::string(kRoot).size());
    run.walk.nodes.push_back({url, url, parentDir + (parentDir.ends_with('/') ? "" : "/") + name, storedAs});
}

// Keeps the id and severity of each finding in the order rowFindings() returns them. Comparing the
// result with a Want therefore checks the order and the number of findings too, while wording
// stays free to change.
std::vector<std::pair<std::string, Severity>> findingsOf(const RowRun& run) {
    std::vector<std::pair<std::string, Severity>> out;
    for (const Finding& f : rowFindings(run)) out.emplace_back(f.id, f.severity);
    return out;
}

using Want = std::vector<std::pair<std::string, Severity>>;

TEST(CheckRules, WalksAndTheirTraps) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything: a case
        // may change the run only through its argument.
        void (*build)(RowRun&);
        Want want;
    };
    const Case cases[] = {
        {"a clean walk", [](RowRun&) {}, {}},
        {"a sort link whose listing holds the runtime",
         [](RowRun& r) {
             // The second call hangs lib/ below the sorted listing, not below the root. That copy
             // of the runtime's content under a query link is what makes the finding Breaks; the
             // next case, where a query link leads to a lone file, is only Slows.
             followed(r, "?C=N;O=D", "https://h/jdk/?C=N;O=D", "?C=N;O=D", StoredAs::Listing);
             followed(r, "lib/", "https://h/jdk/lib/", "lib", StoredAs::Listing, "https://h/jdk/?C=N;O=D");
         },
         {{"query-links", Severity::Breaks}}},
        {"a query link to a file", [](RowRun& r) { followed(r, "?raw", "https://h/jdk/?raw", "?raw", StoredAs::File); },
         {{"query-links", Severity::Slows}}},
        {"an absolute parent link",
         [](RowRun& r) { followed(r, "/pub/", "https://h/pub/", "pub", StoredAs::Listing); },
         {{"leaves-root", Severity::Slows}}},
        {"a link to another server",
         [](RowRun& r) { followed(r, "https://cdn.example/x", "https://cdn.example/x", "x", StoredAs::File); },
         {{"other-hosts", Severity::Slows}}},
        {"a named character reference",
         [](RowRun& r) { followed(r, "a&amp;b.txt", "https://h/jdk/a&amp;b.txt", "a&amp;b.txt", StoredAs::File); },
         {{"character-references", Severity::Breaks}}},
        {"numeric character references",
         [](RowRun& r) {
             // One decimal and one hexadecimal reference in the same walk: the expected list holds
             // a single entry, so links with the same trap are gathered into one finding.
             followed(r, "a&#38;b", "https://h/jdk/a&#38;b", "a&#38;b", StoredAs::File);
             followed(r, "c&#x26;d", "https://h/jdk/c&#x26;d", "c&#x26;d", StoredAs::File);
         },
         {{"character-references", Severity::Breaks}}},
        {"an ampersand that is no reference",
         [](RowRun& r) { followed(r, "a&b;c&;", "https://h/jdk/a&b;c&;", "a&b;c&;", StoredAs::File); },
         {{"character-references", Severity::Breaks}}},
        {"a plain ampersand", [](RowRun& r) { followed(r, "a&b", "https://h/jdk/a&b", "a&b", StoredAs::File); }, {}},
        {"a directory that answers a page",
         [](RowRun& r) { followed(r, "lib/", "https://h/jdk/lib/", "lib", StoredAs::PageNotListing); },
         {{"pages-not-listings", Severity::Breaks}}},
        {"an HTML file of the tree",
         [](RowRun& r) { followed(r, "notes.html", "https://h/jdk/notes.html", "notes.html", StoredAs::PageNotListing); },
         {}},
        {"refusals the install got past",
         [](RowRun& r) { r.walk.refusals = {{"https://h/jdk/bin/", 503, true}, {"https://h/jdk/lib/", 429, true}}; },
         {{"push-back", Severity::Slows}}},
        {"a refusal that ended the install",
         [](RowRun& r) {
             // The last field is false here and true in the case above, where the install went on.
             // Together with the error this raises push-back from Slows to Breaks, and
             // install-fails follows it as a finding of its own.
             r.walk.refusals = {{"https://h/jdk/lib/", 503, false}};
             r.error = "https://h/jdk/lib/ -> http 503";
         },
         {{"push-back", Severity::Breaks}, {"install-fails", Severity::Breaks}}},
        {"an entry that does not resolve",
         [](RowRun& r) { r.walk.links.push_back({kRoot, "a\tb", Verdict::DoesNotResolve, "", ""}); },
         {{"passed-over", Severity::Breaks}}},
        {"a query that is not a single path element",
         [](RowRun& r) { r.walk.links.push_back({kRoot, "?a=%2F", Verdict::NotSinglePathElement, "https://h/jdk/?a=%2F", "/"}); },
         {{"passed-over", Severity::Cosmetic}}},
        {"a listed entry the server does not serve",
         [](RowRun& r) {
             // Pushes the link alone instead of calling followed(), because a node would say that
             // the file had been stored. The 404 is not recorded as a refusal, so install-fails
             // stands without push-back.
             r.walk.links.push_back({kRoot, "src.zip", Verdict::Followed, "https://h/jdk/src.zip", "src.zip"});
             r.error = "https://h/jdk/src.zip -> http 404";
         },
         {{"install-fails", Severity::Breaks}}},
        {"no java", [](RowRun& r) { r.java.reset(); }, {{"java-not-found", Severity::Breaks}}},
        {"java below an extra directory", [](RowRun& r) { r.java = "jdk-21/bin/java"; },
         {{"java-not-at-fixed-place", Severity::Slows}}},
    };
    // Each case starts from a fresh baseRun(), so nothing one case adds can reach the next. The
    // trace puts the case's name into a failure message, which would otherwise show just the two
    // lists.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RowRun run = baseRun();
        c.build(run);
        EXPECT_EQ(findingsOf(run), c.want);
    }
}

TEST(CheckRules, TheFiguresOfARow) {
    RowRun run = baseRun();
    // The base walk has one file and two listings; lib/ and lib/server/ bring the listings to
    // four. The deepest chain of listings is the root, lib/ and lib/server/, hence three levels,
    // and one file plus four listings make five requests.
    followed(run, "lib/", "https://h/jdk/lib/", "lib", StoredAs::Listing);
    followed(run, "server/", "https://h/jdk/lib/server/", "server", StoredAs::Listing, "https://h/jdk/lib/");
    run.bytes = 1234;
    const RowResult row = summarise(run);
    EXPECT_EQ(row.files, 1);
    EXPECT_EQ(row.listings, 4);
    EXPECT_EQ(row.levels, 3);
    EXPECT_EQ(row.requests, 5);
    EXPECT_EQ(row.bytes, 1234);
    EXPECT_TRUE(row.served);
    EXPECT_EQ(row.error, "");

    // The java path is still set at this point, so it is the error on the root that turns served
    // to false.
    run.error = std::string(kRoot) + " -> http 404";
    EXPECT_FALSE(summarise(run).served);
    EXPECT_EQ(summarise(run).error, "Error uploading Java: https://h/jdk/ -> http 404");
    // The error is cleared before java is taken away, so that the second message can come from
    // nothing but the missing binary.
    run.error.clear();
    run.java.reset();
    EXPECT_EQ(summarise(run).error, "Java downloaded, but java binary not found: file does not exist");
}

TEST(CheckRules, OnlyWhatBreaksThisBuildsInstallDecidesTheExitStatus) {
    // Builds a report for linux/amd64 with exactly one finding, so each status below follows from
    // one pair of scope and severity.
    auto report = [](std::string scope, Severity s) {
        Report r;
        r.platform = "linux/amd64";
        Finding f;
        f.scope = std::move(scope);
        f.severity = s;
        r.findings.push_back(f);
        return r;
    };
    EXPECT_EQ(report("linux/amd64", Severity::Breaks).exitStatus(), 1);
    EXPECT_EQ(report("connection", Severity::Breaks).exitStatus(), 1);
    EXPECT_EQ(report("Launcher.jar", Severity::Breaks).exitStatus(), 1);
    // The same severity as in the three lines above, but on another platform's row: it must not
    // fail the check for this build. The lines after it turn this round, with scopes that count
    // and severities below Breaks.
    EXPECT_EQ(report("windows/amd64", Severity::Breaks).exitStatus(), 0);
    EXPECT_EQ(report("linux/amd64", Severity::Slows).exitStatus(), 0);
    EXPECT_EQ(report("connection", Severity::Warning).exitStatus(), 0);
    EXPECT_EQ(report("Launcher.jar", Severity::Cosmetic).exitStatus(), 0);
}

TEST(CheckRules, TheConnectionAndTheLauncher) {
    // A run with nothing to report. Each variant below is a copy with one thing wrong, so a
    // finding can be traced to that change.
    LauncherRun run;
    run.url = "https://h/Launcher.jar";
    run.trust = "the system's root certificates";
    run.probe.status = 200;
    run.probe.http2 = true;
    run.probe.protocol = "HTTP/2";
    run.probe.contentLength = 100;
    // Times are in seconds, and the checks pass the current time as an argument. At 1000 the
    // certificate has 40 days left and raises nothing; eleven days later it has 29 left and is
    // reported, so the limit lies between the two.
    run.probe.certNotAfter = 1000 + 40 * 86400;
    run.bytes = 100;
    // A jar is a ZIP archive, and these four bytes open its first local file header. The page
    // variant swaps them for the start of an HTML page.
    run.firstBytes = "PK\x03\x04";
    run.progressCalled = true;
    auto ids = [](const std::vector<Finding>& fs) {
        std::vector<std::string> out;
        for (const Finding& f : fs) out.push_back(f.id);
        return out;
    };
    EXPECT_EQ(ids(connectionFindings(run, 1000)), std::vector<std::string>{});
    EXPECT_EQ(ids(launcherFindings(run)), std::vector<std::string>{});
    EXPECT_EQ(ids(connectionFindings(run, 1000 + 11 * 86400)), std::vector<std::string>{"certificate-expires"});

    LauncherRun slow = run;
    slow.probe.http2 = false;
    slow.probe.protocol = "HTTP/1.1";
    EXPECT_EQ(ids(connectionFindings(slow, 1000)), std::vector<std::string>{"no-http2"});

    LauncherRun gzip = run;
    // Without a length the progress callback has no total to work with, so both are switched off
    // together. One finding is expected for the pair, and its detail must name the encoding as the
    // reason.
    gzip.probe.contentLength.reset();
    gzip.probe.contentEncoding = "gzip";
    gzip.progressCalled = false;
    const auto found = launcherFindings(gzip);
    // ASSERT rather than EXPECT, because the next line indexes the first element and must not run
    // on an empty list.
    ASSERT_EQ(ids(found), std::vector<std::string>{"launcher-no-length"});
    EXPECT_NE(found[0].detail.find("Content-Encoding: gzip"), std::string::npos);

    LauncherRun page = run;
    page.firstBytes = "<htm";
    EXPECT_EQ(ids(launcherFindings(page)), std::vector<std::string>{"launcher-not-an-archive"});

    LauncherRun missing = run;
    // The length and the first bytes still look right in this copy, yet the failed download is the
    // one thing reported.
    missing.downloadError = "http 404";
    const auto gone = launcherFindings(missing);
    ASSERT_EQ(ids(gone), std::vector<std::string>{"launcher-fails"});
    EXPECT_NE(gone[0].detail.find("Failed to download Launcher.jar: http 404"), std::string::npos);

    LauncherRun untrusted = run;
    // A failed probe belongs to the connection. launcherFindings() stays silent about it, so one
    // cause does not show up twice in a report.
    untrusted.probe.error = Error::failure("GET \"https://h/Launcher.jar\": the certificate of h is not trusted");
    EXPECT_EQ(ids(connectionFindings(untrusted, 1000)), std::vector<std::string>{"no-connection"});
    EXPECT_EQ(ids(launcherFindings(untrusted)), std::vector<std::string>{});
}

TEST(CheckRules, TheEstimateOfAFirstInstall) {
    RowResult row;
    row.levels = 3;
    row.requests = 100;
    row.bytes = 10'000'000;
    // 12.5 MB at 100 Mbit/s is 1 s; two round trips of handshakes, one per level and
    // one for the launcher, or one per request.
    const Estimate e = estimate(row, 2'500'000, 50, 100);
    // The row's 10,000,000 bytes and the launcher's 2,500,000 are added before dividing by the
    // rate. With a round trip of 50 ms the sum is 0.1 + 0.2 + 1.0, or 1.3 seconds.
    EXPECT_DOUBLE_EQ(e.seconds, 0.1 + 4 * 0.05 + 1.0);
    // The same transfer with 100 requests and the launcher's waiting in turn: 0.1 + 5.05 + 1.0, or
    // 6.15 seconds. Latency is the only part that grows.
    EXPECT_DOUBLE_EQ(e.oneAtATime, 0.1 + 101 * 0.05 + 1.0);
}

}  // namespace
}  // namespace tw::check
