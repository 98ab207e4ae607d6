// The mirror's real walk, scheduler and transport driver over a simulated network in
// virtual time (sim_net.h): how long a mirror takes is a count of round trips and bytes,
// exact and the same on every machine, so the engine's speed is held by tests here.
//
// Without loss, every run ends within 1.25 times max(bytes / bandwidth, levels x RTT)
// plus 2 RTT (the connection's two handshakes), with the walk's result: every file in
// its order, with its bytes. Trees: the recorded shapes of two runtime trees (trees/)
// and generated ones.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node_source.h"
#include "sim_net.h"
#include "support/temp_dir.h"

namespace tw::fetch {
namespace {

using namespace std::chrono_literals;
using test::sim::Duration;
using test::sim::Link;
using test::sim::Net;
using test::sim::Site;
using test::sim::Tree;

std::string treeFile(const char* name) { return std::string(TW_SIM_TREES) + "/" + name; }

double mbit(double m) { return m * 1e6 / 8; }

struct Outcome {
    Error error;
    Duration took{};
    Net::Stats stats;
};

// Mirrors the site over the link with the pipelined engine and checks the walk's result.
Outcome mirror(const Site& site, const Link& link, detail::Tuning tuning = {}) {
    Net net(site, link);
    test::TempDir tmp;
    const std::string dest = tmp / "dest";
    std::vector<std::string> stored;
    Outcome run;
    run.error = detail::walkTree(site.rootURL(), dest, [&](const std::string& url) { stored.push_back(url); },
                                 [&](const detail::Visited& visited) {
                                     return detail::makePipelinedSource(net, net, visited, tuning);
                                 });
    run.took = net.elapsed();
    run.stats = net.stats();
    if (run.error.failed()) return run;
    std::vector<std::string> want;
    for (const Site::File& f : site.files()) want.push_back(f.url);
    EXPECT_EQ(stored, want);
    for (const Site::File& f : site.files()) {
        struct stat st {};
        const std::string path = dest + "/" + f.path;
        if (::stat(path.c_str(), &st) != 0 || st.st_size != f.size) {
            ADD_FAILURE() << f.path << ": not stored whole";
            continue;
        }
        // The first and the last block of its bytes.
        std::ifstream in(path, std::ios::binary);
        for (std::int64_t at : {std::int64_t{0}, std::max<std::int64_t>(0, f.size - 4096)}) {
            const auto n = static_cast<std::size_t>(std::min<std::int64_t>(4096, f.size - at));
            std::string got(n, '\0'), expected(n, '\0');
            in.seekg(at);
            in.read(got.data(), static_cast<std::streamsize>(n));
            test::sim::fillBody(f.seed, at, expected.data(), n);
            if (got != expected) ADD_FAILURE() << f.path << ": other bytes at " << at;
        }
    }
    return run;
}

double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }

Duration fromSeconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

// 1.25 * max(bytes / bandwidth, levels * RTT) + 2 RTT.
Duration bound(const Site& site, const Link& link) {
    const double rtt = std::chrono::duration<double>(link.rtt).count();
    const double bytes = link.bytesPerSecond > 0 ? static_cast<double>(site.bytes()) / link.bytesPerSecond : 0;
    return fromSeconds(1.25 * std::max(bytes, site.levels() * rtt) + 2 * rtt);
}

// What no engine can beat: after the two handshakes, the chain of levels, and for every
// depth d, the bytes at d and below, which cannot start to arrive before d + 1 round
// trips.
Duration floorOf(const Site& site, const Link& link) {
    const double rtt = std::chrono::duration<double>(link.rtt).count();
    double s = site.levels() * rtt;
    for (std::size_t d = 0; d < site.bytesFromDepth().size() && link.bytesPerSecond > 0; ++d)
        s = std::max(s, static_cast<double>(d + 1) * rtt + static_cast<double>(site.bytesFromDepth()[d]) / link.bytesPerSecond);
    return fromSeconds(s + 2 * rtt);
}

std::string describe(const Link& link) {
    char text[96];
    std::snprintf(text, sizeof text, "RTT %lld ms, %s", static_cast<long long>(link.rtt / 1ms),
                  link.bytesPerSecond > 0 ? (std::to_string(static_cast<int>(link.bytesPerSecond * 8 / 1e6)) + " Mbit/s").c_str()
                                          : "unlimited");
    return text;
}

TEST(MirrorInVirtualTime, EveryShapeAndLinkEndsWithinTheBound) {
    struct Shape {
        const char* name;
        Tree tree;
    };
    const Shape shapes[] = {
        {"JDK 17", Tree::load(treeFile("jdk-17.tree"))},
        {"JDK 25", Tree::load(treeFile("jdk-25.tree"))},
        {"generated 1", Tree::generate(1, 400)},
        {"generated 2", Tree::generate(2, 500)},
        {"generated 3", Tree::generate(3, 120)},
        // Narrow and deep: chains of small directories.
        {"generated 4", Tree::generate(4, 300, 4, 45, 14)},
        // Wide and flat: a few big listings.
        {"generated 5", Tree::generate(5, 500, 200, 3, 3)},
    };
    for (const Shape& shape : shapes) {
        ASSERT_FALSE(shape.tree.entries.empty()) << shape.name;
        const Site site(shape.tree);
        for (Duration rtt : {Duration(0ms), Duration(10ms), Duration(50ms), Duration(150ms)}) {
            for (double bandwidth : {0.0, mbit(100), mbit(20)}) {
                Link link;
                link.rtt = rtt;
                link.bytesPerSecond = bandwidth;
                const std::string name = std::string(shape.name) + ", " + describe(link);
                if (const char* only = std::getenv("TW_SIM_CASE"); only && name.find(only) == std::string::npos) continue;
                SCOPED_TRACE(name);
                const Outcome run = mirror(site, link);
                ASSERT_TRUE(run.error.ok()) << run.error.message();
                // Where the bound asks for less than the floor, which happens when bytes and
                // round trips are about even (the bound takes the larger of the two, while
                // the deep bytes come after their round trips), the same slack over the floor.
                const Duration floor = floorOf(site, link);
                const bool attainable = floor <= bound(site, link);
                const Duration limit =
                    attainable ? bound(site, link) : fromSeconds(1.25 * secondsOf(floor - 2 * rtt) + secondsOf(2 * rtt));
                std::printf("%-12s %-22s %8.3f s  %s %8.3f s  floor %8.3f s  %zu requests, %zu connections, %zu in flight\n",
                            shape.name, describe(link).c_str(), secondsOf(run.took), attainable ? "bound" : "floor*1.25",
                            secondsOf(limit), secondsOf(floor), run.stats.requests, run.stats.connections,
                            run.stats.maxInFlight);
                EXPECT_LE(run.took, limit) << secondsOf(run.took) << " s against " << secondsOf(limit) << " s";
                EXPECT_EQ(run.stats.repeated, 0u) << "without loss, no URL is asked for twice";
            }
        }
    }
}

// Over a link that loses packets, each TCP connection is held to a window that the loss
// allows, and the run goes as fast as the connections it spreads over. The engine's own
// choice ends within 10 % of the best fixed number of connections from 1 to 16. The
// shapes and links are those of the real-link benchmark: the JDK 25 tree without its
// files over 11 MB, and without lib/.
TEST(MirrorInVirtualTime, OnALossyLinkTheConnectionsChosenAreWithinATenthOfTheBestCount) {
    const Tree jdk = Tree::load(treeFile("jdk-25.tree"));
    Tree noLib;
    for (const Tree::Entry& e : jdk.entries) {
        if (e.path != "lib" && !e.path.starts_with("lib/")) noLib.entries.push_back(e);
    }
    struct Case {
        const char* name;
        Tree tree;
        Duration rtt;
        double loss;
        double bandwidth;
    };
    const Case cases[] = {
        {"files under 11 MB, 100 ms, 0.5 %, 50 Mbit/s", jdk.withFilesBelow(11'000'000), 100ms, 0.005, mbit(50)},
        {"without lib/, 150 ms, 1 %, 20 Mbit/s", noLib, 150ms, 0.01, mbit(20)},
    };
    for (const Case& c : cases) {
        if (const char* only = std::getenv("TW_SIM_CASE"); only && std::string(c.name).find(only) == std::string::npos) continue;
        SCOPED_TRACE(c.name);
        const Site site(c.tree);
        Link link;
        link.rtt = c.rtt;
        link.loss = c.loss;
        link.bytesPerSecond = c.bandwidth;
        const Outcome chosen = mirror(site, link);
        ASSERT_TRUE(chosen.error.ok()) << chosen.error.message();
        Duration best = Duration::max();
        std::size_t bestCount = 0;
        for (std::size_t n = 1; n <= 16; ++n) {
            const Outcome fixed = mirror(site, link, {.connections = n});
            ASSERT_TRUE(fixed.error.ok()) << fixed.error.message();
            if (fixed.took < best) {
                best = fixed.took;
                bestCount = n;
            }
            std::printf("%-45s %2zu connections %8.3f s\n", c.name, n, secondsOf(fixed.took));
        }
        std::printf("%-45s chosen (%zu)   %8.3f s, best %zu: %.3f s\n", c.name, chosen.stats.connections,
                    secondsOf(chosen.took), bestCount, secondsOf(best));
        EXPECT_LE(secondsOf(chosen.took), 1.1 * secondsOf(best));
    }
}

// The real-link benchmark's lossy link of 100 ms, 0.5 % and 50 Mbit/s, where each
// connection has its luck, drawn from `seed`.
Link luckyLink(std::uint32_t seed) {
    Link link;
    link.rtt = 100ms;
    link.loss = 0.005;
    link.bytesPerSecond = mbit(50);
    link.luck = 0.5;
    link.luckSeed = seed;
    return link;
}

// Connections over one lossy path differ by the luck of their losses, and a run waits
// for its biggest body on whichever connection that got. A big body's rival over a fresh
// connection keeps the luckier of two. Over runs of different luck, the median run ends
// sooner by at least a tenth, with the walk's result every time (mirror() checks it).
TEST(MirrorInVirtualTime, OnALossyLinkABigBodysRivalKeepsTheLuckierConnection) {
    const Tree jdk = Tree::load(treeFile("jdk-25.tree"));
    const Site site(jdk.withFilesBelow(11'000'000));
    std::vector<double> with, without;
    for (std::uint32_t seed = 1; seed <= 15; ++seed) {
        const Link link = luckyLink(seed);
        const Outcome raced = mirror(site, link);
        const Outcome alone = mirror(site, link, {.rivals = false});
        ASSERT_TRUE(raced.error.ok()) << raced.error.message();
        ASSERT_TRUE(alone.error.ok()) << alone.error.message();
        with.push_back(secondsOf(raced.took));
        without.push_back(secondsOf(alone.took));
        std::printf("luck %2u: with rivals %8.3f s (%zu connections), without %8.3f s\n", seed, with.back(),
                    raced.stats.connections, without.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("median: with rivals %.3f s, without %.3f s\n", median(with), median(without));
    EXPECT_LE(median(with), 0.9 * median(without));
}

// Whichever copy of a race fails, by a refusal at its head or a reset halfway through its
// body, the other goes on in its place, the walk's own if the failed one was; the walk's
// result stands.
TEST(MirrorInVirtualTime, WhicheverCopyOfARaceFailsTheWalksResultStands) {
    const Tree jdk = Tree::load(treeFile("jdk-25.tree"));
    const Site site(jdk.withFilesBelow(11'000'000));
    struct Case {
        const char* name;
        int refuseEvery;  // 0: no refusals
        bool reset;
    };
    for (const Case& c : {Case{"refusals, every 2nd", 2, false}, Case{"refusals, every 5th", 5, false},
                          Case{"a reset halfway", 0, true}}) {
        for (std::uint32_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", luck " + std::to_string(seed));
            Link link = luckyLink(seed);
            if (c.refuseEvery > 0) link.pushBack = Link::PushBack{503, 1, c.refuseEvery};
            if (c.reset) link.resetOnce = "/t/lib/ct.sym";
            const Outcome run = mirror(site, link);
            ASSERT_TRUE(run.error.ok()) << run.error.message();
            if (c.refuseEvery > 0) {
                EXPECT_GT(run.stats.refused, 0u);
            }
        }
    }
}

}  // namespace
}  // namespace tw::fetch
