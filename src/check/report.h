// What tarnwhistle-check found about a download server: plain values, with the two ways
// of showing them (a short report for people, JSON for a publisher's CI) and the exit
// status that follows from them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tw::check {

enum class Severity {
    Breaks,    // players' installs fail, or install something that cannot start
    Slows,     // installs succeed, more slowly or with more than they need
    Cosmetic,  // installs succeed as they should; something a player sees is off
    Warning,   // nothing is wrong yet, but will be (a certificate about to expire)
};
const char* severityName(Severity s);   // "breaks", "slows", "cosmetic", "warning"
const char* severityWords(Severity s);  // "breaks the install", "slows it", ...

// The servers whose configuration a fix is given for.
enum class Server { Nginx, Apache, Lighttpd, Caddy };
inline constexpr Server kServers[] = {Server::Nginx, Server::Apache, Server::Lighttpd, Server::Caddy};
const char* serverName(Server s);  // "nginx", "apache", "lighttpd", "caddy"

struct Finding {
    std::string id;     // stable, for scripts: "query-links", "pages-not-listings", ...
    Severity severity;
    std::string scope;  // "connection", "Launcher.jar" or a platform key
    std::string title;  // one line
    std::string detail;  // what a player meets, and why
    // The links or URLs that trigger it, at most a few.
    std::vector<std::string> evidence;
    // How to fix it: in general, and per server where the configuration differs.
    std::string fix;
    std::map<Server, std::string> serverFix;
};

// One row of the platform table, as a player's install of it went.
struct RowResult {
    std::string platform;  // "linux/amd64"
    std::string url;       // its JDKURL
    bool thisBuild = false;
    bool served = true;    // false: its root answered 404 or 410
    std::string error;     // the dialog a player would see; "" when the install succeeded
    std::int64_t files = 0;
    std::int64_t bytes = 0;     // of the files stored
    std::int64_t listings = 0;
    std::int64_t requests = 0;  // made by the walk, not counting requests asked again
    std::int64_t refused = 0;   // answered 503 or 429
    int levels = 0;             // listings in the deepest chain from the root
    double seconds = 0;
    std::optional<std::string> java;  // where findJava found it, relative to the runtime
};

struct ConnectionResult {
    std::string url;  // what was asked
    std::string trust;  // "the system's root certificates" or the CA file
    bool ok = false;
    std::string protocol;
    std::string server;  // the Server header
    // The Location of each redirect followed, and where the request ended.
    std::vector<std::string> redirects;
    std::string finalURL;
    std::string certSubject;
    std::string certIssuer;
    std::optional<std::int64_t> certNotAfter;
};

struct LauncherResult {
    std::string url;
    long status = 0;
    std::optional<std::int64_t> declaredLength;
    std::string contentEncoding;
    std::string transferEncoding;
    std::int64_t bytes = -1;  // downloaded; -1 when the download failed
    bool progressMoves = false;
    double seconds = 0;
};

// A player's first install at a link of this round trip and bandwidth.
struct Estimate {
    int rttMs = 50;
    double mbits = 100;
    double seconds = 0;        // with requests made ahead, as the install makes them
    double oneAtATime = 0;     // the same with one request at a time
};

struct Report {
    std::string base;
    std::string platform;  // this build's
    ConnectionResult connection;
    LauncherResult launcher;
    std::vector<RowResult> rows;
    std::vector<Finding> findings;
    std::optional<Estimate> estimate;

    // Players of this build install correctly: nothing breaks the connection, the
    // launcher or this build's row.
    bool installs() const;
    int exitStatus() const { return installs() ? 0 : 1; }
};

// The report for people: a few lines per part, then each finding with its severity and
// its fix (the fix for `server`'s configuration where it is known, else for each).
std::string renderText(const Report& report, std::optional<Server> server);
// The same as one JSON document, every fix included.
std::string renderJson(const Report& report);

// "nginx/1.22.1" -> nginx, and so on; nullopt for a server not known here.
std::optional<Server> serverFromHeader(const std::string& header);

}  // namespace tw::check
