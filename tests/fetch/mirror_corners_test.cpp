// The pipelined mirror against the one-request-at-a-time walk in the corners of the disk
// and of the network: leftover ".part" files of every kind, a setgid directory, a mount
// point below the destination, a full file system, a low open-file limit, an HTTP/2 host
// linking to an HTTP/1.1-only one, a listing of a million links on one line, and
// failures that end on a time limit. Each site is mirrored by both engines into the same
// path, prepared the same way, and they must leave the same entries (type, mode, group,
// link count, link target, bytes), make the same onFile calls and fail with the same
// text. Where a failure ends on a time limit, the pipelined run may take at most 1.1
// times the walk's time plus a second.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "fetch/mirror.h"
#include "mirror_compare.h"
#include "site_server.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"
#include "test_hooks.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::MirrorRun;
using test::SiteServer;
using Reply = SiteServer::Reply;

constexpr MirrorEngine kEngines[] = {MirrorEngine::Sequential, MirrorEngine::Pipelined};

const char* nameOf(MirrorEngine e) { return e == MirrorEngine::Pipelined ? "pipelined" : "sequential"; }

std::string listing(const std::string& path, const std::vector<std::string>& links) {
    std::string page = "<html><head><title>Index of " + path + "</title></head><body><pre><a href=\"../\">../</a>\n";
    for (const auto& l : links) page += "<a href=\"" + l + "\">" + l + "</a>    01-Jan-2024 00:00    -\n";
    return page + "</pre></body></html>\n";
}

Reply html(std::string page) { return Reply{200, "text/html", std::move(page), ""}; }
Reply file(std::string body) { return Reply{200, "application/octet-stream", std::move(body), ""}; }

// A file small enough to arrive in one piece, and one bigger than a write buffer.
const std::string& smallBody() {
    static const std::string body = test::pattern(1000);
    return body;
}
const std::string& bigBody() {
    static const std::string body = test::pattern(300000);
    return body;
}

// /c/: twenty small files, then the listings g/ and m/ (each with ten files, then
// "small" and "big"), then "small" and "big". The files ahead of "small" and "big" give
// the look-ahead something to do before the walk reaches them.
void putCornerSite(SiteServer& server) {
    std::vector<std::string> rootLinks;
    for (int i = 0; i < 20; ++i) {
        rootLinks.push_back("p" + std::to_string(i));
        server.put("/c/p" + std::to_string(i), file(test::pattern(100 + static_cast<std::size_t>(i))));
    }
    for (const std::string dir : {"g", "m"}) {
        std::vector<std::string> links;
        for (int i = 0; i < 10; ++i) {
            links.push_back("q" + std::to_string(i));
            server.put("/c/" + dir + "/q" + std::to_string(i), file(test::pattern(200 + static_cast<std::size_t>(i))));
        }
        links.insert(links.end(), {"small", "big"});
        server.put("/c/" + dir + "/small", file(smallBody()));
        server.put("/c/" + dir + "/big", file(bigBody()));
        server.put("/c/" + dir + "/", html(listing("/c/" + dir + "/", links)));
        rootLinks.push_back(dir + "/");
    }
    rootLinks.insert(rootLinks.end(), {"small", "big"});
    server.put("/c/small", file(smallBody()));
    server.put("/c/big", file(bigBody()));
    server.put("/c/", html(listing("/c/", rootLinks)));
}

// Reads FIFOs without blocking anyone: opened for reading before the mirror starts, so
// that neither an open for writing nor a write of more than a pipe holds can hang the
// mirror, and drained until finish().
class FifoDrain {
public:
    explicit FifoDrain(const std::vector<std::string>& paths) {
        for (const auto& p : paths) {
            const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            EXPECT_GE(fd, 0) << p << ": " << std::strerror(errno);
            fds_.push_back(fd);
            names_.push_back(fs::path(p).filename().string());
            bytes_.emplace_back();
        }
        thread_ = std::thread([this] { loop(); });
    }
    ~FifoDrain() { finish(); }
    FifoDrain(const FifoDrain&) = delete;
    FifoDrain& operator=(const FifoDrain&) = delete;

    // Everything written so far, by FIFO name.
    std::map<std::string, std::string> finish() {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
            for (const int fd : fds_)
                if (fd >= 0) ::close(fd);
        }
        std::map<std::string, std::string> got;
        for (std::size_t i = 0; i < names_.size(); ++i) got[names_[i]] = bytes_[i];
        return got;
    }

private:
    void loop() {
        char buf[65536];
        for (;;) {
            // One more pass after the stop, for what the last writer left in the pipe.
            const bool last = stop_;
            bool any = false;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                for (ssize_t n; fds_[i] >= 0 && (n = ::read(fds_[i], buf, sizeof buf)) > 0; any = true)
                    bytes_[i].append(buf, static_cast<std::size_t>(n));
            }
            if (last) return;
            if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::vector<int> fds_;
    std::vector<std::string> names_;
    std::vector<std::string> bytes_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What a run left, and whatever else the case saw (bytes read from a FIFO).
struct Observed {
    MirrorRun run;
    std::map<std::string, std::string> seen;
};

// Prepares the work directory (dest/ and elsewhere/ exist) and returns what to do once
// the mirror returned and the tree was taken: collect observations, unmount.
using After = std::function<std::map<std::string, std::string>()>;
using Prepare = std::function<After(const std::string& work)>;

// Runs the walk, then the pipelined engine, each in a fresh work directory at the same
// path, and checks that the pipelined one leaves what the walk leaves. Returns the
// walk's result, for the case to check against what the walk is known to do.
std::map<MirrorEngine, Observed> runBoth(const std::string& root, const std::string& work, const Prepare& prepare) {
    std::map<MirrorEngine, Observed> out;
    for (const MirrorEngine engine : kEngines) {
        SCOPED_TRACE(nameOf(engine));
        fs::remove_all(work);
        fs::create_directories(work + "/dest");
        fs::create_directories(work + "/elsewhere");
        const After after = prepare ? prepare(work) : After();
        Observed& o = out[engine];
        o.run = test::runMirror(root, work + "/dest", engine, work);
        if (after) o.seen = after();
    }
    const Observed& want = out[MirrorEngine::Sequential];
    const Observed& got = out[MirrorEngine::Pipelined];
    test::expectSameRun(want.run, got.run);
    for (const auto& [name, bytes] : want.seen) {
        const auto it = got.seen.find(name);
        EXPECT_TRUE(it != got.seen.end() && it->second == bytes)
            << name << ": " << (it == got.seen.end() ? 0 : it->second.size()) << " bytes, the walk's " << bytes.size();
    }
    return out;
}

void writeWithMode(const std::string& path, std::string_view bytes, mode_t mode) {
    test::writeFile(path, bytes);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

const test::Entry* entry(const MirrorRun& run, const std::string& path) {
    const auto it = run.tree.find(path);
    if (it == run.tree.end()) {
        ADD_FAILURE() << "no " << path;
        return nullptr;
    }
    return &it->second;
}

bool canMountTmpfs(const std::string& dir) {
    fs::create_directories(dir);
    if (::mount("tw", dir.c_str(), "tmpfs", 0, "size=1m") != 0) return false;
    ::umount2(dir.c_str(), MNT_DETACH);
    return true;
}

struct LimitOverrides {
    ~LimitOverrides() {
        overrideConnectLimitForTests(0);
        overrideStallLimitForTests(0);
    }
};

// ---- leftover ".part" files --------------------------------------------------------

// The walk opens "<name>.part" for reading and writing, created or truncated, and renames
// it over the name: a leftover keeps its mode, a link is written through, a FIFO stays a
// FIFO (and a reader gets the body), and a directory fails the open.
TEST(MirrorCorners, LeftoverPartFilesOfEveryKind) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http2);
    putCornerSite(server);
    test::TempDir tmp;
    const std::string work = tmp / "w";
    const std::string dest = work + "/dest";

    struct Case {
        const char* name;
        Prepare prepare;
        std::function<void(const Observed& walk)> checkWalk;
    };
    const Case cases[] = {
        {"a file of another mode",
         [](const std::string& w) -> After {
             for (const std::string n : {"small", "big"}) writeWithMode(w + "/dest/" + n + ".part", "old", 0600);
             return {};
         },
         [](const Observed& walk) {
             EXPECT_EQ(walk.run.error, "");
             for (const auto& [n, body] : {std::pair{"small", smallBody()}, {"big", bigBody()}}) {
                 if (const auto* e = entry(walk.run, std::string("dest/") + n)) {
                     EXPECT_EQ(e->mode, S_IFREG | 0600) << n;
                     EXPECT_TRUE(e->bytes == body) << n << ": " << e->bytes.size() << " bytes";
                 }
             }
         }},
        {"a symbolic link to a file elsewhere",
         [](const std::string& w) -> After {
             for (const std::string n : {"small", "big"}) {
                 writeWithMode(w + "/elsewhere/" + n, "old", 0640);
                 EXPECT_EQ(::symlink((w + "/elsewhere/" + n).c_str(), (w + "/dest/" + n + ".part").c_str()), 0);
             }
             return {};
         },
         [&](const Observed& walk) {
             EXPECT_EQ(walk.run.error, "");
             for (const auto& [n, body] : {std::pair{"small", smallBody()}, {"big", bigBody()}}) {
                 if (const auto* e = entry(walk.run, std::string("dest/") + n)) {
                     EXPECT_TRUE(S_ISLNK(e->mode)) << n;
                     EXPECT_EQ(e->target, work + "/elsewhere/" + n);
                 }
                 if (const auto* e = entry(walk.run, std::string("elsewhere/") + n)) {
                     EXPECT_TRUE(e->bytes == body) << n << ": " << e->bytes.size() << " bytes";
                     EXPECT_EQ(e->mode, S_IFREG | 0640) << n;
                 }
             }
         }},
        {"a hard link to a file elsewhere",
         [](const std::string& w) -> After {
             for (const std::string n : {"small", "big"}) {
                 writeWithMode(w + "/elsewhere/" + n, "old", 0640);
                 EXPECT_EQ(::link((w + "/elsewhere/" + n).c_str(), (w + "/dest/" + n + ".part").c_str()), 0);
             }
             return {};
         },
         [](const Observed& walk) {
             EXPECT_EQ(walk.run.error, "");
             for (const auto& [n, body] : {std::pair{"small", smallBody()}, {"big", bigBody()}}) {
                 for (const std::string dir : {"dest/", "elsewhere/"}) {
                     if (const auto* e = entry(walk.run, dir + n)) {
                         EXPECT_EQ(e->links, 2u) << dir << n;
                         EXPECT_TRUE(e->bytes == body) << dir << n << ": " << e->bytes.size() << " bytes";
                     }
                 }
             }
         }},
        {"a FIFO",
         [](const std::string& w) -> After {
             std::vector<std::string> fifos;
             for (const std::string n : {"small", "big"}) {
                 fifos.push_back(w + "/dest/" + n + ".part");
                 EXPECT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
             }
             auto drain = std::make_shared<FifoDrain>(fifos);
             return [drain] { return drain->finish(); };
         },
         [](const Observed& walk) {
             EXPECT_EQ(walk.run.error, "");
             for (const auto& [n, body] : {std::pair{"small", smallBody()}, {"big", bigBody()}}) {
                 if (const auto* e = entry(walk.run, std::string("dest/") + n)) {
                     EXPECT_TRUE(S_ISFIFO(e->mode)) << n;
                 }
                 const auto it = walk.seen.find(std::string(n) + ".part");
                 ASSERT_NE(it, walk.seen.end());
                 EXPECT_TRUE(it->second == body) << n << ": " << it->second.size() << " bytes read";
             }
         }},
        {"a directory",
         [](const std::string& w) -> After {
             fs::create_directories(w + "/dest/small.part/inside");
             return {};
         },
         [&](const Observed& walk) {
             EXPECT_EQ(walk.run.error, "open " + dest + "/small.part: Is a directory");
             EXPECT_EQ(walk.run.files.size(), 44u);
             EXPECT_TRUE(walk.run.tree.contains("dest/small.part/inside"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runs = runBoth(server.url("/c/"), work, c.prepare);
        c.checkWalk(runs.at(MirrorEngine::Sequential));
    }
}

// ---- where the files are made --------------------------------------------------------

// A file stored in a setgid directory takes the directory's group, as one created there
// does; the destination's own group is root's.
TEST(MirrorCorners, ASetgidDirectoryGivesItsGroup) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http2);
    putCornerSite(server);
    test::TempDir tmp;
    const std::string work = tmp / "w";
    // A group number that names no group: only its number matters.
    constexpr gid_t kGroup = 4242;

    const auto runs = runBoth(server.url("/c/"), work, [&](const std::string& w) -> After {
        const std::string g = w + "/dest/g";
        fs::create_directories(g);
        EXPECT_EQ(::chown(g.c_str(), static_cast<uid_t>(-1), kGroup), 0);
        EXPECT_EQ(::chmod(g.c_str(), 02775), 0);
        EXPECT_EQ(::chown((w + "/dest").c_str(), 0, 0), 0);
        return {};
    });
    const MirrorRun& walk = runs.at(MirrorEngine::Sequential).run;
    EXPECT_EQ(walk.error, "");
    for (const std::string n : {"q0", "small", "big"})
        if (const auto* e = entry(walk, "dest/g/" + n)) {
            EXPECT_EQ(e->gid, kGroup) << n;
        }
    if (const auto* e = entry(walk, "dest/small")) {
        EXPECT_EQ(e->gid, 0u);
    }
}

// A file system mounted below the destination, holding leftovers of mode 0600: the walk
// writes through them there, so the stored files keep that mode.
TEST(MirrorCorners, AMountPointBelowTheDestination) {
    globalInit();
    test::TempDir tmp;
    if (!canMountTmpfs(tmp / "probe")) GTEST_SKIP() << "mounting a tmpfs is refused here";
    SiteServer server(SiteServer::Protocol::Http2);
    putCornerSite(server);
    const std::string work = tmp / "w";

    const auto runs = runBoth(server.url("/c/"), work, [](const std::string& w) -> After {
        const std::string m = w + "/dest/m";
        fs::create_directories(m);
        if (::mount("tw", m.c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
            ADD_FAILURE() << "mount " << m << ": " << std::strerror(errno);
            return {};
        }
        for (const std::string n : {"small", "big"}) writeWithMode(m + "/" + n + ".part", "old", 0600);
        return [m] {
            ::umount2(m.c_str(), MNT_DETACH);
            return std::map<std::string, std::string>();
        };
    });
    const MirrorRun& walk = runs.at(MirrorEngine::Sequential).run;
    EXPECT_EQ(walk.error, "");
    for (const auto& [n, body] : {std::pair{"small", smallBody()}, {"big", bigBody()}}) {
        if (const auto* e = entry(walk, std::string("dest/m/") + n)) {
            EXPECT_EQ(e->mode, S_IFREG | 0600) << n;
            EXPECT_TRUE(e->bytes == body) << n << ": " << e->bytes.size() << " bytes";
        }
    }
}

// ---- resources -------------------------------------------------------------------------

// Three files of 3 MiB on a file system of 8 MiB: the walk stores a and b, then fails
// writing c, whose ".part" stays with what fitted. A listing of small files comes first
// and the listing shows the big sizes, so the look-ahead fetches all three while the
// walk is still busy.
TEST(MirrorCorners, AFullDestinationFailsWhereTheWalkFails) {
    globalInit();
    test::TempDir tmp;
    if (!canMountTmpfs(tmp / "probe")) GTEST_SKIP() << "mounting a tmpfs is refused here";
    SiteServer server(SiteServer::Protocol::Http2);
    std::vector<std::string> small;
    for (int i = 0; i < 100; ++i) {
        small.push_back("s" + std::to_string(i));
        server.put("/n/d/s" + std::to_string(i), file(test::pattern(2000 + static_cast<std::size_t>(i))));
    }
    server.put("/n/d/", html(listing("/n/d/", small)));
    std::string page = "<html><head><title>Index of /n/</title></head><body><pre><a href=\"../\">../</a>\n"
                       "<a href=\"d/\">d/</a>    01-Jan-2024 00:00    -\n";
    for (const std::string n : {"a", "b", "c"}) {
        server.put("/n/" + n, file(test::pattern(3u << 20)));
        page += "<a href=\"" + n + "\">" + n + "</a>    01-Jan-2024 00:00    3145728\n";
    }
    server.put("/n/", html(page + "</pre></body></html>\n"));
    const std::string work = tmp / "w";
    const std::string dest = work + "/dest";

    const auto runs = runBoth(server.url("/n/"), work, [](const std::string& w) -> After {
        const std::string d = w + "/dest";
        if (::mount("tw", d.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
            ADD_FAILURE() << "mount " << d << ": " << std::strerror(errno);
            return {};
        }
        return [d] {
            ::umount2(d.c_str(), MNT_DETACH);
            return std::map<std::string, std::string>();
        };
    });
    const MirrorRun& walk = runs.at(MirrorEngine::Sequential).run;
    EXPECT_EQ(walk.error, "write " + dest + "/c.part: No space left on device");
    ASSERT_EQ(walk.files.size(), 102u);
    EXPECT_EQ(walk.files[100], server.url("/n/a"));
    EXPECT_EQ(walk.files[101], server.url("/n/b"));
    EXPECT_TRUE(walk.tree.contains("dest/c.part"));
    EXPECT_FALSE(walk.tree.contains("dest/c"));
}

// A mirror in a child process whose open-file limit is `limit`; its error and onFile
// calls come back through a pipe, the tree is read by the parent. The child gets 180 s.
MirrorRun mirrorWithFileLimit(const std::string& root, const std::string& dest, MirrorEngine engine, rlim_t limit,
                              const std::string& snapshotRoot) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const rlimit rl{limit, limit};
        std::string report;
        if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
            report = "setrlimit failed";
        } else {
            std::string files;
            const Error err = downloadDirectoryTree(
                root, dest, [&](const std::string& url) { files += url + "\n"; }, test::testTrust(), engine);
            report = (err.ok() ? std::string() : err.message()) + '\0' + files;
        }
        for (std::size_t off = 0; off < report.size();) {
            const ssize_t n = ::write(fds[1], report.data() + off, report.size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buf[65536];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            report.append(buf, static_cast<std::size_t>(n));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the child did not finish in 180 s";
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    MirrorRun run;
    const auto nul = report.find('\0');
    EXPECT_NE(nul, std::string::npos) << report;
    if (nul != std::string::npos) {
        run.error = report.substr(0, nul);
        for (std::size_t at = nul + 1; at < report.size();) {
            const auto nl = report.find('\n', at);
            run.files.push_back(report.substr(at, nl - at));
            at = nl + 1;
        }
    }
    run.tree = test::treeBelow(snapshotRoot);
    return run;
}

// Hundreds of files, half of them bigger than a write buffer, under a limit of 64 or 256
// open files: the walk needs a few, so it succeeds, and so must the pipelined engine.
// The walk's first file stalls for a few seconds in the first run, which is the
// pipelined one, so that the look-ahead fills up meanwhile.
void putFileLimitSite(SiteServer& server) {
    std::vector<std::string> rootLinks{"slow"};
    server.put("/l/slow", {200, "application/octet-stream", "late", "", false, SiteServer::Fault::Stall});
    for (int d = 0; d < 3; ++d) {
        const std::string dir = "/l/d" + std::to_string(d) + "/";
        std::vector<std::string> links;
        for (int i = 0; i < 120; ++i) {
            const std::string n = "f" + std::to_string(i);
            links.push_back(n);
            server.put(dir + n, file(test::pattern(i % 2 == 0 ? 300000 + static_cast<std::size_t>(i)
                                                              : 3000 + static_cast<std::size_t>(i))));
        }
        server.put(dir, html(listing(dir, links)));
        rootLinks.push_back("d" + std::to_string(d) + "/");
    }
    server.put("/l/", html(listing("/l/", rootLinks)));
}

TEST(MirrorCorners, ALowOpenFileLimit) {
    globalInit();
    test::TempDir tmp;
    const std::string dest = tmp / "dest";

    for (const rlim_t limit : {rlim_t{64}, rlim_t{256}}) {
        SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
        // A server of its own per limit: a stall, once released, stays released.
        SiteServer server(SiteServer::Protocol::Http1Only);
        putFileLimitSite(server);
        std::map<MirrorEngine, MirrorRun> runs;
        for (const MirrorEngine engine : {MirrorEngine::Pipelined, MirrorEngine::Sequential}) {
            SCOPED_TRACE(nameOf(engine));
            fs::remove_all(dest);
            server.waitIdle();
            std::thread release;
            if (engine == MirrorEngine::Pipelined) {
                release = std::thread([&] {
                    std::this_thread::sleep_for(std::chrono::seconds(4));
                    server.releaseStalls();
                });
            }
            runs[engine] = mirrorWithFileLimit(server.url("/l/"), dest, engine, limit, dest);
            if (release.joinable()) release.join();
        }
        const MirrorRun& walk = runs[MirrorEngine::Sequential];
        EXPECT_EQ(walk.error, "");
        EXPECT_EQ(walk.files.size(), 361u);
        test::expectSameRun(walk, runs[MirrorEngine::Pipelined]);
    }
}

// ---- pages -------------------------------------------------------------------------------

// One line of a million links, most of them repeats or "#top", each with a size beside
// it: both engines judge the page and store the same forty files.
TEST(MirrorCorners, AListingOfAMillionLinksOnOneLine) {
    globalInit();
    SiteServer server(SiteServer::Protocol::Http2);
    std::string page = "<html><head><title>Index of /k/</title></head><body><pre>";
    page.reserve(32u << 20);
    for (int i = 0; i < 1000000; ++i) {
        const std::string n = i % 7 == 6 ? "#top" : "f" + std::to_string(i % 40);
        page += "<a href=\"" + n + "\">" + n + "</a> 01-Jan-2024 00:00 " + std::to_string(1 + i % 40) + "K ";
    }
    page += "</pre></body></html>\n";
    server.put("/k/", html(std::move(page)));
    for (int i = 0; i < 40; ++i) server.put("/k/f" + std::to_string(i), file(test::pattern(10 + static_cast<std::size_t>(i))));
    test::TempDir tmp;

    const auto runs = runBoth(server.url("/k/"), tmp / "w", {});
    const MirrorRun& walk = runs.at(MirrorEngine::Sequential).run;
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.files.size(), 40u);
    if (!walk.files.empty()) {
        EXPECT_EQ(walk.files.front(), server.url("/k/f0"));
    }
}

// ---- hosts and time limits ------------------------------------------------------------

// An HTTP/2 root whose listing links to twenty big listings on a host that speaks only
// HTTP/1.1, more than the bound on pages held ahead takes, and more than that host
// has connections: the same tree, and each node requested there once, as by the walk.
// A request left waiting behind held connections would end on the stall limit (20 s
// here) and be made again at its turn.
TEST(MirrorCorners, AnHttp2RootLinkingToAnHttp1OnlyHost) {
    globalInit();
    const LimitOverrides restore;
    overrideStallLimitForTests(20);
    SiteServer h2(SiteServer::Protocol::Http2);
    SiteServer h1(SiteServer::Protocol::Http1Only);
    std::vector<std::string> rootLinks;
    for (int p = 0; p < 20; ++p) {
        const std::string dir = "/h/p" + std::to_string(p) + "/";
        std::string page = listing(dir, {"a", "b", "c"});
        // Padding that makes the pages weigh on the look-ahead's bound on pages.
        page += "<!--" + std::string(6u << 20, ' ') + "-->\n";
        h1.put(dir, html(std::move(page)));
        for (const std::string n : {"a", "b", "c"}) h1.put(dir + n, file(test::pattern(1000 + static_cast<std::size_t>(p))));
        rootLinks.push_back(h1.url(dir));
    }
    for (int i = 0; i < 10; ++i) {
        rootLinks.push_back("f" + std::to_string(i));
        h2.put("/x/f" + std::to_string(i), file(test::pattern(500 + static_cast<std::size_t>(i))));
    }
    h2.put("/x/", html(listing("/x/", rootLinks)));
    test::TempDir tmp;

    // How often the HTTP/1.1 host saw each target, compared between the engines.
    const auto countRequests = [&h1](const std::string&) -> After {
        h1.waitIdle();
        h1.takeSeen();
        return [&h1] {
            h1.waitIdle();
            std::map<std::string, std::string> times;
            for (const std::string& t : h1.takeSeen().targets) times["requests of " + t] += "x";
            return times;
        };
    };
    const auto runs = runBoth(h2.url("/x/"), tmp / "w", countRequests);
    const Observed& walk = runs.at(MirrorEngine::Sequential);
    EXPECT_EQ(walk.run.error, "");
    EXPECT_EQ(walk.run.files.size(), 20u * 3 + 10);
    EXPECT_EQ(walk.seen.size(), 20u * 4);
}

// A node whose request ends on a time limit, with files ahead of it and after it: the
// same error, and the pipelined engine pays the limit no more often than the walk: it
// connects to the silent host, and asks for the stalled file, as often as the walk. The
// limits are cut to a few seconds (3 s to connect, 4 s without a byte).
TEST(MirrorCorners, ATimeLimitIsPaidNoMoreOftenThanByTheWalk) {
    globalInit();
    const LimitOverrides restore;
    overrideConnectLimitForTests(3);
    overrideStallLimitForTests(4);

    // Accepts TCP (the kernel does, from its backlog) and never answers the handshake.
    const test::Listener silent = test::listenOnLoopback(64);
    ASSERT_GE(silent.fd, 0);
    SiteServer main(SiteServer::Protocol::Http2);
    SiteServer h1(SiteServer::Protocol::Http1Only);
    std::vector<std::string> links;
    for (int i = 0; i < 10; ++i) links.push_back("f" + std::to_string(i));
    links.push_back("https://127.0.0.1:" + std::to_string(silent.port) + "/never");
    for (int i = 10; i < 20; ++i) links.push_back("f" + std::to_string(i));
    main.put("/t/", html(listing("/t/", links)));
    h1.put("/s/", html(listing("/s/", [&] {
               auto l = links;
               l[10] = "stall";
               return l;
           }())));
    h1.put("/s/stall", {200, "application/octet-stream", "late", "", false, SiteServer::Fault::Stall});
    for (int i = 0; i < 20; ++i) {
        main.put("/t/f" + std::to_string(i), file(test::pattern(100 + static_cast<std::size_t>(i))));
        h1.put("/s/f" + std::to_string(i), file(test::pattern(100 + static_cast<std::size_t>(i))));
    }
    test::TempDir tmp;

    struct Case {
        const char* name;
        std::string root;
    };
    const Case cases[] = {
        {"a host that never completes TLS", main.url("/t/")},
        {"a response head that never comes", h1.url("/s/")},
    };
    // The silent host's connections wait in its backlog, where they are counted.
    ASSERT_EQ(::fcntl(silent.fd, F_SETFL, O_NONBLOCK), 0);
    const auto takeConnections = [&silent] {
        int n = 0;
        for (int fd; (fd = ::accept4(silent.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(fd);
        return n;
    };
    const auto countTries = [&](const std::string&) -> After {
        takeConnections();
        h1.takeSeen();
        return [&] {
            const auto targets = h1.takeSeen().targets;
            return std::map<std::string, std::string>{
                {"connections to the silent host", std::to_string(takeConnections())},
                {"requests of the stalled file", std::to_string(std::count(targets.begin(), targets.end(), "/s/stall"))},
            };
        };
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto runs = runBoth(c.root, tmp / "w", countTries);
        const Observed& walk = runs.at(MirrorEngine::Sequential);
        EXPECT_NE(walk.run.error, "");
        EXPECT_EQ(walk.run.files.size(), 10u);
        const bool silentCase = c.root == main.url("/t/");
        EXPECT_EQ(walk.seen.at("connections to the silent host"), silentCase ? "1" : "0");
        EXPECT_EQ(walk.seen.at("requests of the stalled file"), silentCase ? "0" : "1");
    }
    h1.releaseStalls();
    ::close(silent.fd);
}

}  // namespace
}  // namespace tw::fetch
