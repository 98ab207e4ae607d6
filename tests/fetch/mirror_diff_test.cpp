// The pipelined mirror against the one-request-at-a-time walk on generated sites: the
// same files, bytes and modes (".part" files included), the same onFile calls in the
// same order on the calling thread, and the same error, with or without one fault in
// the tree. Each site is mirrored twice into the same path, so that paths inside error
// messages agree.
//
// TW_MIRROR_DIFF_TREES=N runs N sites per test instead of the default (the soak runs more);
// TW_MIRROR_DIFF_SEED=S starts each test at seed S, to replay a failure.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "fetch/mirror.h"
#include "site_server.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::SiteServer;
using Reply = SiteServer::Reply;

enum class FaultKind { None, NotFound, ResetMidBody, ShortBody, WrongHost, RedirectLoop, FileOnDirectory, NulName };
constexpr FaultKind kFaults[] = {FaultKind::NotFound,     FaultKind::ResetMidBody,    FaultKind::ShortBody,
                                 FaultKind::WrongHost,    FaultKind::RedirectLoop,    FaultKind::FileOnDirectory,
                                 FaultKind::NulName};

// One generated site: listings in the styles of two common servers, with the links that
// make a mirror's decisions interesting, spread over a main server and a second one.
class SiteGenerator {
public:
    // Every path starts with "/s<seed>", so that a moot request of an earlier site that a
    // server logs late is told apart.
    SiteGenerator(std::uint32_t seed, SiteServer& main, SiteServer& other, SiteServer& wrongHost)
        : rng_(seed), shownRng_(seed * 2654435761u + 17), main_(main), other_(other), wrong_(wrongHost),
          p_("/s" + std::to_string(seed)) {}

    const std::string& prefix() const { return p_; }

    // Returns the root URL. A fault, if any, goes to a random node.
    std::string generate(FaultKind fault) {
        main_.clear();
        other_.clear();
        wrong_.clear();
        budget_ = 100 + static_cast<int>(pick(250));
        Dir root{p_ + "/t/", {}};
        fill(root, 0);
        inject(fault);
        for (Dir* d : dirs_) render(*d);
        return main_.url(p_ + "/t/");
    }

private:
    struct Dir {
        std::string path;  // ends in "/"
        std::vector<std::string> links;
        bool apache = false;
        SiteServer* server = nullptr;
    };

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

    std::string body(std::size_t n) {
        std::string s(n, '\0');
        for (auto& ch : s) ch = static_cast<char>(pick(256));
        return s;
    }

    std::size_t fileSize() {
        const int r = static_cast<int>(pick(100));
        if (r < 5) return 0;
        if (r < 75) return 1 + pick(3000);
        if (r < 97) return 3000 + pick(70000);
        return 100000 + pick(500000);
    }

    Reply fileReply() {
        static const char* kTypes[] = {"application/octet-stream", "", "text/plain", "application/xhtml+xml",
                                       "APPLICATION/JAVA-ARCHIVE"};
        Reply r;
        r.type = kTypes[pick(5)];
        r.body = body(fileSize());
        if (r.type == std::string("application/xhtml+xml")) r.body = "<title>Index of nothing</title>" + r.body;
        r.gzip = chance(20);
        return r;
    }

    std::string name() {
        // A small alphabet, so that names meet now and then.
        static const char* kNames[] = {"bin", "lib", "conf", "legal", "release", "a b", "x.jar", "src.zip",
                                       "README", "man", "c(1)", "%41"};
        std::string n = kNames[pick(12)];
        if (chance(90)) n += std::to_string(pick(60));
        return n;
    }

    // A link text for `n` as a server would write it.
    static std::string escape(const std::string& n) {
        std::string out;
        for (char ch : n) {
            if (ch == ' ') out += "%20";
            else if (ch == '%') out += "%25";
            else out += ch;
        }
        return out;
    }

    void fill(Dir& d, int depth) {
        dirs_.push_back(&d);
        d.server = &main_;
        d.apache = chance(40);
        const std::size_t entries = 2 + pick(9);
        for (std::size_t i = 0; i < entries && budget_ > 0; ++i) {
            --budget_;
            const int r = static_cast<int>(pick(100));
            const std::string n = name();
            if (r < 55) {
                d.links.push_back(escape(n));
                put(d.path + escape(n), fileReply());
                files_.push_back(d.path + escape(n));
            } else if (r < 75 && depth < 5) {
                owned_.push_back(std::make_unique<Dir>(Dir{d.path + escape(n) + "/", {}}));
                Dir& sub = *owned_.back();
                d.links.push_back(chance(20) ? sub.path : escape(n) + "/");  // absolute now and then
                fill(sub, depth + 1);
            } else if (r < 79) {
                // A page that is not a listing, with links that must not be followed.
                d.links.push_back(escape(n) + ".html");
                main_.put(d.path + escape(n) + ".html",
                          {200, "Text/HTML; charset=UTF-8", "<p>see <a href=\"elsewhere\">x</a></p>", "", chance(30)});
            } else if (r < 84) {
                // A redirect, to a file or a listing.
                const std::string from = p_ + "/r/" + std::to_string(serial_++);
                const std::string to = files_.empty() || chance(30) ? p_ + "/t/" : files_[pick(files_.size())];
                main_.put(from, {302, "text/html", "moved", to});
                redirectTargets_.insert(main_.url(to));
                d.links.push_back(chance(50) ? from : main_.url(from));
            } else if (r < 88) {
                // The second server: a file, or a small listing of its own.
                const std::string path = p_ + "/o/" + std::to_string(serial_++);
                if (chance(50)) {
                    other_.put(path, fileReply());
                    d.links.push_back(other_.url(path));
                } else {
                    owned_.push_back(std::make_unique<Dir>(Dir{path + "/", {"f", "../"}}));
                    other_.put(path + "/f", fileReply());
                    dirs_.push_back(owned_.back().get());
                    owned_.back()->server = &other_;
                    d.links.push_back(other_.url(path + "/"));
                }
            } else if (r < 93 && !d.links.empty()) {
                d.links.push_back(d.links[pick(d.links.size())]);  // the same link twice
            } else if (r < 96) {
                d.links.push_back(chance(50) ? "./" : p_ + "/t/");  // itself, or the root
            } else if (!d.links.empty()) {
                // Another URL that derives a name already used in this listing.
                const std::string prior = d.links[pick(d.links.size())];
                if (prior.find('/') == std::string::npos && prior.find(':') == std::string::npos) {
                    d.links.push_back("q%2F" + prior);
                    put(d.path + "q%2F" + prior, fileReply());
                }
            }
        }
    }

    void inject(FaultKind fault) {
        Dir& d = *dirs_[pick(dirs_.size())];
        const std::size_t at = d.links.empty() ? 0 : pick(d.links.size() + 1);
        auto insert = [&](const std::string& link) { d.links.insert(d.links.begin() + static_cast<long>(at), link); };
        switch (fault) {
            case FaultKind::None:
                return;
            case FaultKind::NotFound:
                insert("gone" + std::to_string(serial_++));
                return;
            case FaultKind::NulName:
                // A name no file can bear: the walk ends at the link itself.
                insert("nul%00" + std::to_string(serial_++));
                return;
            case FaultKind::ResetMidBody:
            case FaultKind::ShortBody: {
                const std::string path = d.path + "broken" + std::to_string(serial_++);
                Reply r = fileReply();
                r.body = body(2000 + pick(200000));
                r.fault = fault == FaultKind::ResetMidBody ? SiteServer::Fault::ResetMidBody : SiteServer::Fault::ShortBody;
                d.server->put(path, r);
                insert(path);
                return;
            }
            case FaultKind::WrongHost:
                wrong_.put(p_ + "/w", fileReply());
                insert(wrong_.url(p_ + "/w"));
                return;
            case FaultKind::RedirectLoop:
                main_.put(p_ + "/loop1", {302, "", "", p_ + "/loop2"});
                main_.put(p_ + "/loop2", {302, "", "", p_ + "/loop1"});
                redirectTargets_.insert(main_.url(p_ + "/loop1"));
                redirectTargets_.insert(main_.url(p_ + "/loop2"));
                insert(p_ + "/loop1");
                return;
            case FaultKind::FileOnDirectory: {
                // A file whose name is that of a directory in the same listing.
                for (std::size_t i = 0; i < d.links.size(); ++i) {
                    const std::string l = d.links[i];
                    if (l.size() > 1 && l.back() == '/' && l.find("://") == std::string::npos && l[0] != '/' && l != "./") {
                        const std::string n = l.substr(0, l.size() - 1);
                        d.links.push_back("q%2F" + n);
                        d.server->put(d.path + "q%2F" + n, fileReply());
                        return;
                    }
                }
                return;
            }
        }
    }

    // A file on the main server, whose size its listing may show.
    void put(const std::string& path, Reply r) {
        sizes_[path] = static_cast<std::int64_t>(r.body.size());
        main_.put(path, std::move(r));
    }

    // The size a listing shows for a link: mostly the truth for a file and none for
    // anything else, but now and then a wrong one, big or small, as a server may show
    // anything there. Drawn from an RNG of its own, so that a seed's site is the same
    // with or without the sizes.
    std::int64_t shownSize(const Dir& d, const std::string& link) {
        auto draw = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(shownRng_); };
        const std::string key = link.starts_with("/") ? link : d.path + link;
        auto it = link.find("://") == std::string::npos ? sizes_.find(key) : sizes_.end();
        const bool lie = draw(100) < (it == sizes_.end() ? 20u : 30u);
        if (!lie) return it == sizes_.end() ? -1 : it->second;
        return draw(2) == 0 ? static_cast<std::int64_t>((1 + draw(8)) << 20) : static_cast<std::int64_t>(draw(1000));
    }

    static std::string apacheSize(std::int64_t n) {
        if (n < 0) return "  - ";
        if (n >= (1 << 20)) return std::to_string(n >> 20) + "." + std::to_string((n % (1 << 20)) * 10 >> 20) + "M";
        if (n >= 1024) return std::to_string(n >> 10) + "K";
        return std::to_string(n);
    }

    void render(const Dir& d) {
        std::string page;
        if (d.apache) {
            page = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html><head><title>Index of " + d.path +
                   "</title></head><body><h1>Index of " + d.path +
                   "</h1><table><tr><th><a href=\"?C=N;O=D\">Name</a></th><th><a href=\"?C=M;O=A\">Last "
                   "modified</a></th><th><a href=\"?C=S;O=A\">Size</a></th></tr>\n"
                   "<tr><td><a href=\"/\">Parent Directory</a></td></tr>\n";
            for (const auto& l : d.links)
                page += "<tr><td><a href=\"" + l + "\">" + l + "</a></td><td>2024-01-01 00:00</td><td align=\"right\">" +
                        apacheSize(shownSize(d, l)) + "</td></tr>\n";
            page += "</table></body></html>\n";
        } else {
            page = "<html><head><title>Index of " + d.path + "</title></head><body><h1>Index of " + d.path +
                   "</h1><hr><pre><a href=\"../\">../</a>\n";
            for (const auto& l : d.links) {
                const std::int64_t size = shownSize(d, l);
                page += "<a href=\"" + l + "\">" + l + "</a>    01-Jan-2024 00:00    " +
                        (size < 0 ? std::string("-") : std::to_string(size)) + "\n";
            }
            page += "</pre><hr></body></html>\n";
        }
        d.server->put(d.path, {200, chance(70) ? "text/html" : "text/html; charset=utf-8", page, "", chance(30)});
    }

    std::mt19937 rng_;
    std::mt19937 shownRng_;
    SiteServer& main_;
    SiteServer& other_;
    SiteServer& wrong_;
    const std::string p_;
    int budget_ = 0;
    int serial_ = 0;
    std::vector<Dir*> dirs_;
    std::vector<std::unique_ptr<Dir>> owned_;
    std::vector<std::string> files_;
    std::map<std::string, std::int64_t> sizes_;
    std::set<std::string> redirectTargets_;

public:
    // URLs that a redirect leads to: a moot redirect asks for them once more.
    const std::set<std::string>& redirectTargets() const { return redirectTargets_; }
};

// Everything below `root`: type, permission bits and bytes of each entry.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string v = std::to_string(st.st_mode);
        if (S_ISREG(st.st_mode)) v += ":" + test::readFile(e.path().string());
        out[fs::relative(e.path(), root).string()] = std::move(v);
    }
    return out;
}

struct Outcome {
    std::string error;  // "" on success
    std::vector<std::string> files;
    std::map<std::string, std::string> tree;
    std::multiset<std::string> requests;
};

int treesPerTest(int normal) {
    const char* env = std::getenv("TW_MIRROR_DIFF_TREES");
    return env ? std::atoi(env) : normal;
}

void runTrees(SiteServer::Protocol protocol, std::uint32_t maxStreams, std::uint32_t firstSeed, int count,
              std::optional<SiteServer::PushBack> pushBack = std::nullopt) {
    globalInit();
    SiteServer main(protocol, false, maxStreams);
    SiteServer other(protocol);
    SiteServer wrong(protocol, true);
    main.setPushBack(pushBack);
    other.setPushBack(pushBack);
    test::TempDir tmp;
    const std::string dest = tmp / "dest";
    const auto testThread = std::this_thread::get_id();

    if (const char* env = std::getenv("TW_MIRROR_DIFF_SEED")) firstSeed = static_cast<std::uint32_t>(std::atol(env));
    for (std::uint32_t seed = firstSeed; seed < firstSeed + static_cast<std::uint32_t>(count); ++seed) {
        std::mt19937 faultRng(seed * 7919u);
        const FaultKind fault = faultRng() % 10 < 3 ? FaultKind::None : kFaults[faultRng() % std::size(kFaults)];
        SiteGenerator gen(seed, main, other, wrong);
        const std::string root = gen.generate(fault);
        SCOPED_TRACE("seed " + std::to_string(seed) + " fault " + std::to_string(static_cast<int>(fault)));

        auto run = [&](MirrorEngine engine) {
            fs::remove_all(dest);
            for (SiteServer* s : {&main, &other}) {
                s->waitIdle();
                s->takeSeen();
            }
            Outcome o;
            const Error err = downloadDirectoryTree(
                root, dest,
                [&](const std::string& url) {
                    EXPECT_EQ(std::this_thread::get_id(), testThread);
                    o.files.push_back(url);
                },
                test::testTrust(), engine);
            o.error = err.ok() ? "" : err.message();
            o.tree = snapshot(tmp.path());
            for (SiteServer* s : {&main, &other}) {
                const SiteServer::Seen seen = s->takeSeen();
                for (const auto& t : seen.targets) {
                    if (t.starts_with(gen.prefix() + "/")) o.requests.insert(s->url(t));
                }
                if (engine == MirrorEngine::Pipelined) {
                    // At most 128 streams on a connection, never more than the server
                    // allows; 6 connections over HTTP/1.1, 128 streams in all over HTTP/2.
                    const std::uint32_t allowed = s == &main ? maxStreams : 100;
                    EXPECT_LE(seen.maxStreams, static_cast<int>(std::min<std::uint32_t>(allowed, 128)));
                    EXPECT_LE(seen.maxInFlight, protocol == SiteServer::Protocol::Http1Only ? 6 : 128);
                }
            }
            return o;
        };
        const Outcome want = run(MirrorEngine::Sequential);
        const Outcome got = run(MirrorEngine::Pipelined);

        if (std::getenv("TW_MIRROR_DIFF_VERBOSE"))
            std::fprintf(stderr, "seed %u: %zu files, %zu requests, error: %s\n", seed, want.files.size(),
                         want.requests.size(), want.error.c_str());
        EXPECT_EQ(got.error, want.error);
        EXPECT_EQ(got.files, want.files);
        EXPECT_EQ(got.tree.size(), want.tree.size());
        for (const auto& [path, value] : want.tree) {
            auto it = got.tree.find(path);
            if (it == got.tree.end()) {
                ADD_FAILURE() << "missing " << path;
            } else if (it->second != value) {
                ADD_FAILURE() << "differs: " << path;
            }
        }
        for (const auto& [path, value] : got.tree) {
            if (!want.tree.contains(path)) ADD_FAILURE() << "extra " << path;
        }
        // A URL text the walk requests is requested once. Only after a failure may the
        // pipelined run have asked for moot nodes (and the targets of moot redirects),
        // or asked once more for one whose request made ahead failed, or whose transfer
        // broke along with its connection.
        // A server that pushes back refuses some requests made ahead, which are asked
        // again at their turn, and perhaps once more alone.
        // These extras come with each of the walk's requests, and a site may link to one
        // URL from several places: the walk then requests it that many times.
        const std::size_t perRequest = pushBack ? 3 : 2;
        if (want.error.empty() && pushBack) {
            EXPECT_EQ(std::set<std::string>(got.requests.begin(), got.requests.end()),
                      std::set<std::string>(want.requests.begin(), want.requests.end()));
            for (const auto& u : got.requests) EXPECT_LE(got.requests.count(u), perRequest * want.requests.count(u)) << u;
        } else if (want.error.empty()) {
            EXPECT_EQ(got.requests, want.requests);
        } else if (fault != FaultKind::ResetMidBody && fault != FaultKind::ShortBody) {
            for (const auto& u : got.requests) {
                if (gen.redirectTargets().contains(u)) continue;
                EXPECT_LE(got.requests.count(u), perRequest * std::max<std::size_t>(want.requests.count(u), 1)) << u;
            }
        }
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(MirrorDifferential, Http2) { runTrees(SiteServer::Protocol::Http2, 100, 1, treesPerTest(70)); }

// A server that allows fewer streams than the mirror would use.
TEST(MirrorDifferential, Http2FewStreams) { runTrees(SiteServer::Protocol::Http2, 5, 1001, treesPerTest(30)); }

TEST(MirrorDifferential, Http1Only) { runTrees(SiteServer::Protocol::Http1Only, 100, 2001, treesPerTest(100)); }

// Servers that refuse some of the requests that arrive while others are in progress, as
// a stock server refuses concurrent directory listings: every refusal of a request
// made ahead is dropped, and the mirror ends as the one-at-a-time walk ends.
TEST(MirrorDifferential, ServersThatPushBack) {
    const struct {
        SiteServer::Protocol protocol;
        SiteServer::PushBack pushBack;
        std::uint32_t firstSeed;
    } cases[] = {
        {SiteServer::Protocol::Http2, {503, 1, 3, -1}, 3001},
        {SiteServer::Protocol::Http2, {429, 4, 2, 1}, 3101},
        {SiteServer::Protocol::Http1Only, {503, 1, 2, 0}, 3201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pushBack.status);
        runTrees(c.protocol, 100, c.firstSeed, std::max(1, treesPerTest(45) / 3), c.pushBack);
        if (::testing::Test::HasFailure()) break;
    }
}

// An HTTP/1.1 connection carries one request at a time, so one that breaks under the
// walk's own request (made ahead, still running at its turn) proves nothing about the
// look-ahead. It is asked again beside the slow requests made ahead, not alone at once
// with them cancelled: a server still works on a request it read, and would count them
// against that retry. Here the server refuses the second request for the broken file
// that meets others in progress; the one retry alone after that refusal is not refused
// again, and the run ends with the walk's own failure.
TEST(MirrorPipelined, AnHttp1BreakIsNotTakenForOneOfASharedConnection) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http1Only);
    std::string root = "<title>Index of /p/</title><a href=\"a\">a</a><a href=\"broken\">b</a>";
    server.put("/p/a", {200, "", "a", "", false, SiteServer::Fault::None, -1, 60});
    server.put("/p/broken", {200, "", test::pattern(4000), "", false, SiteServer::Fault::ResetMidBody, -1, 120});
    for (int i = 0; i < 4; ++i) {
        const std::string name = "s" + std::to_string(i);
        root += "<a href=\"" + name + "\">" + name + "</a>";
        server.put("/p/" + name, {200, "", "slow", "", false, SiteServer::Fault::None, -1, 500});
    }
    server.put("/p/", {200, "text/html", root, ""});
    // Every second request for the broken file that arrives while another is in progress
    // is refused: the first one, made ahead beside `a`, passes.
    server.setPushBack(SiteServer::PushBack{503, 1, 2, -1, "/p/broken"});
    test::TempDir tmp;
    std::map<MirrorEngine, std::string> error;
    for (MirrorEngine engine : {MirrorEngine::Sequential, MirrorEngine::Pipelined}) {
        fs::remove_all(tmp / "dest");
        server.waitIdle();
        const Error err = downloadDirectoryTree(server.url("/p/"), tmp / "dest", {}, test::testTrust(), engine);
        error[engine] = err.ok() ? "" : err.message();
    }
    EXPECT_NE(error[MirrorEngine::Sequential].find("/p/broken"), std::string::npos) << error[MirrorEngine::Sequential];
    EXPECT_EQ(error[MirrorEngine::Sequential].find("503"), std::string::npos) << error[MirrorEngine::Sequential];
    EXPECT_EQ(error[MirrorEngine::Pipelined], error[MirrorEngine::Sequential]);
}

// While the walk waits: until the look-ahead stops, that is no new request for 2 s
// (bounded: 60 s).
void waitUntilRequestsStop(SiteServer& server) {
    std::size_t last = 0;
    for (int still = 0, i = 0; still < 20 && i < 600; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t now = server.peekSeen().targets.size();
        still = now == last ? still + 1 : 0;
        last = now;
    }
}

// While the walk waits for a response that does not come, the look-ahead stops at its
// bounds: 4,096 nodes fetched and not yet stored, 6 requests at once over HTTP/1.1,
// 64 MiB of pages. Once the response comes, the run ends as the one-at-a-time walk ends.
TEST(MirrorPipelined, LookAheadStopsAtItsBoundsWhileTheWalkWaits) {
    globalInit();
    constexpr int kPages = 30;
    constexpr int kFiles = 4200;
    constexpr std::size_t kPageBytes = 3u << 20;
    struct Case {
        const char* name;
        bool pagesFirst;
        std::size_t maxRequests;  // while the walk waits
        int maxPages;
    };
    // The root, the stalled file, then at most 4,096 - 1 others held at once. The small
    // file of a listing far ahead may be dropped to make room for a file nearer the walk,
    // which brings one more: at most one per listing.
    const Case cases[] = {
        {"files", false, 1 + 1 + 4095 + kPages, kPages},
        // 21 pages fit in 64 MiB, the transfers beyond are held back; files go on.
        {"pages", true, 1 + 1 + 4095 + kPages, 21 + 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SiteServer server(SiteServer::Protocol::Http1Only);
        std::string root = "<title>Index of /b/</title><a href=\"stall\">";
        server.put("/b/stall", {200, "application/octet-stream", "late", "", false, SiteServer::Fault::Stall});
        std::string files, pages;
        for (int i = 0; i < kFiles; ++i) {
            files += "<a href=\"f" + std::to_string(i) + "\">";
            server.put("/b/f" + std::to_string(i), {200, "", test::pattern(100 + static_cast<std::size_t>(i % 1000)), ""});
        }
        for (int i = 0; i < kPages; ++i) {
            const std::string dir = "/b/p" + std::to_string(i) + "/";
            pages += "<a href=\"p" + std::to_string(i) + "/\">";
            std::string page = "<title>Index of " + dir + "</title><a href=\"x\">";
            page.resize(kPageBytes, ' ');
            server.put(dir, {200, "text/html", page, ""});
            server.put(dir + "x", {200, "", "x" + std::to_string(i), ""});
        }
        server.put("/b/", {200, "text/html", root + (c.pagesFirst ? pages + files : files + pages), ""});

        test::TempDir tmp;
        Error err;
        std::vector<std::string> stored;
        std::thread run([&] {
            err = downloadDirectoryTree(server.url("/b/"), tmp / "p", [&](const std::string& u) { stored.push_back(u); },
                                        test::testTrust(), MirrorEngine::Pipelined);
        });
        waitUntilRequestsStop(server);
        const SiteServer::Seen seen = server.peekSeen();
        server.releaseStalls();
        run.join();
        ASSERT_TRUE(err.ok()) << err.message();

        // The root and the stalled file; anything more was requested ahead. One dropped to
        // make room and asked for again counts once.
        const std::set<std::string> distinct(seen.targets.begin(), seen.targets.end());
        EXPECT_GT(distinct.size(), 2u) << "no look-ahead";
        EXPECT_LE(distinct.size(), c.maxRequests);
        EXPECT_LE(seen.maxInFlight, 6);
        const auto pagesSeen = std::count_if(seen.targets.begin(), seen.targets.end(),
                                             [](const std::string& t) { return t.starts_with("/b/p") && t.ends_with("/"); });
        EXPECT_LE(pagesSeen, c.maxPages);

        std::vector<std::string> want;
        const Error seqErr = downloadDirectoryTree(server.url("/b/"), tmp / "s", [&](const std::string& u) { want.push_back(u); },
                                                   test::testTrust(), MirrorEngine::Sequential);
        ASSERT_TRUE(seqErr.ok()) << seqErr.message();
        EXPECT_EQ(stored, want);
        EXPECT_EQ(snapshot(tmp / "p"), snapshot(tmp / "s"));
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A /proc/self/status field in KiB.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
    }
    return -1;
}

// Many files a little under the write batch, held while the walk waits: their bodies
// wait on disk, and the memory they take beyond the pages stays small.
TEST(MirrorPipelined, FilesHeldAheadTakeLittleMemory) {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's allocator decides the resident size";
    globalInit();
    SiteServer server(SiteServer::Protocol::Http1Only);
    std::string root = "<title>Index of /m/</title><a href=\"stall\">";
    server.put("/m/stall", {200, "application/octet-stream", "late", "", false, SiteServer::Fault::Stall});
    for (int i = 0; i < 300; ++i) {
        root += "<a href=\"f" + std::to_string(i) + "\">";
        server.put("/m/f" + std::to_string(i), {200, "", test::pattern(250'000 + static_cast<std::size_t>(i)), ""});
    }
    server.put("/m/", {200, "text/html", root, ""});
    test::TempDir tmp;
    Error err;
    {
        // The peak resident size from here on.
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    const long before = statusKiB("VmRSS:");
    std::thread run([&] {
        err = downloadDirectoryTree(server.url("/m/"), tmp / "p", {}, test::testTrust(), MirrorEngine::Pipelined);
    });
    waitUntilRequestsStop(server);
    const long peak = statusKiB("VmHWM:");
    const std::size_t requested = server.peekSeen().targets.size();
    server.releaseStalls();
    run.join();
    ASSERT_TRUE(err.ok()) << err.message();
    // The root, the stalled file, and every body: they take no descriptor of their own.
    EXPECT_EQ(requested, 2u + 300u);
    ASSERT_GT(before, 0);
    EXPECT_LT(peak - before, 16 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
}

// The look-ahead asks for the files that their listing shows big first, biggest first,
// then for what shapes the tree, then for the rest in pre-order; what is stored and
// reported stays as the one-at-a-time walk leaves it.
TEST(MirrorPipelined, FilesShownBigThenListingsAreRequestedFirst) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http2);
    std::string root = "<title>Index of /o/</title><pre>\n";
    for (int i = 0; i < 20; ++i) {
        const std::string f = "f" + std::to_string(i);
        root += "<a href=\"" + f + "\">" + f + "</a>  01-Jan-2024 00:00  5\n";
        server.put("/o/" + f, {200, "", "small", ""});
    }
    root += "<a href=\"big\">big</a>  01-Jan-2024 00:00  3M\n";
    root += "<a href=\"d/\">d/</a>  01-Jan-2024 00:00  -\n";
    root += "<a href=\"bigger\">bigger</a>  01-Jan-2024 00:00  5000000\n";
    server.put("/o/", {200, "text/html", root, ""});
    server.put("/o/big", {200, "", test::pattern(3000), ""});
    server.put("/o/bigger", {200, "", test::pattern(5000), ""});
    server.put("/o/d/", {200, "text/html", "<title>Index of /o/d/</title><a href=\"x\">x</a>", ""});
    server.put("/o/d/x", {200, "", "x", ""});

    test::TempDir tmp;
    std::map<MirrorEngine, std::vector<std::string>> reported;
    for (MirrorEngine engine : {MirrorEngine::Pipelined, MirrorEngine::Sequential}) {
        const Error err = downloadDirectoryTree(
            server.url("/o/"), tmp / (engine == MirrorEngine::Pipelined ? "p" : "s"),
            [&](const std::string& u) { reported[engine].push_back(u); }, test::testTrust(), engine);
        ASSERT_TRUE(err.ok()) << err.message();
        if (engine != MirrorEngine::Pipelined) continue;
        const std::vector<std::string> order = server.takeSeen().targets;
        auto at = [&](const std::string& t) {
            return std::find(order.begin(), order.end(), t) - order.begin();
        };
        ASSERT_EQ(order.size(), 25u);
        // The root and the walk's own first file come before anything asked ahead.
        EXPECT_LT(at("/o/bigger"), at("/o/big"));
        EXPECT_LT(at("/o/big"), at("/o/d/"));
        for (int i = 1; i < 20; ++i) EXPECT_LT(at("/o/d/"), at("/o/f" + std::to_string(i))) << i;
    }
    EXPECT_EQ(reported[MirrorEngine::Pipelined], reported[MirrorEngine::Sequential]);
    EXPECT_EQ(snapshot(tmp / "p"), snapshot(tmp / "s"));
}

// A server that hands out an endless chain of new listings: each run ends where the
// local path grows too long, with the same error. Each listing is known only once the
// one before it has come, so the pipelined run asks for few beyond that point.
TEST(MirrorPipelined, AnEndlessChainOfListingsEndsAsTheWalkEnds) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http2);
    server.setFallback([](const std::string& target) -> std::optional<Reply> {
        if (!target.starts_with("/c/") || !target.ends_with("/")) return std::nullopt;
        return Reply{200, "text/html", "<title>Index of " + target + "</title><a href=\"a/\">a/</a>", ""};
    });
    test::TempDir tmp;
    std::map<MirrorEngine, std::pair<std::string, std::size_t>> outcome;  // error, requests
    for (MirrorEngine engine : {MirrorEngine::Sequential, MirrorEngine::Pipelined}) {
        fs::remove_all(tmp / "dest");
        server.takeSeen();
        const Error err = downloadDirectoryTree(server.url("/c/"), tmp / "dest", {}, test::testTrust(), engine);
        outcome[engine] = {err.ok() ? "" : err.message(), server.takeSeen().targets.size()};
    }
    const auto& [seqError, seqRequests] = outcome[MirrorEngine::Sequential];
    const auto& [pipeError, pipeRequests] = outcome[MirrorEngine::Pipelined];
    EXPECT_TRUE(seqError.starts_with("mkdir ")) << seqError;
    EXPECT_EQ(pipeError, seqError);
    EXPECT_GE(pipeRequests, seqRequests);
    EXPECT_LE(pipeRequests, seqRequests + 256);
}

// Files of a setgid subdirectory that were fetched ahead before the walk entered it (it
// waits for a stalled file; the subdirectory's listing shows its files big, so they come
// first): their bodies waited elsewhere, and each is stored as the walk stores it, so it
// takes the directory's group.
TEST(MirrorPipelined, FilesFetchedAheadTakeTheGroupOfTheirSetgidDirectory) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http1Only);
    std::string root = "<title>Index of /g/</title><a href=\"stall\">x</a>";
    server.put("/g/stall", {200, "", "late", "", false, SiteServer::Fault::Stall});
    root += "<a href=\"sub/\">sub/</a>";
    server.put("/g/", {200, "text/html", root, ""});
    std::string sub = "<html><head><title>Index of /g/sub/</title></head><body><pre>\n";
    for (int i = 0; i < 5; ++i) {
        const std::string n = "s" + std::to_string(i);
        sub += "<a href=\"" + n + "\">" + n + "</a>    01-Jan-2024 00:00    3000000\n";
        server.put("/g/sub/" + n, {200, "", test::pattern(100 + static_cast<std::size_t>(i)), ""});
    }
    server.put("/g/sub/", {200, "text/html", sub + "</pre></body></html>\n", ""});
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        server.releaseStalls();
    });

    constexpr gid_t kGroup = 1;
    test::TempDir tmp;
    std::map<MirrorEngine, std::map<std::string, std::string>> trees;
    for (MirrorEngine engine : {MirrorEngine::Pipelined, MirrorEngine::Sequential}) {
        const std::string dest = tmp / (engine == MirrorEngine::Pipelined ? "p" : "s");
        fs::create_directories(dest + "/sub");
        ASSERT_EQ(::chown((dest + "/sub").c_str(), static_cast<uid_t>(-1), kGroup), 0);
        ASSERT_EQ(::chmod((dest + "/sub").c_str(), 02755), 0);
        const Error err = downloadDirectoryTree(server.url("/g/"), dest, {}, test::testTrust(), engine);
        ASSERT_TRUE(err.ok()) << err.message();
        for (int i = 0; i < 5; ++i) {
            struct stat st {};
            ASSERT_EQ(::stat((dest + "/sub/s" + std::to_string(i)).c_str(), &st), 0);
            EXPECT_EQ(st.st_gid, kGroup) << "s" << i;
        }
        trees[engine] = snapshot(dest);
        if (release.joinable()) release.join();
    }
    EXPECT_EQ(trees[MirrorEngine::Pipelined], trees[MirrorEngine::Sequential]);
}

}  // namespace
}  // namespace tw::fetch
