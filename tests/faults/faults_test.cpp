// Faults produced for real against the single download, the mirror, settings.json and
// the launcher start: a file system that fills up or is read-only, a file that may
// not grow, servers that break off, reset, lie about lengths or never stop
// redirecting, and paths where the wrong kind of entry stands.
//
//   FullDisk*        write failures, on a 64 KiB tmpfs and under RLIMIT_FSIZE
//   ReadOnlyDisk     a read-only tmpfs
//   DownloadFaults   the single download's remaining failure rows
//   MirrorFaults     the mirror's failure rows that its own tests leave out
//   SettingsFaults   a save cut short, a full file system
//   LaunchFaults     entries that cannot be examined or started
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "faults/fault_support.h"
#include "fetch/download.h"
#include "fetch/http.h"
#include "fetch/mirror.h"
#include "state/settings.h"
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
using test::HttpsServer;
using test::pattern;
using test::RawConnection;
using test::RawTlsServer;
using test::readFile;
using test::TempDir;
using test::testPki;
using test::TreeServer;
using test::writeFile;

using test::testTrust;

// ---- FullDisk --------------------------------------------------------------

// One body larger than the disk, downloaded over an old target and mirrored as a file
// and as a plain page.
struct FullDiskCase {
    // Gets a data directory for the single download and an rt directory for the mirror.
    // checkFullDisk empties it between its steps, so it should hold nothing else that takes up
    // space.
    std::string root;   // where the files go
    std::string cause;  // the errno text the write fails with
    // The guard that makes writes fail while it lives; none for a disk that is full anyway.
    std::function<std::shared_ptr<void>()> limit;
    std::size_t exactKept;  // bytes a .part must hold; 0 when only a prefix is known
};

// 1,048,576 bytes, sixteen times the 64 KiB disk and over ten times kFileSizeLimit, so neither
// setup can hold the whole body. The same string is what the kept prefixes are compared with.
const std::string kBigBody = pattern(1 << 20);

// Runs three transfers in turn against the same root: the download, the mirror storing a file, the
// mirror storing a plain page. Each one holds the limit only around the transfer itself, so
// setting up and reading back happen without it. The order matters, because each of the first two
// blocks has to clear away what it left before the next one starts.
void checkFullDisk(const FullDiskCase& c) {
    fetch::globalInit();
    TreeServer site;
    site.file("/Launcher.jar", kBigBody);
    site.listing("/rt/", {"big", "page.html"});
    site.file("/rt/big", kBigBody);
    site.page("/rt/page.html", "<p>" + kBigBody + "</p>");

    {
        SCOPED_TRACE("single download");
        const std::string target = c.root + "/data/Launcher.jar";
        // Written before the guard exists, so that a finished older file stands at the target. It
        // has to survive, which works because the new bytes go to the .part and reach the target
        // name only through a rename at the end.
        writeFile(target, "the old launcher");
        std::vector<double> fractions;
        Error err;
        {
            // The guard needs a name: as an unnamed temporary it would be destroyed at the end of
            // this statement and the limit would be gone before the download starts. For the small
            // disk it is an empty pointer and does nothing.
            auto guard = c.limit();
            err = fetch::downloadWithProgress(site.url("/Launcher.jar"), target,
                                              [&](double f) { fractions.push_back(f); }, testTrust());
        }
        EXPECT_EQ(err.message(), "write " + target + ".part: " + c.cause);
        EXPECT_EQ(readFile(target), "the old launcher");
        const std::string kept = readFile(target + ".part");
        // What stays in the .part must be an unaltered beginning of the body, and the size check
        // after it makes sure that the transfer really was cut short.
        EXPECT_TRUE(kBigBody.starts_with(kept));
        EXPECT_LT(kept.size(), kBigBody.size());
        if (c.exactKept) {
            EXPECT_EQ(kept.size(), c.exactKept);
        }
        // Every chunk reported was written; a chunk written only in part is not reported.
        ASSERT_FALSE(fractions.empty());
        // Turns the last reported fraction back into bytes. With 100,000 bytes kept, a last report
        // of 0.09375 stands for 98,304 bytes and passes; a report that also counted a chunk
        // written only in part would come out above the kept size and fail.
        EXPECT_LE(fractions.back() * static_cast<double>(kBigBody.size()), static_cast<double>(kept.size()));
        // On the small disk this .part takes up the space the mirror needs next. Left in place, it
        // would make the next step fail in another spot and with less in its own .part.
        fs::remove(target + ".part");
    }
    {
        SCOPED_TRACE("mirror, file");
        const std::string dest = c.root + "/rt";
        std::vector<std::string> stored;
        Error err;
        {
            auto guard = c.limit();
            // The listing names big before page.html, and the failed write of big ends the run.
            // The callback is meant for stored files, so it must not have been called at all.
            err = fetch::downloadDirectoryTree(site.url("/rt/"), dest,
                                               [&](const std::string& u) { stored.push_back(u); }, testTrust());
        }
        EXPECT_EQ(err.message(), "write " + dest + "/big.part: " + c.cause);
        const std::string kept = readFile(dest + "/big.part");
        EXPECT_TRUE(kBigBody.starts_with(kept));
        if (c.exactKept) {
            EXPECT_EQ(kept.size(), c.exactKept);
        }
        EXPECT_FALSE(fs::exists(dest + "/big"));
        EXPECT_TRUE(stored.empty());
        fs::remove_all(dest);
    }
    {
        SCOPED_TRACE("mirror, page written whole");
        // Replaces the earlier listing by one without big. With big still in it the run would end
        // there and the write of the page would never be tried.
        site.listing("/rt/", {"page.html"});
        const std::string dest = c.root + "/rt";
        Error err;
        {
            auto guard = c.limit();
            err = fetch::downloadDirectoryTree(site.url("/rt/"), dest, {}, testTrust());
        }
        // The path in the message is the page's own name without .part: a page is fetched whole
        // and then written straight to its place, unlike a file, which grows in its .part.
        EXPECT_EQ(err.message(), "write " + dest + "/page.html: " + c.cause);
        EXPECT_FALSE(fs::exists(dest + "/page.html.part"));
    }
}

TEST(FullDisk, SmallTmpfsFailsTheWriteAndKeepsTheOldTarget) {
    test::SmallDisk disk;
    // GTEST_SKIP returns from the test, so nothing below touches the path of a disk that was not
    // mounted. The skip message points to the sibling test, which needs no mount.
    if (!disk.mounted()) GTEST_SKIP() << disk.reason() << "; FullDisk.FileSizeLimit covers the write failure";
    // The last field is 0 because the old target shares the disk with the .part, so the number of
    // bytes that still fit is not fixed here. Only the prefix and size checks apply then.
    checkFullDisk({disk.path(), "No space left on device", [] { return std::shared_ptr<void>(); }, 0});
}

// Makes the limit fall inside a write. If reads came in 16,384 bytes, for example, six of them
// would fill 98,304 bytes and only 1,696 of the seventh would still fit, which tests the case of a
// chunk written in part.
constexpr rlim_t kFileSizeLimit = 100'000;  // not a multiple of any read size

TEST(FullDisk, FileSizeLimitFailsTheWriteAndKeepsTheOldTarget) {
    TempDir tmp;
    testPki();  // made before the limit: openssl writes files too
    // The limit holds for each file by itself and not for the directory as a whole, so the old
    // target does not count against it. The .part therefore ends at exactly 100,000 bytes, and the
    // same number is passed as exactKept.
    checkFullDisk({tmp.path(), "File too large",
                   [] { return std::make_shared<test::FileSizeLimit>(kFileSizeLimit); }, kFileSizeLimit});
}

// ---- ReadOnlyDisk ----------------------------------------------------------

TEST(ReadOnlyDisk, NothingCanBeCreatedAndNothingChanges) {
    test::SmallDisk disk(test::SmallDisk::Access::ReadOnly);
    if (!disk.mounted()) GTEST_SKIP() << disk.reason();
    fetch::globalInit();
    TreeServer site;
    site.file("/f", "body");
    site.listing("/rt/", {"f"});
    const std::string d = disk.path();

    // The three calls fail at different steps. Here the parent is the mount point, which exists,
    // so the first thing refused is opening the .part. With sub/ in the path the missing parent
    // has to be made first, and the mirror begins by making its destination.
    EXPECT_EQ(fetch::downloadWithProgress(site.url("/f"), d + "/Launcher.jar", {}, testTrust()).message(),
              "open " + d + "/Launcher.jar.part: Read-only file system");
    EXPECT_EQ(fetch::downloadWithProgress(site.url("/f"), d + "/sub/Launcher.jar", {}, testTrust()).message(),
              "mkdir " + d + "/sub: Read-only file system");
    EXPECT_EQ(fetch::downloadDirectoryTree(site.url("/rt/"), d + "/runtime", {}, testTrust()).message(),
              "mkdir " + d + "/runtime: Read-only file system");

    state::Settings settings;
    settings.AutoLaunch = false;
    EXPECT_EQ(state::saveSettings(d + "/settings.json", settings).message(),
              "open " + d + "/settings.json: Read-only file system");
    // The job runner passed in runs the save at once on this thread, so the failed save is over
    // before the next line. The new value must still hold in memory: a save that fails does not
    // undo the user's choice.
    state::onAutoLaunchChanged(settings, d + "/settings.json", true, [](const std::function<void()>& job) { job(); });
    EXPECT_TRUE(settings.AutoLaunch.load());
    EXPECT_TRUE(test::pathsBelow(d).empty());
}

// ---- DownloadFaults --------------------------------------------------------

TEST(DownloadFaults, ServersThatFailBeforeAResponseLeaveNothing) {
    fetch::globalInit();
    struct Case {
        const char* name;
        std::function<void(RawConnection&)> serve;
        const char* cause;
    };
    // Most handlers read the request first, so the failure falls into the wait for the response
    // and not into the sending. A handler that simply returns ends its connection, which is how a
    // reply is left out or cut short, here in the middle of a header name.
    const Case cases[] = {
        {"reset before any byte", [](RawConnection& c) { c.readRequest(); c.reset(); },
         "the connection broke off during the transfer"},
        {"closed without a reply", [](RawConnection& c) { c.readRequest(); },
         "the server 127.0.0.1 closed the connection without an answer"},
        {"headers cut short",
         [](RawConnection& c) {
             c.readRequest();
             c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Ty");
         },
         "the connection broke off during the transfer"},
        {"not HTTP at all",
         [](RawConnection& c) {
             c.readRequest();
             c.write("SSH-2.0-OpenSSH_9.2\r\n\r\nhello");
         },
         "the server 127.0.0.1 did not answer in HTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RawTlsServer server(c.serve);
        const std::string url = server.url("/Launcher.jar");
        // The target lies in a directory that does not exist yet. Since nothing at all may be left
        // below the temp dir, this also shows that sub is not created before a usable response has
        // arrived.
        const Error err = fetch::downloadWithProgress(url, tmp / "sub/Launcher.jar", {}, testTrust());
        ASSERT_TRUE(err.failed());
        EXPECT_TRUE(err.message().starts_with("GET \"" + url + "\": ")) << err.message();
        EXPECT_NE(err.message().find(c.cause), std::string::npos) << err.message();
        EXPECT_TRUE(test::pathsBelow(tmp.path()).empty());
    }
}

// Covers a loop over two addresses and one address that leads to itself. Both must end by the
// count of redirects, so a check that only compares an address with the one before it would not be
// enough for the first.
TEST(DownloadFaults, RedirectLoopsEndAtTheLimit) {
    fetch::globalInit();
    TreeServer site;
    site.redirect("/a", "/b");
    site.redirect("/b", "/a");
    site.redirect("/self", "/self");
    for (const char* path : {"/a", "/self"}) {
        SCOPED_TRACE(path);
        TempDir tmp;
        writeFile(tmp / "Launcher.jar", "old");
        const Error err = fetch::downloadWithProgress(site.url(path), tmp / "Launcher.jar", {}, testTrust());
        // The message names the address the caller asked for and not the hop at which the limit
        // was reached, so the expected text differs between the two paths only in that address.
        EXPECT_EQ(err.message(), "GET \"" + site.url(path) + "\": stopped after 10 redirects");
        EXPECT_EQ(test::pathsBelow(tmp.path()), std::set<std::string>{tmp / "Launcher.jar"});
        EXPECT_EQ(readFile(tmp / "Launcher.jar"), "old");
    }
}

TEST(DownloadFaults, PathsThatCannotBeUsed) {
    fetch::globalInit();
    TreeServer site;
    site.file("/f", "complete body");
    // A name that fits while ".part" added to it does not.
    const std::string longName(252, 'n');
    struct Case {
        const char* name;
        std::string target;  // relative to the temp dir
        std::function<void(const TempDir&)> setUp;
        std::function<std::string(const TempDir&)> message;
        std::set<std::string> left;  // relative paths left afterwards
    };
    // Linux file systems commonly allow 255 bytes per name: 252 fits, but 252 plus the five of
    // ".part" makes 257. The cases also fix what a failure leaves behind: parent directories
    // already made, such as sub and new, stay and are not removed again.
    const Case cases[] = {
        {"only the .part name is too long", "sub/" + longName, [](const TempDir&) {},
         [&](const TempDir& t) { return "open " + t / ("sub/" + longName + ".part") + ": File name too long"; },
         {"sub"}},
        {"a parent name too long below a created one", "new/" + std::string(300, 'p') + "/Launcher.jar",
         [](const TempDir&) {},
         [](const TempDir& t) { return "mkdir " + t / ("new/" + std::string(300, 'p')) + ": File name too long"; },
         {"new"}},
        {"a file where a grandparent must be", "a/b/c/Launcher.jar",
         [](const TempDir& t) { writeFile(t / "a/b", "a file"); },
         [](const TempDir& t) { return "mkdir " + t / "a/b" + ": Not a directory"; }, {"a", "a/b"}},
        {".part is a link into a missing directory", "Launcher.jar",
         [](const TempDir& t) { ASSERT_EQ(::symlink("missing/x", (t / "Launcher.jar.part").c_str()), 0); },
         [](const TempDir& t) { return "open " + t / "Launcher.jar.part" + ": No such file or directory"; },
         {"Launcher.jar.part"}},
        {"a directory with contents at the target", "Launcher.jar",
         [](const TempDir& t) { writeFile(t / "Launcher.jar/inside", "kept"); },
         [](const TempDir& t) {
             // The download itself succeeds here and only the last step fails, since rename cannot
             // put a file over a directory. That is why the finished .part is in the list of what
             // is left, next to the untouched directory.
             return "rename " + t / "Launcher.jar.part" + " " + t / "Launcher.jar" + ": Is a directory";
         },
         {"Launcher.jar", "Launcher.jar/inside", "Launcher.jar.part"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        c.setUp(tmp);
        EXPECT_EQ(fetch::downloadWithProgress(site.url("/f"), tmp / c.target, {}, testTrust()).message(),
                  c.message(tmp));
        std::set<std::string> want;
        for (const auto& rel : c.left) want.insert(tmp / rel);
        EXPECT_EQ(test::pathsBelow(tmp.path()), want);
    }
}

TEST(DownloadFaults, LengthsThatLie) {
    fetch::globalInit();
    const std::string body = pattern(100'000);
    char size[32];
    // A chunk begins with its size in hexadecimal: 100,000 becomes "186a0" and a line end. The
    // next line adds the data, its closing line end and the chunk of size 0 that ends the body.
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    const std::string chunked = std::string(size) + body + "\r\n0\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    struct Case {
        const char* name;
        std::string reply;
        std::string stored;         // the target afterwards; "" with `failure`
        const char* failure;        // cause of the error, or nullptr
        bool progress;              // whether ProgressFn is called, ending at 1.0
    };
    // Progress needs a length that can be relied on. It is reported for the first case, where 5 of
    // 5 bytes give 1.0, and not where chunking overrides the length or where the number does not
    // fit into 64 bits.
    const Case cases[] = {
        // The declared end is the end: what follows is not part of the file.
        {"body longer than its length", ok + "Content-Length: 5\r\n\r\n" + body, body.substr(0, 5), nullptr, true},
        // A chunked body has no declared length, whatever Content-Length says.
        {"length and chunked together", ok + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
         body, nullptr, false},
        {"a length past 64 bits: the body ends with the connection",
         ok + "Content-Length: 99999999999999999999999\r\n\r\n" + body, body, nullptr, false},
        {"a negative length", ok + "Content-Length: -5\r\n\r\n" + body, "", "Invalid Content-Length", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        RawTlsServer server([&](RawConnection& conn) {
            // The connection ends when the handler returns. The case with the oversized length
            // depends on that, because nothing else tells the client that the body is complete.
            conn.readRequest();
            conn.write(c.reply);
        });
        std::vector<double> fractions;
        const Error err = fetch::downloadWithProgress(server.url("/x"), tmp / "Launcher.jar",
                                                      [&](double f) { fractions.push_back(f); }, testTrust());
        if (c.failure) {
            EXPECT_NE(err.message().find(c.failure), std::string::npos) << err.message();
            EXPECT_TRUE(test::pathsBelow(tmp.path()).empty());
        } else {
            ASSERT_TRUE(err.ok()) << err.message();
            EXPECT_EQ(readFile(tmp / "Launcher.jar"), c.stored);
        }
        // Checks both directions: a case with progress must have reported at least once, and one
        // without must not have reported at all, so a fraction made up from a false length would
        // show.
        EXPECT_EQ(!fractions.empty(), c.progress);
        for (double f : fractions) EXPECT_LE(f, 1.0);
        if (c.progress && !fractions.empty()) {
            EXPECT_EQ(fractions.back(), 1.0);
        }
    }
}


// ---- MirrorFaults ----------------------------------------------------------

// Serves every request of a connection in turn: "/m/" is a listing of `links`, any
// other path goes to `fault`, which returns false once it has broken the connection.
RawTlsServer::Handler treeWithFault(std::vector<std::string> links,
                                    std::function<bool(RawConnection&)> fault) {
    // The handler outlives this call, so it owns its copies of the links and of the fault. What
    // the fault itself captures by reference must live as long as the server.
    return [links = std::move(links), fault = std::move(fault)](RawConnection& c) {
        // An empty request means that the client sends no more on this connection. Until then one
        // connection may carry the listing and several files.
        while (!c.readRequest().empty()) {
            if (c.path() != "/m/") {
                if (!fault(c)) return;
                continue;
            }
            // The "Index of" title makes the page a listing whose links are followed. A page
            // without it, like page.html in the other tests, is stored as a plain page.
            std::string page = "<title>Index of /m/</title>";
            for (const auto& l : links) page += "<a href=\"" + l + "\">x</a>";
            c.write("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) +
                    "\r\n\r\n" + page);
        }
    };
}

TEST(MirrorFaults, BrokenBodiesEndTheRunAndKeepThePart) {
    fetch::globalInit();
    const std::string sent = pattern(100'000);
    const std::string fileHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    const std::string pageHead = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n";
    // The part that arrives already holds a complete link. It must not be followed, since the page
    // is 200,000 bytes by its header and only about half of that is sent.
    const std::string listingStart = "<title>Index of /m/d/</title><a href=\"never\">x</a>" + sent;
    struct Case {
        const char* name;
        std::function<bool(RawConnection&)> fault;
        bool isFile;       // a ".part" holds what arrived
        bool mayLoseTail;  // a reset may drop bytes in flight
    };
    const Case cases[] = {
        {"file shorter than its length", [&](RawConnection& c) {
             c.write(fileHead + "Content-Length: 200000\r\n\r\n" + sent);
             return false;
         }, true, false},
        {"file reset in mid-body", [&](RawConnection& c) {
             c.write(fileHead + "Content-Length: 200000\r\n\r\n" + sent);
             c.reset();
             return false;
         }, true, true},
        {"listing shorter than its length", [&](RawConnection& c) {
             c.write(pageHead + "Content-Length: 200000\r\n\r\n" + listingStart);
             return false;
         }, false, false},
        {"listing reset in mid-body", [&](RawConnection& c) {
             c.write(pageHead + "Content-Length: 200000\r\n\r\n" + listingStart);
             c.reset();
             return false;
         }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const std::string dest = tmp / "rt";
        // Both d and later lead to the fault, yet the error must name d: failures are reported in
        // the order of the listing, even if a later node was requested early.
        RawTlsServer server(treeWithFault({"d", "later"}, c.fault));
        std::vector<std::string> stored;
        const Error err = fetch::downloadDirectoryTree(server.url("/m/"), dest,
                                                       [&](const std::string& u) { stored.push_back(u); }, testTrust());
        ASSERT_TRUE(err.failed());
        EXPECT_TRUE(err.message().starts_with("GET \"" + server.url("/m/d") + "\": ")) << err.message();
        EXPECT_TRUE(stored.empty());
        if (c.isFile) {
            EXPECT_EQ(test::pathsBelow(tmp.path()), (std::set<std::string>{dest, dest + "/d.part"}));
            const std::string kept = readFile(dest + "/d.part");
            // After a reset the receiver may lose data it has not read yet, so any beginning that
            // is not empty will do. After an ordinary close the 100,000 bytes sent must all be
            // there.
            EXPECT_TRUE(c.mayLoseTail ? sent.starts_with(kept) && !kept.empty() : kept == sent) << kept.size();
        } else {
            // A page is judged only once it is whole: no directory, no file for it.
            EXPECT_EQ(test::pathsBelow(tmp.path()), std::set<std::string>{dest});
        }
    }
}

TEST(MirrorFaults, BytesBeyondTheDeclaredLengthNeverAnswerTheNextRequest) {
    fetch::globalInit();
    // The first file's body carries a whole second response behind its declared end. On
    // a connection that is used again, it must not pass for the answer to the next file.
    const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 "Content-Length: 8\r\n\r\nINJECTED";
    // Guards served, which the handler fills on the server's side while the test body reads it.
    // The server is still running at the final comparison, so that one takes the lock as well.
    std::mutex mu;
    std::vector<std::string> served;
    RawTlsServer server(treeWithFault({"one", "two"}, [&](RawConnection& c) {
        {
            std::lock_guard lock(mu);
            served.push_back(c.path());
        }
        // Content-Length counts only the body, so 5 for "first", while the tail goes out in the
        // same write behind it. A client that kept the rest and used the connection again would
        // read INJECTED as the content of two.
        const std::string body = c.path() == "/m/one" ? "first" : "second";
        const std::string tail = c.path() == "/m/one" ? smuggled : "";
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body + tail);
        return true;
    }));
    TempDir tmp;
    const Error err = fetch::downloadDirectoryTree(server.url("/m/"), tmp / "rt", {}, testTrust());
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(readFile(tmp / "rt/one"), "first");
    EXPECT_EQ(readFile(tmp / "rt/two"), "second");
    std::lock_guard lock(mu);
    EXPECT_EQ(served, (std::vector<std::string>{"/m/one", "/m/two"}));
}

TEST(MirrorFaults, FailuresOfTheFileSystemAndOfLinkedNodes) {
    fetch::globalInit();
    int closedPort;
    {
        // Starts a server only to learn a port that was free, then destroys it at the end of the
        // block, so that a connection to this port is refused.
        HttpsServer gone;
        gone.start();
        closedPort = gone.port();
    }
    struct Case {
        const char* name;
        std::vector<std::string> links;  // of the listing /m/, followed by a file "last"
        std::string dest;                // relative to the temp dir
        std::function<void(const TempDir&)> setUp;
        std::function<std::string(const TempDir&, TreeServer&)> message;
        std::set<std::string> left;      // relative paths afterwards
    };
    const std::string refused = "https://127.0.0.1:" + std::to_string(closedPort) + "/x";
    const Case cases[] = {
        {"a directory at the .part path", {"f"}, "rt",
         [](const TempDir& t) { fs::create_directories(t / "rt/f.part"); },
         [](const TempDir& t, TreeServer&) { return "open " + t / "rt/f.part" + ": Is a directory"; },
         {"rt", "rt/f.part"}},
        {"a directory where a plain page goes", {"page.html"}, "rt",
         [](const TempDir& t) { fs::create_directories(t / "rt/page.html"); },
         [](const TempDir& t, TreeServer&) { return "open " + t / "rt/page.html" + ": Is a directory"; },
         {"rt", "rt/page.html"}},
        {"a file where the destination's parent must be", {"f"}, "file/rt",
         [](const TempDir& t) { writeFile(t / "file", "x"); },
         [](const TempDir& t, TreeServer&) { return "mkdir " + t / "file" + ": Not a directory"; }, {"file"}},
        {"a file where the destination must be", {"f"}, "rt",
         [](const TempDir& t) { writeFile(t / "rt", "x"); },
         [](const TempDir& t, TreeServer&) { return "mkdir " + t / "rt" + ": Not a directory"; }, {"rt"}},
        {"a redirect loop in mid-tree", {"f", "loop"}, "rt", [](const TempDir&) {},
         [](const TempDir&, TreeServer& s) { return "GET \"" + s.url("/m/loop") + "\": stopped after 10 redirects"; },
         {"rt", "rt/f"}},
        {"a link to a port where nobody listens", {"f", refused}, "rt", [](const TempDir&) {},
         [&](const TempDir&, TreeServer&) { return "GET \"" + refused + "\": the server 127.0.0.1 refused the connection"; },
         {"rt", "rt/f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TreeServer site;
        std::vector<std::string> links = c.links;
        // Puts a node behind the failing one in each case, so the test can tell a run that ends at
        // the failure from one that goes on: rt/last is in none of the expected sets.
        links.push_back("last");
        site.listing("/m/", links);
        site.file("/m/f", "f");
        site.page("/m/page.html", "<p>plain</p>");
        site.redirect("/m/loop", "/m/loop2");
        site.redirect("/m/loop2", "/m/loop");
        site.file("/m/last", "never fetched");
        TempDir tmp;
        c.setUp(tmp);
        const Error err = fetch::downloadDirectoryTree(site.url("/m/"), tmp / c.dest, {}, testTrust());
        ASSERT_TRUE(err.failed());
        // Compares only the beginning, because a message may carry further detail after the cause.
        EXPECT_TRUE(err.message().starts_with(c.message(tmp, site))) << err.message();
        std::set<std::string> want;
        for (const auto& rel : c.left) want.insert(tmp / rel);
        EXPECT_EQ(test::pathsBelow(tmp.path()), want);
        // The later node may have been requested ahead of its turn, but only once.
        const auto reqs = site.requests();
        EXPECT_LE(std::count(reqs.begin(), reqs.end(), "/m/last"), 1);
    }
}

// ---- SettingsFaults --------------------------------------------------------

TEST(SettingsFaults, ASaveCutShortLeavesAFileThatReadsAsTheDefault) {
    TempDir tmp;
    const std::string path = tmp / "settings.json";
    state::Settings settings;
    settings.AutoLaunch = false;
    Error err;
    {
        // Ten bytes let through the opening brace, the line end, two spaces, the quote and
        // "auto_", so the file stops in the middle of the key. The block ends before the file is
        // read back.
        test::FileSizeLimit limit(10);
        err = state::saveSettings(path, settings);
    }
    EXPECT_EQ(err.message(), "write " + path + ": File too large");
    EXPECT_EQ(readFile(path), std::string("{\n  \"auto_launch\": false\n}").substr(0, 10));
    state::Settings reread;
    // Set to the opposite of the default, so that the true expected below can only come from
    // loadSettings and not from the value the object started with.
    reread.AutoLaunch = false;
    state::loadSettings(path, reread);
    EXPECT_TRUE(reread.AutoLaunch.load());
}

TEST(SettingsFaults, AFullTmpfsFailsTheWrite) {
    test::SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << disk.reason() << "; SettingsFaults.ASaveCutShort covers a failing write";
    // Fill the disk to the last block.
    {
        const std::string block(4096, 'f');
        FILE* f = std::fopen((disk.path() + "/filler").c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Without a buffer each fwrite reaches the file system at once and comes back short when
        // the disk is full. With one, the loop would see success for data that had not been
        // written yet.
        std::setvbuf(f, nullptr, _IONBF, 0);
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
        }
        std::fclose(f);
    }
    const std::string path = disk.path() + "/settings.json";
    state::Settings settings;
    EXPECT_EQ(state::saveSettings(path, settings).message(), "write " + path + ": No space left on device");
    // The save fails again, but the choice still takes effect in memory. The file and the running
    // program then differ: loading the file below gives the default true, while settings holds
    // false.
    state::onAutoLaunchChanged(settings, path, false, [](const std::function<void()>& job) { job(); });
    EXPECT_FALSE(settings.AutoLaunch.load());
    state::Settings reread;
    reread.AutoLaunch = false;
    state::loadSettings(path, reread);
    EXPECT_TRUE(reread.AutoLaunch.load());
}

// ---- LaunchFaults ----------------------------------------------------------

TEST(LaunchFaults, EntriesThatLeadNowhere) {
    struct Case {
        const char* name;
        std::function<void(const state::DataPaths&)> setUp;
        std::function<std::string(const state::DataPaths&)> message;
    };
    // Each case sets up the other half properly, a working java or a jar that exists, so that the
    // message can only come from the broken entry. The content "PK" is enough because no java ever
    // starts to read it.
    const Case cases[] = {
        {"Launcher.jar is a link to itself",
         [](const state::DataPaths& p) {
             test::installFakeJava(p.runtimeDir + "/bin/java");
             ASSERT_EQ(::symlink("Launcher.jar", p.launcherJar.c_str()), 0);
         },
         [](const state::DataPaths&) { return std::string("Launcher.jar not found. Press \u00ABInstall/ Update\u00BB"); }},
        {"java at the fixed place is a link to itself",
         [](const state::DataPaths& p) {
             fs::create_directories(p.runtimeDir + "/bin");
             // The link cannot be resolved, yet the fixed place is still chosen and the error
             // comes from the start itself. The user so learns which path is broken instead of
             // being told that there is no java.
             ASSERT_EQ(::symlink("java", (p.runtimeDir + "/bin/java").c_str()), 0);
             writeFile(p.launcherJar, "PK");
         },
         [](const state::DataPaths& p) { return "start " + p.runtimeDir + "/bin/java: Too many levels of symbolic links"; }},
        {"java found by the walk is a FIFO",
         [](const state::DataPaths& p) {
             fs::create_directories(p.runtimeDir + "/lib");
             // Mode 0755 gives the FIFO execute bits, so its permissions do not rule it out. The
             // start is refused all the same, because the system runs only regular files.
             ASSERT_EQ(::mkfifo((p.runtimeDir + "/lib/java").c_str(), 0755), 0);
             writeFile(p.launcherJar, "PK");
         },
         [](const state::DataPaths& p) { return "start " + p.runtimeDir + "/lib/java: Permission denied"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const state::DataPaths paths = state::pathsFor(tmp / "data");
        fs::create_directories(paths.dataDir);
        c.setUp(paths);
        EXPECT_EQ(workflow::launchLauncher(paths).message(), c.message(paths));
    }
}

}  // namespace
}  // namespace tw
