/*
 * Turns a trap into advice: one general text and, where there is something to say, one text for
 * each of four servers. addFix looks the trap up in fixFor, which returns a row of string
 * literals, and copies the row into the finding. A null server text means no advice for that
 * server, and its entry in serverFix is then not touched. Nothing here is kept between calls, so
 * findings can be filled in any order.
 */
#include "check/fixes.h"

namespace tw::check {

namespace {

// One row of advice, filled by position, so the order of the members decides which server gets
// which text. Long texts are split into adjacent literals: a comma lost between two servers' texts
// joins them, shifts the rest by one and leaves caddy null, and it still compiles. The pointers
// are not owned and must point to literals or other storage that outlives the call.
struct Fix {
    const char* general;
    const char* nginx;
    const char* apache;
    const char* lighttpd;
    const char* caddy;
};

// Each line was tried on Debian 12's server of that name serving a runtime tree to this
// check, except these, which are the servers' documented settings: nginx's limit_conn (a
// limit of 4 made no refusal here to lift), the compression settings of Apache, lighttpd
// and caddy, Apache's for links to other servers, and caddy's for push-back and redirects.
// The template caddy's fixes name is docs/servers/caddy-listing.html.
Fix fixFor(Trap trap) {
    switch (trap) {
        // A sort link names the same directory again in another order, not an entry of the tree.
        case Trap::QueryLinks:
            return {"Serve listings without column-sort links (or any link that is only a query).",
                    "autoindex writes no sort links; remove them from any listing page of your own.",
                    "In the runtime's <Directory>: IndexOptions +SuppressColumnSorting",
                    "mod_dirlisting writes no sort links; remove them from dir-listing.set-header or "
                    "dir-listing.set-footer.",
                    "The built-in browse page's column headers link ?sort=...&order=...: serve a template "
                    "without them, file_server { browse /etc/caddy/listing.html }."};
        // A listing at /jdk/linux/ whose parent link is the absolute path /jdk/ points above the
        // tree, while "../" is recognised and skipped. This is why Apache's advice removes the
        // link and the others' is about redirects.
        case Trap::LeavesRoot:
            return {"Serve each runtime at exactly the path of the platform table, without a redirect to a "
                    "deeper path, and keep every link of a listing inside its tree.",
                    "autoindex writes its parent link as \"../\", which the mirror skips: serve the runtime "
                    "under its own path (alias), not through a redirect.",
                    "The Parent Directory link is written as an absolute path: in the runtime's <Directory>, "
                    "IndexIgnore .. (or serve it with Alias, not Redirect).",
                    "mod_dirlisting writes its parent link as \"../\": serve the runtime under its own path "
                    "(alias.url), not through a redirect.",
                    "Serve the runtime under its own path (handle_path), not through a redirect."};
        // Null for nginx and lighttpd: only the general advice applies to them.
        case Trap::OtherHosts:
            return {"Remove links to other servers from listing pages (headers, footers, templates of your own), "
                    "or serve what they lead to from this server.",
                    nullptr, "Remove them from HeaderName and ReadmeName files; ServerSignature Off.", nullptr,
                    "The built-in browse page links https://caddyserver.com: serve a template without it, "
                    "file_server { browse /etc/caddy/listing.html }."};
        case Trap::CharacterReferences:
            // A file a&b is listed as a&amp;b by one server and as a%26b by another. Only the
            // second form decodes back to the real name, so the advice differs by server though
            // the file is the same.
            return {"Rename the files on the server: no name may hold &, <, >, \" or ', which listings write "
                    "as character references (&amp;) that the mirror takes literally.",
                    "autoindex writes such names percent-encoded (%26), which the mirror reads: not affected.",
                    "mod_autoindex writes & as &amp;: rename the files.",
                    "mod_dirlisting writes such names percent-encoded (%26), which the mirror reads: not affected.",
                    "In a browse template, write {{.URL}} as it is: {{html .URL}} makes & into &amp;."};
        case Trap::PagesNotListings:
            // A directory with an index.html is answered with that page instead of its entries, so
            // each server needs both halves: listings switched on and the index page out of the
            // way.
            return {"Every directory of a runtime must answer with a listing that says \"Index of\": no "
                    "index.html in it, and a server whose listing says so.",
                    "location / { autoindex on; } and no index.html in the runtime's directories.",
                    "In the runtime's <Directory>: Options +Indexes and DirectoryIndex disabled",
                    "dir-listing.activate = \"enable\" and, for the runtime, index-file.names := ()",
                    "The built-in browse page says neither: file_server { browse /etc/caddy/listing.html } with "
                    "a template that writes \"Index of {{html .Path}}\". (python3 -m http.server says "
                    "\"Directory listing for\", and cannot serve a runtime.)"};
        case Trap::PushBack:
            // The texts share the figure of 64 requests at once. For lighttpd, 2048 connections at
            // 16 for each listing allow 128 listings at a time, twice that figure.
            return {"Let one address make at least 64 requests at once (HTTP/2 streams count one each), or "
                    "exempt the runtime's paths from the limit.",
                    "Raise limit_conn for the runtime's location, or drop it there: limit_conn addr 64; "
                    "(each HTTP/2 stream counts as one connection).",
                    "Give MaxRequestWorkers (and H2MaxSessionStreams) room for 64 streams per player.",
                    "mod_dirlisting makes at most one listing per 16 connections at a time and refuses the "
                    "rest with 503: server.max-connections = 2048",
                    "Caddy has no limit of its own; remove the rate_limit handler from the runtime's paths."};
        case Trap::PassedOver:
            // The cure is in the entries' names, not in a server's configuration, hence no server
            // texts.
            return {"Rename the entries so that each link is a plain relative name: no control character, no "
                    "\"%\" without two hex digits, no \"/\" once decoded.",
                    nullptr, nullptr, nullptr, nullptr};
        case Trap::NoHttp2:
            return {"Offer HTTP/2 by ALPN beside HTTP/1.1.", "listen 443 ssl http2;",
                    "LoadModule http2_module (a2enmod http2), with mpm_event; Protocols h2 http/1.1",
                    "server.feature-flags += (\"server.h2proto\" => \"enable\")",
                    "On by default; do not set protocols h1 only."};
        // A body compressed while it is sent has no length known beforehand, so the server must
        // leave Content-Length out. Each server text therefore exempts the jar from compression.
        case Trap::NoLength:
            return {"Send Launcher.jar as it is stored, with its Content-Length, and never compress it on the "
                    "fly.",
                    "Leave application/java-archive out of gzip_types (or gzip off; in location = /Launcher.jar).",
                    "SetEnvIfNoCase Request_URI \\.jar$ no-gzip (or leave application/java-archive out of "
                    "AddOutputFilterByType DEFLATE).",
                    "Leave application/java-archive out of deflate.mimetypes.",
                    "Leave .jar out of the encode directive: @jar path *.jar, encode not @jar gzip."};
        case Trap::JavaNotAtFixedPlace:
            // Only the layout of the files matters here, which no server setting changes.
            return {"Put the runtime's files at the root of its directory, so that java is at bin/java.", nullptr,
                    nullptr, nullptr, nullptr};
    }
    // Reached only for a value outside the enumerators, and gives an empty fix. The switch has no
    // default label, so compilers that warn about unhandled enumerators can point out a new Trap
    // without a case.
    return {"", nullptr, nullptr, nullptr, nullptr};
}

}  // namespace

// Overwrites finding.fix whatever it held, but in serverFix only the entries of servers that have
// a text, so a finding given a second trap could keep entries of the first.
void addFix(Finding& finding, Trap trap) {
    const Fix fix = fixFor(trap);
    finding.fix = fix.general;
    // Pairs each server with its member by name, so this order is free, unlike the order within
    // Fix. A new server needs a member there, a text in each case and a pair here.
    const std::pair<Server, const char*> perServer[] = {
        {Server::Nginx, fix.nginx}, {Server::Apache, fix.apache}, {Server::Lighttpd, fix.lighttpd},
        {Server::Caddy, fix.caddy}};
    for (const auto& [server, text] : perServer)
        if (text != nullptr) finding.serverFix[server] = text;
}

}  // namespace tw::check
