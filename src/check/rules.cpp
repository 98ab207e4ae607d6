// The rules of the check, in the order a report shows them:
//
//   WalkRecorder         keeps what the walk tells
//   summarise            a row's figures
//   rowFindings          the traps of a row's walk, then its install steps
//   connection, launcher the probe of /Launcher.jar and its download
//   estimate             a first install at a stated link
#include "check/rules.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>

#include "check/fixes.h"
#include "core/error.h"
#include "core/text.h"
#include "core/texts.h"
#include "fetch/links.h"
#include "fetch/url.h"

namespace tw::check {

namespace {

using Verdict = fetch::MirrorObserver::LinkVerdict;
using StoredAs = fetch::MirrorObserver::StoredAs;

// Kept by addEvidence. Findings that push to evidence directly add a single line and do not pass
// through this limit.
constexpr std::size_t kMaxEvidence = 3;
// 30 days in seconds, 2592000, compared with the time left on the certificate in
// connectionFindings.
constexpr std::int64_t kExpiryWarningSeconds = 30 * 24 * 3600;

// The scheme and authority of a URL ("https://host:port"), and its path and query.
struct Place {
    // Scheme and authority are lowercased by placeOf, so two origins can be compared with ==. The
    // path keeps its letter case, which can matter on a server.
    std::string origin;
    std::string path;
    bool hasQuery = false;
};
std::optional<Place> placeOf(const std::string& url) {
    // A URL without an authority, such as a mailto: link, has no place. linksOutside counts such a
    // link among those to other servers.
    auto parsed = fetch::parseURL(url);
    if (!parsed || !parsed->authority) return std::nullopt;
    return Place{text::toLowerAscii(parsed->scheme) + "://" + text::toLowerAscii(*parsed->authority), parsed->path,
                 parsed->query.has_value()};
}

// `path` relative to `root` ("" for the root itself); the whole path when outside it.
std::string relativeTo(const std::string& root, const std::string& path) {
    // For the root "rt", "rt/bin/java" gives "bin/java". The slash in the prefix keeps a sibling
    // such as "rt-old/x" from passing as something inside; it comes back whole.
    if (path == root) return "";
    if (path.starts_with(root + "/")) return path.substr(root.size() + 1);
    return path;
}

void addEvidence(Finding& f, std::string line) {
    // Keeps the first three different lines in the order they are offered. Later ones and repeats
    // are dropped in silence, so callers can offer every link and take their totals from their own
    // counters.
    if (f.evidence.size() < kMaxEvidence &&
        std::find(f.evidence.begin(), f.evidence.end(), line) == f.evidence.end())
        f.evidence.push_back(std::move(line));
}

std::string linkEvidence(const WalkRecord::Link& l) { return "href=\"" + l.text + "\" on " + l.listingURL; }

// A character reference as HTML writes one: "&amp;", "&#38;", "&#x26;".
bool holdsCharacterReference(std::string_view s) {
    // Looks at each "&" in turn and asks only for the form of a reference, not for a known name:
    // "&foo;" counts, while "a&b=c" does not, because "=" comes where ";" is needed.
    for (std::size_t at = s.find('&'); at != std::string_view::npos; at = s.find('&', at + 1)) {
        std::size_t i = at + 1;
        if (i < s.size() && s[i] == '#') {
            ++i;
            const bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
            if (hex) ++i;
            const std::size_t digits = i;
            // After "&#x" the hex digits are taken, after "&#" only decimal ones. "&#x26;" passes
            // "#" and "x", reads "26" and meets the semicolon. The casts to unsigned char are
            // needed because these functions are undefined for negative char values other than
            // EOF.
            while (i < s.size() && (std::isxdigit(static_cast<unsigned char>(s[i])) != 0) &&
                   (hex || std::isdigit(static_cast<unsigned char>(s[i])) != 0))
                ++i;
            // At least one digit is required, so "&#;" is not a reference, and neither is "&#38"
            // at the end of the text without its semicolon.
            if (i > digits && i < s.size() && s[i] == ';') return true;
            continue;
        }
        const std::size_t letters = i;
        while (i < s.size() && std::isalnum(static_cast<unsigned char>(s[i])) != 0) ++i;
        if (i > letters && i < s.size() && s[i] == ';') return true;
    }
    return false;
}

// The five references every server writes, decoded: what a browser asks for.
std::string decodeCommonReferences(std::string s) {
    static constexpr std::pair<std::string_view, std::string_view> kRefs[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&#x27;", "'"}, {"&apos;", "'"}};
    for (const auto& [ref, ch] : kRefs) {
        for (auto at = s.find(ref); at != std::string::npos; at = s.find(ref, at + ch.size()))
            s.replace(at, ref.size(), ch);
    }
    return s;
}

// A link that names an entry of its listing: relative, without a query.
bool looksLikeEntry(std::string_view text) {
    const std::string_view t = text::trimSpace(text);
    if (t.empty() || t.front() == '/' || t.front() == '?' || t.front() == '#') return false;
    const auto colon = t.find(':');
    const auto slash = t.find('/');
    // A colon before the first slash marks a scheme, as in "mailto:x", so that is no entry.
    // "lib/a:b" is one, since its slash comes first.
    return colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon);
}

// The words a player's dialog shows for an error of the install run.
std::string dialogText(const std::string& message, const char* format) {
    // Wraps the error in the given format and raises the first letter, to arrive at the dialog's
    // words instead of the bare error.
    return text::upperFirst(Error::failure(message).wrap(format).message());
}

// What a player of this row meets at the end of the install's runtime steps; "" when
// they succeed.
std::string playerMessage(const RowRun& run) {
    // The mirror runs before the search for java, so its error comes first. A missing java is no
    // error of the walk, so its message is made up here from the fixed words "file does not
    // exist".
    if (!run.error.empty()) return dialogText(run.error, texts::kUploadFailed);
    if (!run.java) return dialogText("file does not exist", texts::kJavaMissingAfterUpload);
    return {};
}

Finding make(std::string id, Severity severity, const std::string& scope, std::string title, std::string detail) {
    // Evidence and fixes stay empty here. The callers add them afterwards, and several first fill
    // in a detail that they could not word before counting.
    Finding f;
    f.id = std::move(id);
    f.severity = severity;
    f.scope = scope;
    f.title = std::move(title);
    f.detail = std::move(detail);
    return f;
}

}  // namespace

// ---- WalkRecorder -----------------------------------------------------------------

void WalkRecorder::link(const Link& l) {
    // Every link is kept with its verdict, also those not followed, because passedOver and
    // characterReferences need them.
    record.links.push_back({l.listingURL, l.text, l.verdict, l.resolvedURL, l.name});
}

void WalkRecorder::node(const Node& n) {
    // The node is stored before onNode is called, so the callback sees the entry as it stands in
    // the record. An empty onNode is skipped.
    record.nodes.push_back({n.url, n.finalURL, n.dest, n.storedAs});
    if (onNode) onNode(record.nodes.back());
}

void WalkRecorder::refused(const Refusal& r) { record.refusals.push_back({r.url, r.status, r.madeAhead}); }

// ---- summarise --------------------------------------------------------------------

RowResult summarise(const RowRun& run) {
    RowResult row;
    row.platform = run.platform;
    row.url = run.rootURL;
    row.thisBuild = run.thisBuild;
    // Compares the whole error text, so only a 404 or 410 of the root itself means "not served";
    // the same status for an entry deeper down leaves this true. The comparison depends on the
    // exact form "URL -> http 404" of the walk's errors.
    row.served = run.error != run.rootURL + " -> http 404" && run.error != run.rootURL + " -> http 410";
    row.error = playerMessage(run);
    row.bytes = run.bytes;
    row.seconds = run.seconds;
    row.java = run.java;
    row.refused = static_cast<std::int64_t>(run.walk.refusals.size());
    // One request per node recorded. Refusals are counted apart, so a request that was refused and
    // asked again does not add to this figure.
    row.requests = static_cast<std::int64_t>(run.walk.nodes.size());
    for (const WalkRecord::Node& n : run.walk.nodes) {
        if (n.storedAs == StoredAs::Listing) {
            ++row.listings;
            const std::string rel = relativeTo(run.destDir, n.dest);
            // The root listing is level 1, "lib" is 2 with no slash in it, and "lib/security" is 3
            // with one. The deepest level found becomes row.levels, which estimate turns into
            // round trips.
            const int depth = rel.empty() ? 1 : 2 + static_cast<int>(std::count(rel.begin(), rel.end(), '/'));
            row.levels = std::max(row.levels, depth);
        } else {
            // Whatever is not stored as a listing counts as a file, including an HTML page stored
            // in place of a directory.
            ++row.files;
        }
    }
    return row;
}

// ---- rowFindings ------------------------------------------------------------------

namespace {

// Links whose query made a new URL of a listing, and everything stored below the
// directories they made.
void queryLinks(const RowRun& run, std::vector<Finding>& out) {
    // A set, because the same URL may be linked from several listings and should count once in the
    // detail.
    std::set<std::string> queryURLs;
    for (const WalkRecord::Link& l : run.walk.links) {
        if (l.verdict != Verdict::Followed) continue;
        const auto place = placeOf(l.resolvedURL);
        if (place && place->hasQuery) queryURLs.insert(l.resolvedURL);
    }
    if (queryURLs.empty()) return;
    // The places where a query URL gave a listing. A query URL that gave something else is among
    // the URLs counted but makes no nest.
    std::vector<std::string> nests;
    for (const WalkRecord::Node& n : run.walk.nodes)
        if (n.storedAs == StoredAs::Listing && queryURLs.contains(n.url)) nests.push_back(n.dest);
    std::size_t below = 0;
    for (const WalkRecord::Node& n : run.walk.nodes) {
        for (const std::string& nest : nests) {
            // The slash keeps the nest itself out of the count, so only what lies below it is
            // counted.
            if (n.dest.starts_with(nest + "/")) {
                ++below;
                // Nests can lie within each other, and an entry must count once: with nests "a"
                // and "a/b", the entry "a/b/c" is below both but adds 1.
                break;
            }
        }
    }
    // Entries below a nest are in the wrong place in the runtime, which breaks it. If nothing
    // landed there, the links cost only extra requests and the finding is Slows. installSteps
    // reads this id and severity to decide whether to stay silent.
    Finding f = make("query-links", below > 0 ? Severity::Breaks : Severity::Slows, run.platform,
                     "Query links are followed: the listing is fetched again under each",
                     "The mirror follows every link it does not skip, and a link that is only a query "
                     "(a column-sort link such as ?C=N;O=D) makes a new URL of the same listing. " +
                         std::to_string(queryURLs.size()) + " such URLs were fetched; " + std::to_string(nests.size()) +
                         " of them were listings, stored as directories named after the link, and " +
                         std::to_string(below) + " entries of the runtime landed below them instead of in place.");
    if (run.java && below > 0)
        f.detail += " findJava finds java at " + *run.java +
                    ", where the runtime's own directories (lib/, conf/) are not beside it as it expects.";
    // Goes over the links again, in the order of the walk, so that the evidence shows the listing
    // and the link text; the set above holds only URLs.
    for (const WalkRecord::Link& l : run.walk.links)
        if (l.verdict == Verdict::Followed && queryURLs.contains(l.resolvedURL)) addEvidence(f, linkEvidence(l));
    addFix(f, Trap::QueryLinks);
    out.push_back(std::move(f));
}

// Links followed out of the runtime's tree: to other places of the same server, and to
// other servers.
void linksOutside(const RowRun& run, std::vector<Finding>& out) {
    const auto root = placeOf(run.rootURL);
    if (!root) return;
    // The runtime's tree can have two starting paths: the one asked for and, when the root was
    // redirected within the same origin, the one where the request ended. Without the second, the
    // runtime's own links would seem to lead outside after a redirect.
    std::vector<std::string> roots{root->path};
    for (const WalkRecord::Node& n : run.walk.nodes) {
        if (n.url != run.rootURL) continue;
        if (const auto final = placeOf(n.finalURL); final && final->origin == root->origin) roots.push_back(final->path);
        // The first node with the root's URL settles it, whether or not its final place was added.
        break;
    }
    auto inside = [&](const Place& p) {
        return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return p.path.starts_with(r); });
    };
    // Both findings are drafted before the loop so that evidence can be collected into them. A
    // draft is thrown away if its set of URLs stays empty.
    Finding away = make("leaves-root", Severity::Slows, run.platform,
                        "Links lead out of the runtime's tree: what they reach is installed too", "");
    Finding other = make("other-hosts", Severity::Slows, run.platform,
                         "Links lead to other servers: what they reach is installed too", "");
    std::set<std::string> awayURLs, otherURLs;
    for (const WalkRecord::Link& l : run.walk.links) {
        if (l.verdict != Verdict::Followed) continue;
        const auto p = placeOf(l.resolvedURL);
        // A link without a place, such as mailto:, fails this test and goes to the other branch
        // with the links to different origins. A different port or scheme is a different origin
        // too.
        if (p && p->origin == root->origin) {
            if (inside(*p)) continue;
            awayURLs.insert(l.resolvedURL);
            addEvidence(away, linkEvidence(l));
        } else {
            otherURLs.insert(l.resolvedURL);
            addEvidence(other, linkEvidence(l));
        }
    }
    // Counts the nodes fetched from one of the given URLs. A followed link for which no node
    // carries the URL adds nothing, so this can differ from the number of links.
    auto countStored = [&](const std::set<std::string>& starts) {
        std::size_t n = 0;
        for (const WalkRecord::Node& node : run.walk.nodes) n += starts.contains(node.url) ? 1 : 0;
        return n;
    };
    if (!awayURLs.empty()) {
        away.detail = "No rule ties a link to the root: a link to another directory of the server (an absolute "
                      "parent link such as href=\"/pub/\") is followed like any other, and everything below it is "
                      "mirrored into the runtime. " +
                      std::to_string(awayURLs.size()) + (awayURLs.size() == 1 ? " such link was" : " such links were") + " followed, " +
                      std::to_string(countStored(awayURLs)) + " of them to a page or file of their own.";
        addFix(away, Trap::LeavesRoot);
        out.push_back(std::move(away));
    }
    if (!otherURLs.empty()) {
        other.detail = "A link to another server (or another scheme, such as mailto:) is followed like any other: "
                       "players must reach and trust that server too, and a scheme other than https ends the "
                       "install. " +
                       std::to_string(otherURLs.size()) + (otherURLs.size() == 1 ? " such link was followed." : " such links were followed.");
        addFix(other, Trap::OtherHosts);
        out.push_back(std::move(other));
    }
}

void characterReferences(const RowRun& run, std::vector<Finding>& out) {
    Finding f = make("character-references", Severity::Breaks, run.platform,
                     "Links hold character references, which the mirror does not decode", "");
    std::size_t count = 0;
    std::string example;
    for (const WalkRecord::Link& l : run.walk.links) {
        // The verdict is not looked at: a link with a reference in it counts whether it was
        // followed or not. Every occurrence counts, also a second link to the same URL.
        if (!holdsCharacterReference(l.text)) continue;
        ++count;
        addEvidence(f, linkEvidence(l));
        // The first such link serves as the example. Where it did not resolve there is no URL to
        // show, so its text is shown instead, and the stored name is added only for a followed
        // link.
        if (example.empty())
            example = "href=\"" + l.text + "\" is asked for as " + (l.resolvedURL.empty() ? l.text : l.resolvedURL) +
                      ", where a browser asks for " + decodeCommonReferences(l.text) +
                      (l.verdict == Verdict::Followed ? " (and it would be stored as " + l.name + ")" : "");
    }
    if (count == 0) return;
    f.detail = "Links are taken byte for byte as the page writes them: " + example + ". The server does not have "
               "that name (the install ends with \"-> http 404\"), or the file is stored under the wrong name. " +
               std::to_string(count) + (count == 1 ? " such link." : " such links.");
    addFix(f, Trap::CharacterReferences);
    out.push_back(std::move(f));
}

void pagesNotListings(const RowRun& run, std::vector<Finding>& out) {
    Finding f = make("pages-not-listings", Severity::Breaks, run.platform,
                     "Pages are not listings: directories are stored as files", "");
    // The URLs that some listing linked with a trailing slash, which is how a listing marks a
    // directory. They let the loop below recognise a directory from its link even when the node's
    // own URL gives no sign of it.
    std::set<std::string> directoryLinks;
    for (const WalkRecord::Link& l : run.walk.links)
        if (l.verdict == Verdict::Followed && l.text.ends_with('/')) directoryLinks.insert(l.resolvedURL);
    std::size_t count = 0;
    bool root = false;
    for (const WalkRecord::Node& n : run.walk.nodes) {
        if (n.storedAs != StoredAs::PageNotListing) continue;
        const bool isRoot = n.url == run.rootURL;
        const auto place = placeOf(n.url);
        // A page counts only where a directory was expected: the root, a link ending in "/" or a
        // URL path ending in "/". Without this test every HTML document the runtime contains, such
        // as a readme page, would be reported.
        if (!isRoot && !directoryLinks.contains(n.url) && !(place && place->path.ends_with('/'))) continue;
        root = root || isRoot;
        ++count;
        addEvidence(f, n.url + (isRoot ? " (the runtime's root)" : " -> stored as the file " +
                                                                       relativeTo(run.destDir, n.dest)));
    }
    if (count == 0) return;
    // When the root is such a page, the detail tells of that alone and leaves the count out,
    // because the whole runtime is then one file and the player's message says more.
    f.detail = "A page is a listing only if it says \"Index of\" or \"Listing of\" somewhere; any other HTML page "
               "is stored as a file. " +
               std::string(root ? "The runtime's root is such a page: it is stored as a file in place of the "
                                  "runtime's directory, and players get \"" +
                                      playerMessage(run) + "\"."
                                : std::to_string(count) +
                                      " directories of the runtime answered such a page: what they hold is never "
                                      "installed.");
    addFix(f, Trap::PagesNotListings);
    out.push_back(std::move(f));
}


void pushBack(const RowRun& run, std::vector<Finding>& out) {
    if (run.walk.refusals.empty()) return;
    // Refusals of 503, 429 and 503, the first two made ahead, give s503 = 2, s429 = 1 and ahead =
    // 2. A status other than 429 is added to the 503 figure.
    std::size_t ahead = 0, s503 = 0, s429 = 0;
    for (const WalkRecord::Refusal& r : run.walk.refusals) {
        ahead += r.madeAhead ? 1 : 0;
        (r.status == 429 ? s429 : s503) += 1;
    }
    // Tests only the end of the error, because it begins with the URL of whichever request was
    // refused for good. Refusals without such an error were got over by asking again, so they only
    // slow the install.
    const bool failed = run.error.ends_with(" -> http 503") || run.error.ends_with(" -> http 429");
    Finding f = make("push-back", failed ? Severity::Breaks : Severity::Slows, run.platform,
                     failed ? "The server refuses requests, and the install fails"
                            : "The server refuses requests made at once: installs are slower",
                     "The install asks for up to 64 listings and files at once. The server answered " +
                         std::to_string(s503) + " of them with 503 and " + std::to_string(s429) +
                         " with 429 (" + std::to_string(ahead) +
                         " made ahead of their turn). Each is asked again at its turn, and the install asks "
                         "for fewer at once from then on." +
                         (failed ? " A refusal of a request at its own turn is final: players get \"" +
                                       playerMessage(run) + "\"."
                                 : ""));
    // Status and URL together make the line, so a URL refused twice with the same status shows
    // once.
    for (const WalkRecord::Refusal& r : run.walk.refusals) addEvidence(f, r.url + " -> http " + std::to_string(r.status));
    addFix(f, Trap::PushBack);
    out.push_back(std::move(f));
}

// Links the walk passes over without a word: those that do not resolve, and those
// whose name is not a single path element.
void passedOver(const RowRun& run, std::vector<Finding>& out) {
    Finding f = make("passed-over", Severity::Cosmetic, run.platform,
                     "Links are passed over in silence: what they name is not installed", "");
    std::size_t unresolved = 0, unnamed = 0;
    for (const WalkRecord::Link& l : run.walk.links) {
        // The other verdicts are left out: followed links are judged by the functions above, and
        // the finding is about links that were dropped.
        if (l.verdict != Verdict::DoesNotResolve && l.verdict != Verdict::NotSinglePathElement) continue;
        if (l.verdict == Verdict::DoesNotResolve)
            ++unresolved;
        else
            ++unnamed;
        // The severity only rises. One link that looks like an entry, such as "bin/%zz", makes the
        // finding Breaks, and later links such as "#%zz" do not lower it again.
        if (looksLikeEntry(l.text)) f.severity = Severity::Breaks;
        addEvidence(f, linkEvidence(l) + (l.verdict == Verdict::DoesNotResolve
                                              ? ": does not resolve"
                                              : ": its name \"" + l.name + "\" is not a single path element"));
    }
    if (unresolved + unnamed == 0) return;
    f.detail = std::to_string(unresolved) +
               " links do not resolve (a control character, a \"%\" without two hex digits, a bad scheme) and " +
               std::to_string(unnamed) +
               " give a name that is empty, \".\", \"..\" or holds \"/\". The mirror passes over such links "
               "without a report." +
               (f.severity == Severity::Breaks ? " Some of them name entries of a listing, which players never get."
                                               : "");
    addFix(f, Trap::PassedOver);
    out.push_back(std::move(f));
}

// The install's steps after the mirror: where findJava finds java.
void installSteps(const RowRun& run, const std::vector<Finding>& traps, std::vector<Finding>& out) {
    // The cases below exclude each other: the mirror failed, java is missing, or java is in an
    // unusual place. Each ends the function, so a row gets at most one finding from here, and none
    // when java is at bin/java.
    if (!run.error.empty()) {
        // Asks summarise so that "not served" has one definition, shared with the table of rows.
        const bool served = summarise(run).served;
        Finding f = make(served ? "install-fails" : "not-served", Severity::Breaks, run.platform,
                         served ? "Players' installs of the runtime fail"
                                : "The runtime is not served: players of this platform cannot install",
                         "Players get \"" + playerMessage(run) + "\".");
        // An entry a listing links and the server will not serve.
        for (const WalkRecord::Link& l : run.walk.links) {
            // A link with a character reference is skipped because characterReferences already
            // explains why its name fails; blaming a missing file on the server would mislead.
            if (l.verdict != Verdict::Followed || holdsCharacterReference(l.text)) continue;
            if (run.error != l.resolvedURL + " -> http 404" && run.error != l.resolvedURL + " -> http 403") continue;
            f.detail += " The listing " + l.listingURL + " links " + l.text +
                        ", but the server does not serve it: an entry it lists and cannot send, such as a symbolic "
                        "link whose target is missing or a file it may not read. Remove it from the tree, or make "
                        "it readable.";
            // The error names one URL, so the first listing that links it is enough.
            break;
        }
        f.evidence.push_back(run.error);
        out.push_back(std::move(f));
        return;
    }
    // The mirror succeeded here, so the tree is complete as far as the walk could tell, and only
    // the search for java came back empty.
    if (!run.java) {
        Finding f = make("java-not-found", Severity::Breaks, run.platform,
                         "The tree is installed, but findJava finds no java in it",
                         "Players get \"" + playerMessage(run) + "\". findJava looks for bin/java, then for an "
                         "entry named java (any letter case) anywhere in the tree." +
                             std::string(run.hasJavaExe ? " This tree has bin/java.exe, a name findJava does "
                                                          "not take."
                                                        : ""));
        out.push_back(std::move(f));
        return;
    }
    if (*run.java == "bin/java") return;
    // A runtime nested under query links is that trap's to tell.
    const bool nested = std::any_of(traps.begin(), traps.end(), [](const Finding& t) {
        return t.id == "query-links" && t.severity == Severity::Breaks;
    });
    // The misplaced java is then a result of the query links, and a second finding would send the
    // reader after the wrong fix.
    if (nested) return;
    Finding f = make("java-not-at-fixed-place", Severity::Slows, run.platform,
                     "java is not at bin/java: every start searches the whole tree for it",
                     "findJava finds java at " + *run.java +
                         ". It looks at bin/java first and otherwise walks the whole runtime, on every "
                         "start of the window and of the launcher.");
    addFix(f, Trap::JavaNotAtFixedPlace);
    out.push_back(std::move(f));
}

}  // namespace

// The order of the calls is the order in a report. installSteps must stay last because it looks
// for the finding of queryLinks. It gets the same vector as input and as output, which works
// because it finishes reading before it adds.
std::vector<Finding> rowFindings(const RowRun& run) {
    std::vector<Finding> out;
    queryLinks(run, out);
    linksOutside(run, out);
    characterReferences(run, out);
    pagesNotListings(run, out);
    pushBack(run, out);
    passedOver(run, out);
    installSteps(run, out, out);
    return out;
}

// ---- connection, launcher ------------------------------------------------------------

ConnectionResult summariseConnection(const LauncherRun& run) {
    ConnectionResult c;
    c.url = run.url;
    c.trust = run.trust;
    // A probe that ended without an error means connected and verified. The HTTP status plays no
    // part here; it goes to summariseLauncher.
    c.ok = run.probe.error.ok();
    c.protocol = run.probe.protocol;
    c.server = run.probe.server;
    c.redirects = run.probe.redirects;
    c.finalURL = run.probe.finalURL;
    c.certSubject = run.probe.certSubject;
    c.certIssuer = run.probe.certIssuer;
    c.certNotAfter = run.probe.certNotAfter;
    return c;
}

// Status, length and encodings come from the probe, while bytes, progress and seconds come from
// the download itself.
LauncherResult summariseLauncher(const LauncherRun& run) {
    LauncherResult l;
    l.url = run.url;
    l.status = run.probe.status;
    l.declaredLength = run.probe.contentLength;
    l.contentEncoding = run.probe.contentEncoding;
    l.transferEncoding = run.probe.transferEncoding;
    l.bytes = run.bytes;
    // The bar counts as moving if the download reported progress at all.
    l.progressMoves = run.progressCalled;
    l.seconds = run.seconds;
    return l;
}

std::vector<Finding> connectionFindings(const LauncherRun& run, std::int64_t now) {
    std::vector<Finding> out;
    const fetch::ProbeResult& p = run.probe;
    // Without a connection the certificate and protocol were not learned, so this finding stands
    // alone; going on would also blame a missing HTTP/2.
    if (p.error.failed()) {
        Finding f = make("no-connection", Severity::Breaks, "connection", "Players cannot reach the server",
                         "Verified against " + run.trust + ". Players get \"" +
                             dialogText(p.error.message(), texts::kLauncherDownloadFailed) + "\", or the same "
                             "error while the runtime is installed.");
        f.evidence.push_back(p.error.message());
        out.push_back(std::move(f));
        return out;
    }
    // Exactly 30 days left gives no warning, one second less does. The caller passes the present
    // time in, so the result does not depend on a clock read here.
    if (p.certNotAfter && *p.certNotAfter - now < kExpiryWarningSeconds) {
        // Whole days, with the rest cut off: 255600 seconds, which is 2 days and 23 hours, gives
        // 2.
        const std::int64_t days = (*p.certNotAfter - now) / 86400;
        std::time_t t = static_cast<std::time_t>(*p.certNotAfter);
        char date[32] = {};
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", &tm);
        out.push_back(make("certificate-expires", Severity::Warning, "connection",
                           "The server's certificate expires in " + std::to_string(days) + " days",
                           "It is valid until " + std::string(date) + "; from then on every install fails with "
                           "\"the certificate ... is not trusted: it has expired\". Renew it before then."));
    }
    // Severity::Slows keeps Report::installs true, since the install also works over HTTP/1.1.
    if (!p.http2) {
        Finding f = make("no-http2", Severity::Slows, "connection", "The server does not offer HTTP/2",
                         "It answered in " + (p.protocol.empty() ? std::string("HTTP/1.x") : p.protocol) +
                             ". Over HTTP/2 the install sends its requests as streams of one connection; over "
                             "HTTP/1.1 it opens at most 6 connections, and each costs a handshake.");
        addFix(f, Trap::NoHttp2);
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<Finding> launcherFindings(const LauncherRun& run) {
    std::vector<Finding> out;
    const std::string scope = "Launcher.jar";
    if (run.probe.error.failed()) return out;  // the connection's finding says it
    // After a failed download the size and first bytes say nothing about the file on the server,
    // so the checks below are left out.
    if (!run.downloadError.empty()) {
        Finding f = make("launcher-fails", Severity::Breaks, scope, "Players cannot download Launcher.jar",
                         "Players get \"" + dialogText(run.downloadError, texts::kLauncherDownloadFailed) + "\".");
        f.evidence.push_back(run.url + ": " + run.downloadError);
        out.push_back(std::move(f));
        return out;
    }
    // A zip archive, and so a jar, begins with the letters "PK". An HTML error page sent in its
    // place begins with something else and is caught here even when the download itself went well.
    if (run.bytes == 0 || !run.firstBytes.starts_with("PK")) {
        out.push_back(make("launcher-not-an-archive", Severity::Breaks, scope,
                           "Launcher.jar is not a Java archive",
                           run.bytes == 0 ? "The server sends an empty file: the launcher cannot start."
                                          : "It does not begin as a zip archive does (\"PK\"): the server may send "
                                            "a page in its place. The launcher cannot start from it."));
    }
    // An empty file is left out because it gives no progress to report, and the finding above
    // covers it. A page sent in place of the jar can get both findings.
    if (!run.progressCalled && run.bytes > 0) {
        const fetch::ProbeResult& p = run.probe;
        std::string why;
        // Compression is tested first because a response compressed on the fly is often chunked as
        // well; naming the chunks would then hide the cause. A missing Content-Length is what
        // remains.
        if (!p.contentEncoding.empty())
            why = "it is compressed on the fly (Content-Encoding: " + p.contentEncoding +
                  "), which drops the length; a jar is compressed already, so this saves nothing";
        else if (text::toLowerAscii(p.transferEncoding).find("chunked") != std::string::npos)
            why = "it is sent in chunks (Transfer-Encoding: chunked)";
        else
            why = "its response has no Content-Length";
        Finding f = make("launcher-no-length", Severity::Cosmetic, scope,
                         "Launcher.jar comes without a length: the progress bar stands still",
                         "The server sends no length for it: " + why +
                             ". The bar stays at 10 % for the whole download, and players may think the install "
                             "hangs.");
        addFix(f, Trap::NoLength);
        out.push_back(std::move(f));
    }
    return out;
}

// ---- estimate ---------------------------------------------------------------------

Estimate estimate(const RowResult& row, std::int64_t launcherBytes, int rttMs, double mbits) {
    // Worked example, with 50 ms, 100 Mbit/s, 50000000 bytes, 4 levels and 400 requests: the
    // handshake takes 0.1 s and the transfer 4 s. Requests made ahead add 5 round trips, 0.25 s,
    // for 4.35 s in all.
    Estimate e;
    e.rttMs = rttMs;
    e.mbits = mbits;
    const double rtt = rttMs / 1000.0;
    // A megabit is 1000000 bits here, not a power of two, so 100 Mbit/s is 12500000 bytes a
    // second. The bandwidth must be above 0, since this becomes a divisor.
    const double bytesPerSecond = mbits * 1e6 / 8;
    // A launcher size of -1, from a failed download, counts as 0 so that it does not take a byte
    // off the total.
    const double bytes = static_cast<double>(row.bytes + std::max<std::int64_t>(launcherBytes, 0));
    // TCP and TLS 1.3 take a round trip each before the first request.
    const double handshake = 2 * rtt;
    const double transfer = bytes / bytesPerSecond;
    // Requests are made ahead of the walk: each level of listings costs one round trip,
    // and the launcher's own request one more.
    e.seconds = handshake + (row.levels + 1) * rtt + transfer;
    // Here every request waits for the one before it. With the 400 requests of the example and the
    // launcher's own, that is 401 round trips or 20.05 s, and 24.15 s in all. The cast makes the
    // sum a double before it is multiplied.
    e.oneAtATime = handshake + static_cast<double>(row.requests + 1) * rtt + transfer;
    return e;
}

}  // namespace tw::check
