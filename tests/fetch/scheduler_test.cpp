// The look-ahead's rules without a network: what is requested next and when, the
// per-host windows, the bounds and who gets room under them, how streams spread over
// connections, and what follows a failed attempt at a node's turn.
#include <gtest/gtest.h>

#include <set>

#include "fetch/http.h"
#include "scheduler.h"

namespace tw::fetch::detail {
namespace {

using namespace std::chrono_literals;
using Origin = Attempt::Origin;

const std::string kA = "https://a.test";
const std::string kB = "https://b.test:8443";
const TimePoint kNow = TimePoint(std::chrono::hours(1));

Links links(std::vector<std::string> v) { return std::make_shared<const std::vector<std::string>>(std::move(v)); }

// Everything the scheduler hands out now, in order, each started and held (the holds
// stay in `held`).
std::vector<std::string> drain(Scheduler& s, TimePoint now, std::vector<Hold>& held, std::set<std::string> taken = {}) {
    std::vector<std::string> out;
    while (auto r = s.next(now, [&](const std::string& u) { return taken.contains(u); })) {
        held.push_back(s.started(*r));
        taken.insert(r->url);
        out.push_back(r->url);
    }
    return out;
}

std::vector<std::string> drain(Scheduler& s, TimePoint now, std::set<std::string> taken = {}) {
    std::vector<Hold> held;
    return drain(s, now, held, std::move(taken));
}

TEST(AfterFailure, OnlyTheWalksOwnRequestDecides) {
    using C = FailureCause;
    struct Case {
        const char* name;
        Attempt attempt;  // origin, cause, status, retryAfter, took, multiplexed, lookedAhead
        Then want;
        Duration pause;
    };
    const Case cases[] = {
        {"ahead: a status", {Origin::Ahead, C::None, 404, -1, 0s, true, true}, Then::Again, 0s},
        {"ahead: refused", {Origin::Ahead, C::None, 503, 5, 0s, true, true}, Then::Again, 0s},
        {"ahead: a time limit", {Origin::Ahead, C::TimeLimit, 0, -1, 0s, true, true}, Then::Again, 0s},
        {"ahead: connection broke", {Origin::Ahead, C::ConnectionBroke, 0, -1, 0s, true, true}, Then::Again, 0s},
        {"adopted: a time limit is not paid twice", {Origin::Adopted, C::TimeLimit, 0, -1, 0s, true, true}, Then::Final, 0s},
        {"adopted: a status", {Origin::Adopted, C::None, 404, -1, 0s, true, true}, Then::Again, 0s},
        {"adopted: its stream reset", {Origin::Adopted, C::StreamReset, 0, -1, 0s, true, true}, Then::Again, 0s},
        {"adopted: connection broke", {Origin::Adopted, C::ConnectionBroke, 0, -1, 0s, true, true}, Then::AgainAlone, 100ms},
        {"adopted: refused", {Origin::Adopted, C::None, 503, -1, 0s, true, true}, Then::AgainAlone, 100ms},
        {"own: a status", {Origin::Own, C::None, 404, -1, 0s, true, true}, Then::Final, 0s},
        {"own: its stream reset", {Origin::Own, C::StreamReset, 0, -1, 0s, true, true}, Then::Final, 0s},
        {"own: a time limit", {Origin::Own, C::TimeLimit, 0, -1, 0s, true, true}, Then::Final, 0s},
        {"own: no connection", {Origin::Own, C::Connect, 0, -1, 0s, false, true}, Then::Final, 0s},
        {"own: connection broke, shared", {Origin::Own, C::ConnectionBroke, 0, -1, 0s, true, true}, Then::AgainAlone, 100ms},
        {"own: connection broke over HTTP/1.1", {Origin::Own, C::ConnectionBroke, 0, -1, 0s, false, true}, Then::Final, 0s},
        {"own: connection broke, nothing ahead there", {Origin::Own, C::ConnectionBroke, 0, -1, 0s, true, false}, Then::Final, 0s},
        {"own: connection broke, alone", {Origin::OwnAlone, C::ConnectionBroke, 0, -1, 0s, true, true}, Then::Final, 0s},
        {"own: refused, waits out its Retry-After", {Origin::Own, C::None, 429, 3, 0s, false, true}, Then::AgainAlone, 3s},
        {"own: refused, waits as long as the refusal took", {Origin::Own, C::None, 503, -1, 5s, false, true}, Then::AgainAlone, 5s},
        {"own: refused, at most 10 s", {Origin::Own, C::None, 503, 60, 0s, false, true}, Then::AgainAlone, 10s},
        {"own: refused, nothing ahead there", {Origin::Own, C::None, 503, -1, 0s, false, false}, Then::Final, 0s},
        {"own: refused, alone", {Origin::OwnAlone, C::None, 503, -1, 0s, false, true}, Then::Final, 0s},
        {"own: other", {Origin::Own, C::Other, 0, -1, 0s, true, true}, Then::Final, 0s},
    };
    for (const auto& c : cases) {
        Scheduler s(Scheduler::Bounds{});
        // A server that speaks HTTP/1.1: a broken connection carried one request.
        s.learnProtocol(kA, false);
        const Decision d = s.afterFailure(kA, c.attempt, kNow);
        EXPECT_EQ(d.then, c.want) << c.name;
        EXPECT_EQ(d.pause, c.pause) << c.name;
    }
    // The pause after a break is at least the slowest answer the host gave.
    Scheduler s(Scheduler::Bounds{});
    s.noteAnswerTime(kA, 700ms);
    EXPECT_EQ(s.afterFailure(kA, {Origin::Own, C::ConnectionBroke, 0, -1, 0s, true, true}, kNow).pause, 700ms);
}

TEST(AfterFailure, TheWalksOwnRefusalIsAPushBack) {
    Scheduler s(Scheduler::Bounds{});
    s.learnProtocol(kA, true);
    const std::size_t before = s.window(kA);
    (void)s.afterFailure(kA, {Origin::Own, FailureCause::None, 503, 2, 0s, true, true}, kNow);
    EXPECT_EQ(s.window(kA), before / 2);
    s.addListing(kA + "/", links({"x"}), {}, {});
    EXPECT_TRUE(drain(s, kNow + 1s).empty()) << "its Retry-After is waited out";
    EXPECT_EQ(drain(s, kNow + 3s).size(), 1u);
}

TEST(Scheduler, WindowsFollowTheProtocolAndThePushBack) {
    using O = Scheduler::Outcome;
    struct Case {
        const char* name;
        std::optional<bool> multiplexed;  // learned first, when set
        std::size_t streamLimit;          // streams its connection took at once; 0: not seen
        std::vector<O> outcomes;
        std::size_t want;
    };
    const std::size_t h2 = kMaxStreamsPerConnection * kConnections - 1;
    const Case cases[] = {
        {"unknown: the HTTP/1.1 cap, one left for the walk", std::nullopt, 0, {}, 5},
        {"HTTP/1.1", false, 0, {}, 5},
        {"HTTP/2", true, 0, {}, h2},
        {"HTTP/2, a server that takes 10 streams on a connection", true, 10, {}, 10 * kConnections - 1},
        {"HTTP/2, a limit above ours", true, 200, {}, h2},
        {"halved below the server's limit", true, 10, {O::PushBack}, (10 * kConnections - 1) / 2},
        {"halved", true, 0, {O::PushBack}, h2 / 2},
        {"halved down to 1", true, 0, {O::PushBack, O::PushBack, O::PushBack, O::PushBack, O::PushBack, O::PushBack,
                                    O::PushBack, O::PushBack}, 1},
        {"a failure that is no push-back changes nothing", true, 0, {O::Failure, O::Failure}, h2},
        {"grows back by one per window of successes", false, 0, {O::PushBack, O::PushBack, O::Success}, 2},
        {"and no faster", false, 0, {O::PushBack, O::PushBack, O::PushBack, O::Success, O::Success, O::Success}, 2},
        {"never above the cap", false, 0, {O::Success, O::Success}, 5},
    };
    for (const auto& c : cases) {
        Scheduler s(Scheduler::Bounds{});
        if (c.multiplexed) s.learnProtocol(kA, *c.multiplexed);
        if (c.streamLimit > 0) s.limitStreams(kA, c.streamLimit);
        for (O o : c.outcomes) {
            Hold h = s.started(Scheduler::Request{kA + "/x", kA, {0}});
            s.ended(kA, false, o, std::nullopt, kNow);
        }
        EXPECT_EQ(s.window(kA), c.want) << c.name;
        EXPECT_EQ(s.window(kB), 5u) << c.name << ": another host";
    }
}

TEST(Scheduler, AFullHostDoesNotHoldAnotherBack) {
    Scheduler s(Scheduler::Bounds{});
    // The candidates of one listing: links to two hosts.
    std::vector<std::string> v;
    for (int i = 0; i < 10; ++i) {
        v.push_back(kA + "/a" + std::to_string(i));
        v.push_back(kB + "/b" + std::to_string(i));
    }
    s.addListing(kA + "/", links(v), {}, {});
    std::vector<Hold> held;
    const auto first = drain(s, kNow, held);
    // Five to each (the HTTP/1.1 cap before the protocol is known), in page order.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front(), kA + "/a0");
    EXPECT_EQ(s.running(kA), 5u);
    EXPECT_EQ(s.running(kB), 5u);
    // b pushes back and waits out its Retry-After; a goes on.
    s.ended(kB, false, Scheduler::Outcome::PushBack, 2s, kNow);
    s.ended(kA, false, Scheduler::Outcome::Success, std::nullopt, kNow);
    EXPECT_EQ(drain(s, kNow, held), std::vector<std::string>{kA + "/a5"});
    for (int i = 0; i < 4; ++i) s.ended(kB, false, Scheduler::Outcome::Success, std::nullopt, kNow);
    EXPECT_TRUE(drain(s, kNow + 1s, held).empty()) << "b waits out its Retry-After";
    // After it, b's window (halved to 2, grown by successes) lets the waiting ones go, first in page order.
    const auto later = drain(s, kNow + 3s, held);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.front(), kB + "/b5");
    EXPECT_LE(s.running(kB), s.window(kB));
}

TEST(Scheduler, OrderAndHorizon) {
    Scheduler s(Scheduler::Bounds{});
    // A file shown big, a directory, small files, a name no file can bear, and beyond it.
    s.addListing(kA + "/", links({"small1", "dir/", "big", "nul%00x", "after", "late/"}), {5, -1, 5 << 20, 1, 1, -1}, {});
    // Big first, then what looks like a directory (all of the page's), then files in page
    // order up to the link that ends the walk; nothing past it once it is known.
    EXPECT_EQ(drain(s, kNow), (std::vector<std::string>{kA + "/big", kA + "/dir/", kA + "/late/", kA + "/small1"}));
}

// Listings arrive in whatever order their responses come: what is handed out follows the
// walk's order over all of them, not the order they came in.
TEST(Scheduler, CandidatesFollowTheWalksOrderOverAllListings) {
    Scheduler s(Scheduler::Bounds{});
    s.learnProtocol(kA, true);
    s.addListing(kA + "/", links({"a/", "b/", "c"}), {}, {});
    std::vector<Hold> held;
    EXPECT_EQ(drain(s, kNow, held), (std::vector<std::string>{kA + "/a/", kA + "/b/", kA + "/c"}));
    // b's listing comes first, then a's, whose files come before b's in the walk.
    s.addListing(kA + "/b/", links({"b1", "b2"}), {}, {1});
    s.addListing(kA + "/a/", links({"a1", "sub/", "a2"}), {}, {0});
    s.addListing(kA + "/a/sub/", links({"s1"}), {}, {0, 1});
    EXPECT_EQ(drain(s, kNow, held), (std::vector<std::string>{kA + "/a/sub/", kA + "/a/a1", kA + "/a/sub/s1",
                                                               kA + "/a/a2", kA + "/b/b1", kA + "/b/b2"}));
}

TEST(Scheduler, BoundsStopTheLookAhead) {
    struct Case {
        const char* name;
        Scheduler::Bounds bounds;
        std::int64_t pageBytes;
        std::size_t want;
    };
    // 20 listings and 20 files.
    const Case cases[] = {
        {"nodes fetched ahead: one place left for the walk", {4, kMaxHeldPageBytes, 64}, 0, 2},
        // A listing would wait for room; a file's body waits on disk.
        {"page bytes: the files go on", {256, std::int64_t{1} << 20, 64}, (std::int64_t{1} << 20) - 100, 20},
        // Bodies beyond the descriptors wait in the spool.
        {"descriptors do not stop it", {256, kMaxHeldPageBytes, 4}, 0, 40},
    };
    for (const auto& c : cases) {
        Scheduler s(c.bounds);
        std::vector<std::string> v;
        for (int i = 0; i < 20; ++i) {
            v.push_back(kA + "/d" + std::to_string(i) + "/");
            v.push_back(kA + "/f" + std::to_string(i));
        }
        s.addListing(kA + "/", links(v), {}, {});
        s.learnProtocol(kA, true);
        // A page held already.
        Hold pages = s.started(Scheduler::Request{kA + "/page", kA, {99}});
        s.ended(kA, false, Scheduler::Outcome::Success, std::nullopt, kNow);
        pages.addPageBytes(c.pageBytes);
        std::vector<Hold> held;
        const auto got = drain(s, kNow, held);
        EXPECT_EQ(got.size(), c.want) << c.name;
        if (c.pageBytes > 0) {
            for (const auto& u : got) EXPECT_EQ(u.find("/d"), std::string::npos) << c.name << ": " << u;
        }
    }
}

TEST(Ledger, DescriptorsAreCountedOnceAndGivenBackWithTheHold) {
    Ledger ledger(Ledger::Bounds{256, kMaxHeldPageBytes, 3});
    ledger.noteSpool(true);
    Hold a = ledger.hold(kA + "/a", {0}, false);
    Hold b = ledger.hold(kA + "/b", {1}, false);
    EXPECT_TRUE(a.takeDescriptor());
    EXPECT_TRUE(a.takeDescriptor()) << "one per hold";
    EXPECT_TRUE(b.takeDescriptor());
    Hold c = ledger.hold(kA + "/c", {2}, false);
    EXPECT_FALSE(c.takeDescriptor()) << "the spool holds the third";
    a.addPageBytes(1000);
    EXPECT_EQ(ledger.pageBytes(), 1000);
    a.release();
    EXPECT_EQ(ledger.pageBytes(), 0);
    EXPECT_EQ(ledger.descriptors(), 1u);
    EXPECT_TRUE(c.takeDescriptor());
    { Hold moved = std::move(c); }
    EXPECT_EQ(ledger.descriptors(), 1u);
    EXPECT_EQ(ledger.nodes(), 1u);
}

// Under a full bound, a request nearer the walk than something held gets its room: the
// furthest holding that is cheap to fetch again goes, and its request comes back later.
TEST(Scheduler, TheNearestGetRoomUnderAFullBound) {
    struct Case {
        const char* name;
        std::function<void(Hold&)> far;  // what the furthest holding is
        bool dropped;
    };
    const Case cases[] = {
        {"a small body far ahead", [](Hold&) {}, true},
        {"one the walk waits for", [](Hold& h) { h.pin(); }, false},
        {"one that has received much", [](Hold& h) { h.addBodyBytes(std::int64_t{2} << 20); }, false},
    };
    for (const auto& c : cases) {
        Scheduler s(Scheduler::Bounds{4, kMaxHeldPageBytes, 64});
        s.learnProtocol(kA, true);
        s.addListing(kA + "/", links({"a/", "b/"}), {}, {});
        std::vector<Hold> held;
        ASSERT_EQ(drain(s, kNow, held), (std::vector<std::string>{kA + "/a/", kA + "/b/"}));
        // b's listing came first; its files fill the bound.
        s.addListing(kA + "/b/", links({"b1", "b2", "b3"}), {}, {1});
        ASSERT_EQ(drain(s, kNow, held), (std::vector<std::string>{kA + "/b/b1"}));
        for (Hold& h : held) c.far(h);
        // Now a's files, nearer the walk than b1.
        s.addListing(kA + "/a/", links({"a1"}), {}, {0});
        std::vector<std::string> dropped;
        auto next = s.next(kNow, [](const std::string&) { return false; }, [&](const std::string& url) {
            dropped.push_back(url);
            held.back().release();
            s.requeue(Scheduler::Request{url, kA, {1, 0}});
        });
        SCOPED_TRACE(c.name);
        if (!c.dropped) {
            EXPECT_FALSE(next);
            EXPECT_TRUE(dropped.empty());
            continue;
        }
        ASSERT_TRUE(next);
        EXPECT_EQ(next->url, kA + "/a/a1");
        EXPECT_EQ(dropped, std::vector<std::string>{kA + "/b/b1"});
        held.push_back(s.started(*next));
        // The dropped one is asked for again once there is room.
        held.front().release();
        auto again = s.next(kNow, [](const std::string&) { return false; });
        ASSERT_TRUE(again);
        EXPECT_EQ(again->url, kA + "/b/b1");
    }
}

TEST(Scheduler, StreamsSpreadOverConnectionsOnceTheLinkShowsLosses) {
    Scheduler s(Scheduler::Bounds{});
    s.learnProtocol(kA, true);
    const std::size_t window = s.window(kA);
    s.linkSeen(kA, 0);
    EXPECT_EQ(s.spread(), (Scheduler::Spread{kMaxStreamsPerConnection, kConnections, false})) << "no loss";
    EXPECT_FALSE(s.takeRespread());
    s.linkSeen(kA, 1);
    const Scheduler::Spread spread = s.spread();
    EXPECT_EQ(spread.connections, kSpreadConnections);
    EXPECT_TRUE(spread.atOnce);
    EXPECT_EQ(spread.streamsPerConnection * spread.connections, kMaxStreamsPerConnection * kConnections)
        << "the same streams in all";
    EXPECT_EQ(s.window(kA), window);
    EXPECT_TRUE(s.takeRespread());
    EXPECT_FALSE(s.takeRespread()) << "once";
    s.linkSeen(kA, 5);
    EXPECT_FALSE(s.takeRespread()) << "spread already";
    // A fixed number of connections stays fixed.
    Scheduler fixed(Scheduler::Bounds{});
    fixed.fixConnections(4);
    fixed.linkSeen(kA, 3);
    EXPECT_EQ(fixed.spread().connections, 4u);
}

TEST(Scheduler, TakenURLsAreNotRequestedAgain) {
    Scheduler s(Scheduler::Bounds{});
    s.addListing(kA + "/", links({"x", "y", "x", "./y"}), {}, {});
    EXPECT_EQ(drain(s, kNow, {kA + "/x"}), std::vector<std::string>{kA + "/y"});
}

}  // namespace
}  // namespace tw::fetch::detail
