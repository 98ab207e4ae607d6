// Both mirror engines against real servers that push back when several requests arrive
// at once: lighttpd in Debian's stock configuration (directory listings on, HTTP/2 on),
// and nginx limited to four connections per address, each HTTP/2 stream counting as
// one, answering 503 beyond that. Each serves the same generated tree of 100
// directories and 300 files over TLS on loopback. The walk must leave exactly that tree,
// and the pipelined engine, run several times, exactly what the walk leaves. A test
// skips where its server is not installed.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fetch/http.h"
#include "fetch/mirror.h"
#include "mirror_compare.h"
#include "support/real_servers.h"
#include "support/temp_dir.h"
#include "support/test_util.h"
#include "support/tls_server.h"

namespace tw::fetch {
namespace {

namespace fs = std::filesystem;
using test::MirrorRun;

// 100 directories and 300 files, from empty to a few hundred kilobytes, some with names
// that need escaping in a URL, in one of two shapes:
//   Runtime  shaped like a runtime's tree: its "legal" listing links seventy small
//            listings, after which lighttpd refuses some of the requests made at once;
//   Wide     fifty directories side by side, each with one subdirectory: many files in
//            flight at once, beyond what nginx's limit allows.
enum class Shape { Runtime, Wide };

void generateTree(const std::string& root, Shape shape) {
    std::size_t serial = 0;
    auto files = [&](const std::string& dir, int count) {
        fs::create_directories(dir);
        for (int f = 0; f < count; ++f) {
            const std::size_t size = (serial * 7919) % 5 == 0 ? 0 : (serial * 104729) % 400000;
            const std::string name = f == 2 && serial % 4 == 0 ? "file (" + std::to_string(serial) + ").txt"
                                                                : "f" + std::to_string(serial) + ".bin";
            test::writeFile(dir + "/" + name, test::pattern(size) + std::to_string(serial));
            ++serial;
        }
    };
    if (shape == Shape::Wide) {
        for (int a = 0; a < 50; ++a) {
            const std::string top = root + (a % 10 == 3 ? "/dir " : "/d") + std::to_string(a);
            files(top, 3);
            files(top + "/sub", 3);
        }
        return;
    }
    files(root + "/bin", 30);
    fs::create_directories(root + "/legal");
    for (int m = 0; m < 70; ++m) files(root + "/legal/" + (m % 10 == 3 ? "mod " : "java.m") + std::to_string(m), 3);
    files(root + "/lib", 6);
    for (int d = 0; d < 27; ++d) files(root + "/lib/l" + std::to_string(d), 2);
}

// The walk leaves the served tree: each directory, and each file with its bytes.
void expectServedTree(const MirrorRun& walk, const std::string& served) {
    EXPECT_EQ(walk.error, "");
    EXPECT_EQ(walk.files.size(), 300u);
    const auto want = test::treeBelow(served);
    std::size_t dirs = 0;
    for (const auto& [path, e] : want) {
        const auto it = walk.tree.find(path);
        if (it == walk.tree.end()) {
            ADD_FAILURE() << "the walk left no " << path;
            continue;
        }
        if (S_ISDIR(e.mode)) {
            ++dirs;
            EXPECT_TRUE(S_ISDIR(it->second.mode)) << path;
        } else {
            EXPECT_TRUE(it->second.bytes == e.bytes) << path;
        }
    }
    EXPECT_EQ(dirs, 100u);
    EXPECT_EQ(walk.tree.size(), want.size());
}

// The walk once, then the pipelined engine `runs` times, each into the same path.
void mirrorBoth(const std::string& root, const std::string& work, const std::string& served, int runs) {
    const std::string dest = work + "/dest";
    fs::remove_all(dest);
    const MirrorRun walk = test::runMirror(root, dest, MirrorEngine::Sequential, dest);
    expectServedTree(walk, served);
    for (int i = 0; i < runs; ++i) {
        SCOPED_TRACE("pipelined run " + std::to_string(i + 1));
        fs::remove_all(dest);
        const MirrorRun got = test::runMirror(root, dest, MirrorEngine::Pipelined, dest);
        test::expectSameRun(walk, got);
        std::printf("pipelined run %d: %.2f s, the walk %.2f s%s\n", i + 1, got.seconds, walk.seconds,
                    got.error.empty() ? "" : (", " + got.error).c_str());
    }
}

TEST(MirrorServers, LighttpdStockConfiguration) {
    globalInit();
    test::TempDir tmp;
    const std::string served = tmp / "www";
    generateTree(served, Shape::Runtime);
    const test::TestPki& pki = test::testPki();
    const test::RealServer server = test::RealServer::lighttpd({tmp / "lighttpd", served, pki.certFile, pki.keyFile});
    if (!server.installed()) GTEST_SKIP() << "lighttpd is not installed";
    ASSERT_TRUE(server.ready());
    mirrorBoth(server.base() + "/", tmp / "w", served, 10);
}

TEST(MirrorServers, NginxLimitingConnectionsOverHttp2) {
    globalInit();
    test::TempDir tmp;
    const std::string served = tmp / "www";
    generateTree(served, Shape::Wide);
    const test::TestPki& pki = test::testPki();
    const std::string t = tmp / "nginx";
    const test::RealServer server = test::RealServer::nginx(
        {t, served, pki.certFile, pki.keyFile},
        "    limit_conn_zone $binary_remote_addr zone=addr:1m;\n"
        "    server {\n        listen 443 ssl http2;\n"
        "        ssl_certificate " + pki.certFile + ";\n        ssl_certificate_key " + pki.keyFile + ";\n"
        "        ssl_protocols TLSv1.2 TLSv1.3;\n"
        "        root " + served + ";\n        location / { autoindex on; }\n"
        "        limit_conn addr 4;\n        limit_conn_status 503;\n    }\n");
    if (!server.installed()) GTEST_SKIP() << "nginx is not installed";
    ASSERT_TRUE(server.ready());
    mirrorBoth(server.base() + "/", tmp / "w", served, 3);
    // How often the server pushed back, for the record: an engine that never asks for
    // more than four at once sees none, and that is fine.
    const std::string log = server.log();
    std::size_t refused = 0;
    for (auto at = log.find("limiting connections"); at != std::string::npos; at = log.find("limiting connections", at + 1))
        ++refused;
    std::printf("nginx refused %zu requests\n", refused);
}

}  // namespace
}  // namespace tw::fetch
