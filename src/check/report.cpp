// The report's two forms.
//
//   names        severities and servers as words
//   renderText   the short report for people
//   renderJson   the same for scripts
#include "check/report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace tw::check {

// ---- names ------------------------------------------------------------------------

const char* severityName(Severity s) {
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator without a case. A value that matches no case leaves the switch and gets the empty
    // string below.
    switch (s) {
        case Severity::Breaks:
            return "breaks";
        case Severity::Slows:
            return "slows";
        case Severity::Cosmetic:
            return "cosmetic";
        case Severity::Warning:
            return "warning";
    }
    return "";
}

// The wording for people, which renderText puts in brackets at the head of a finding. renderJson
// takes severityName instead, so a change here leaves the JSON values alone.
const char* severityWords(Severity s) {
    switch (s) {
        case Severity::Breaks:
            return "breaks the install";
        case Severity::Slows:
            return "slows it";
        case Severity::Cosmetic:
            return "cosmetic";
        case Severity::Warning:
            return "warning";
    }
    return "";
}

// Besides labelling fixes in renderText, these words are the keys of "server_fix" in renderJson,
// so renaming one changes what scripts look up.
const char* serverName(Server s) {
    switch (s) {
        case Server::Nginx:
            return "nginx";
        case Server::Apache:
            return "apache";
        case Server::Lighttpd:
            return "lighttpd";
        case Server::Caddy:
            return "caddy";
    }
    return "";
}

std::optional<Server> serverFromHeader(const std::string& header) {
    // Lowercasing first lets the prefixes below match any letter case: "Apache/2.4 (Unix)" becomes
    // "apache/2.4 (unix)" and gives Server::Apache. An empty header matches no prefix and ends as
    // nullopt.
    const std::string h = text::toLowerAscii(header);
    if (h.starts_with("nginx")) return Server::Nginx;
    if (h.starts_with("apache")) return Server::Apache;
    if (h.starts_with("lighttpd")) return Server::Lighttpd;
    if (h.starts_with("caddy")) return Server::Caddy;
    return std::nullopt;
}

// One matching Breaks finding makes this false; with no findings at all it is true. A Breaks
// finding scoped to "linux/arm64" does not count against a report for "linux/amd64", and the other
// severities never count. exitStatus and the last line of renderText both follow from this result.
bool Report::installs() const {
    return std::none_of(findings.begin(), findings.end(), [&](const Finding& f) {
        if (f.severity != Severity::Breaks) return false;
        // These two scopes concern players of every platform. The literals must stay equal to the
        // scopes that connectionFindings and launcherFindings write, or their findings stop
        // counting here.
        if (f.scope == "connection" || f.scope == "Launcher.jar") return true;
        return f.scope == platform;
    });
}

// ---- renderText -------------------------------------------------------------------

namespace {

constexpr std::size_t kWidth = 78;

// `value` with `decimals` digits after the point; with as few as needed for -1.
std::string fixed(double value, int decimals) {
    // "%g" drops trailing zeros, so 100.0 gives "100" and 2.5 gives "2.5", but it keeps six
    // significant digits and turns 1000000 into "1e+06". snprintf cuts a longer result to fit the
    // buffer instead of overrunning it.
    char buf[64];
    if (decimals < 0)
        std::snprintf(buf, sizeof buf, "%g", value);
    else
        std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string bytesText(std::int64_t bytes) {
    // Units are powers of 1024: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 5242880 gives "5.0
    // MiB". A negative count would also end here as bytes, so renderText tests for the -1 of a
    // failed download before calling.
    if (bytes < 1024) return std::to_string(bytes) + " B";
    if (bytes < 1024 * 1024) return fixed(static_cast<double>(bytes) / 1024, 1) + " KiB";
    if (bytes < std::int64_t{1024} * 1024 * 1024) return fixed(static_cast<double>(bytes) / (1024.0 * 1024), 1) + " MiB";
    return fixed(static_cast<double>(bytes) / (1024.0 * 1024 * 1024), 2) + " GiB";
}

// Short times keep two decimals and longer ones are rounded to whole seconds: 4.35 gives "4.35 s"
// and 24.15 gives "24 s".
std::string secondsText(double s) { return fixed(s, s < 10 ? 2 : 0) + " s"; }

std::string dateText(std::int64_t when) {
    const std::time_t t = static_cast<std::time_t>(when);
    // The date is taken in UTC, so the same certificate reads the same on machines in different
    // time zones; 0 gives "1970-01-01".
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32] = {};
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// `text` wrapped at word boundaries to kWidth, each line after `indent`.
void wrap(std::string& out, std::string_view text, std::size_t indent) {
    // Widths are counted in bytes, and the indent is part of the 78 columns. Empty text gives a
    // bare line break without the indent.
    const std::string pad(indent, ' ');
    std::size_t column = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find(' ', i), text.size());
        const std::string_view word = text.substr(i, end - i);
        // Column 0 means that nothing has been written yet: the first word gets the indent but no
        // space before it, and no width check.
        if (column == 0) {
            out += pad;
            // The 1 is the space that would come before the word. At column 70 a word of 7 bytes
            // ends at 78 and stays; one of 8 goes to the next line. A word longer than the line is
            // never split, so a long URL runs past the width in one piece.
            column = indent;
        } else if (column + 1 + word.size() > kWidth) {
            out += "\n" + pad;
            column = indent;
        } else {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        // Steps over the space. After the last word end is text.size(), so i passes the size and
        // the loop ends.
        i = end + 1;
    }
    out += '\n';
}

std::string count(std::int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string rowLine(const RowResult& r) {
    // A row that was not served has no figures worth showing, so the player's error stands in for
    // them.
    if (!r.served) return "not served (" + r.error + ")";
    std::string s = count(r.files, "file", "files") + ", " + count(r.listings, "listing", "listings") + ", " +
                    count(r.levels, "level", "levels") + ", " + count(r.requests, "request", "requests") + ", " +
                    bytesText(r.bytes) + " in " + secondsText(r.seconds);
    if (r.refused > 0) s += ", " + std::to_string(r.refused) + " refused";
    if (r.java)
        s += "; java at " + *r.java;
    else
        s += "; the install fails";
    return s;
}

}  // namespace

std::string renderText(const Report& report, std::optional<Server> server) {
    std::string out;
    out += "tarnwhistle-check: " + report.base + ", for " + report.platform + " players\n\n";

    const ConnectionResult& c = report.connection;
    // The label and its spaces fill 14 columns, the indent given to wrap below, so the lines that
    // follow line up under the URL. The Launcher.jar label is padded to the same width.
    out += "Connection    " + c.url + "\n";
    if (c.ok) {
        std::string tls = "trusted, verified against " + c.trust;
        // The expiry date is optional in ConnectionResult and is left out of the text when it is
        // not known.
        if (c.certNotAfter) tls += "; certificate valid until " + dateText(*c.certNotAfter);
        wrap(out, tls, 14);
        std::string proto = c.protocol.empty() ? "unknown protocol" : c.protocol;
        if (!c.server.empty()) proto += ", server " + c.server;
        wrap(out, proto, 14);
        if (!c.redirects.empty()) {
            std::string chain = "redirected " + std::to_string(c.redirects.size()) + " time" +
                                (c.redirects.size() == 1 ? "" : "s") + ":";
            // Two hops read "redirected 2 times: -> first -> second", in the order they were
            // followed.
            for (const std::string& hop : c.redirects) chain += " -> " + hop;
            wrap(out, chain + " (each costs players a round trip)", 14);
        }
    } else {
        wrap(out, "not reached (see below)", 14);
    }

    const LauncherResult& l = report.launcher;
    out += "Launcher.jar  ";
    // -1 marks a failed download, while 0 is a download that gave an empty file and still gets its
    // figures.
    if (l.bytes >= 0) {
        std::string s = "http " + std::to_string(l.status) + ", " + bytesText(l.bytes) + " in " + secondsText(l.seconds);
        s += l.declaredLength ? ", length declared" : ", no length declared";
        if (!l.contentEncoding.empty()) s += ", compressed (" + l.contentEncoding + ")";
        s += l.progressMoves ? "; the progress bar moves" : "; the progress bar stands still";
        out += s + "\n";
    } else {
        out += "not downloaded (see below)\n";
    }

    out += "Runtimes\n";
    for (const RowResult& r : report.rows) {
        out += "  " + r.platform + (r.thisBuild ? " (this build)" : "") + "  " + r.url + "\n";
        wrap(out, rowLine(r), 4);
    }

    if (report.findings.empty()) {
        out += "\nNo findings.\n";
    } else {
        out += "\nFindings\n";
        for (const Finding& f : report.findings) {
            out += "\n";
            std::string head = "[" + std::string(severityWords(f.severity)) + "] " + f.scope + ": " + f.title;
            // The same three scopes as in Report::installs: a finding marked here as another
            // platform's is one that does not change the verdict at the end.
            if (f.scope != "connection" && f.scope != "Launcher.jar" && f.scope != report.platform)
                head += " (not this build's platform)";
            wrap(out, head, 2);
            wrap(out, f.detail, 6);
            for (const std::string& e : f.evidence) wrap(out, e, 8);
            if (!f.fix.empty()) wrap(out, "Fix: " + f.fix, 6);
            // serverFix is a map keyed by Server, so the fixes come in the order of the enum,
            // nginx first.
            for (const auto& [s, text] : f.serverFix) {
                // With no known server every server's fix is printed. With a known one the others
                // are skipped, and nothing is printed here if the finding has no fix for it.
                if (server && *server != s) continue;
                wrap(out, std::string(serverName(s)) + ": " + text, 8);
            }
        }
    }

    if (report.estimate) {
        // fixed with -1 prints the bandwidth as plainly as it was given: 100 as "100", 2.5 as
        // "2.5".
        const Estimate& e = *report.estimate;
        out += "\n";
        wrap(out,
             "A first install at " + std::to_string(e.rttMs) + " ms and " + fixed(e.mbits, -1) +
                 " Mbit/s: about " + secondsText(e.seconds) + " (" + secondsText(e.oneAtATime) +
                 " with one request at a time, as on a server that keeps refusing).",
             0);
    }
    out += "\n";
    if (report.installs())
        out += "Players of " + report.platform + " will install correctly.\n";
    else
        out += "Players of " + report.platform + " will NOT install correctly.\n";
    return out;
}

// ---- renderJson -------------------------------------------------------------------

std::string renderJson(const Report& report) {
    using nlohmann::ordered_json;
    // ordered_json keeps keys in the order they are added, so the document reads in the order of
    // the statements below instead of alphabetically.
    ordered_json j;
    j["base"] = report.base;
    j["platform"] = report.platform;
    j["installs"] = report.installs();
    j["exit_status"] = report.exitStatus();
    const ConnectionResult& c = report.connection;
    j["connection"] = {{"url", c.url},           {"trust", c.trust},   {"ok", c.ok},
                       {"protocol", c.protocol}, {"server", c.server}, {"redirects", c.redirects},
                       {"final_url", c.finalURL},               {"certificate_subject", c.certSubject},
                       {"certificate_issuer", c.certIssuer}};
    // Both branches are wrapped in ordered_json because the conditional operator needs one common
    // type for a string and a null. The key is present either way, so scripts can test for null.
    j["connection"]["certificate_not_after"] =
        c.certNotAfter ? ordered_json(dateText(*c.certNotAfter)) : ordered_json(nullptr);
    const LauncherResult& l = report.launcher;
    j["launcher"] = {{"url", l.url},
                     {"status", l.status},
                     {"declared_length", l.declaredLength ? ordered_json(*l.declaredLength) : ordered_json(nullptr)},
                     {"content_encoding", l.contentEncoding},
                     {"transfer_encoding", l.transferEncoding},
                     {"bytes", l.bytes},
                     {"progress_moves", l.progressMoves},
                     {"seconds", l.seconds}};
    // Set to an array before the loop so that a report without rows gives [] and not a missing
    // key. The findings below are handled the same way.
    j["rows"] = ordered_json::array();
    for (const RowResult& r : report.rows) {
        j["rows"].push_back({{"platform", r.platform},
                             {"url", r.url},
                             {"this_build", r.thisBuild},
                             {"served", r.served},
                             {"error", r.error},
                             {"files", r.files},
                             {"bytes", r.bytes},
                             {"listings", r.listings},
                             {"levels", r.levels},
                             {"requests", r.requests},
                             {"refused", r.refused},
                             {"seconds", r.seconds},
                             {"java", r.java ? ordered_json(*r.java) : ordered_json(nullptr)}});
    }
    j["findings"] = ordered_json::array();
    for (const Finding& f : report.findings) {
        // Starts as an object so that a finding without server fixes gives {} and not null.
        ordered_json fix = ordered_json::object();
        for (const auto& [s, text] : f.serverFix) fix[serverName(s)] = text;
        j["findings"].push_back({{"id", f.id},
                                 {"severity", severityName(f.severity)},
                                 {"scope", f.scope},
                                 {"title", f.title},
                                 {"detail", f.detail},
                                 {"evidence", f.evidence},
                                 {"fix", f.fix},
                                 {"server_fix", fix}});
    }
    if (report.estimate) {
        const Estimate& e = *report.estimate;
        j["estimate"] = {{"rtt_ms", e.rttMs}, {"mbits", e.mbits}, {"seconds", e.seconds}, {"one_at_a_time_seconds", e.oneAtATime}};
    } else {
        // The key stays in the document without an estimate, with null as its value.
        j["estimate"] = nullptr;
    }
    // Names and pages may hold bytes that are not UTF-8; they are replaced, not refused.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace tw::check
