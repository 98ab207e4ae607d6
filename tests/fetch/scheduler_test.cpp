// The look-ahead's rules without a network: what is requested next and when, the
// per-host windows, the bounds, and what follows a failed attempt at a node's turn.
#include <gtest/gtest.h>

#include <set>

#include "fetch/http.h"
#include "scheduler.h"

namespace tw::fetch::detail {
namespace {

using namespace std::chrono_literals;

const std::string kA = "https://a.test";
const std::string kB = "https://b.test:8443";

Links links(std::vector<std::string> v) { return std::make_shared<const std::vector<std::string>>(std::move(v)); }

// Everything the scheduler hands out now, in order, each started.
std::vector<std::string> drain(Scheduler& s, TimePoint now, std::set<std::string> taken = {}) {
    std::vector<std::string> out;
    while (auto r = s.next(now, [&](const std::string& u) { return taken.contains(u); })) {
        s.started(*r);
        taken.insert(r->url);
        out.push_back(r->url);
    }
    return out;
}

TEST(AfterFailure, OnlyTheWalksOwnRequestDecides) {
    using C = FailureCause;
    struct Case {
        const char* name;
        Attempt attempt;
        Then want;
    };
    // madeAhead, adopted, alone, sharedConnection, sharedHost, refused, cause
    const Case cases[] = {
        {"ahead: a status", {true, false, false, true, true, false, C::None}, Then::Again},
        {"ahead: refused", {true, false, false, true, true, true, C::None}, Then::Again},
        {"ahead: a time limit", {true, false, false, true, true, false, C::TimeLimit}, Then::Again},
        {"ahead: connection broke", {true, false, false, true, true, false, C::ConnectionBroke}, Then::Again},
        {"adopted: a time limit is not paid twice", {true, true, false, true, true, false, C::TimeLimit}, Then::Final},
        {"adopted: a status", {true, true, false, true, true, false, C::None}, Then::Again},
        {"adopted: its stream reset", {true, true, false, true, true, false, C::StreamReset}, Then::Again},
        {"adopted: connection broke", {true, true, false, true, true, false, C::ConnectionBroke}, Then::AgainAlone},
        {"adopted: refused", {true, true, false, true, true, true, C::None}, Then::AgainAlone},
        {"own: a status", {false, false, false, true, true, false, C::None}, Then::Final},
        {"own: its stream reset", {false, false, false, true, true, false, C::StreamReset}, Then::Final},
        {"own: a time limit", {false, false, false, true, true, false, C::TimeLimit}, Then::Final},
        {"own: connection broke, shared", {false, false, false, true, true, false, C::ConnectionBroke}, Then::AgainAlone},
        {"own: connection broke, not shared", {false, false, false, false, true, false, C::ConnectionBroke}, Then::Final},
        {"own: connection broke, alone", {false, false, true, true, true, false, C::ConnectionBroke}, Then::Final},
        {"own: refused, host shared", {false, false, false, false, true, true, C::None}, Then::AgainAlone},
        {"own: refused, host not shared", {false, false, false, false, false, true, C::None}, Then::Final},
        {"own: refused, alone", {false, false, true, false, true, true, C::None}, Then::Final},
        {"own: other", {false, false, false, true, true, false, C::Other}, Then::Final},
    };
    for (const auto& c : cases) EXPECT_EQ(afterFailure(c.attempt), c.want) << c.name;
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
    const Case cases[] = {
        {"unknown: the HTTP/1.1 cap, one left for the walk", std::nullopt, 0, {}, 5},
        {"HTTP/1.1", false, 0, {}, 5},
        {"HTTP/2", true, 0, {}, 63},
        {"HTTP/2, a server that takes 10 streams", true, 10, {}, 9},
        {"HTTP/2, a server that takes 1 stream: all for the walk", true, 1, {}, 0},
        {"HTTP/2, a limit above the cap", true, 100, {}, 63},
        {"halved below the server's limit", true, 10, {O::PushBack}, 4},
        {"halved", true, 0, {O::PushBack}, 31},
        {"halved down to 1", true, 0, {O::PushBack, O::PushBack, O::PushBack, O::PushBack, O::PushBack, O::PushBack,
                                    O::PushBack}, 1},
        {"a failure that is no push-back changes nothing", true, 0, {O::Failure, O::Failure}, 63},
        {"grows back by one per window of successes", false, 0, {O::PushBack, O::PushBack, O::Success}, 2},
        {"and no faster", false, 0, {O::PushBack, O::PushBack, O::PushBack, O::Success, O::Success, O::Success}, 2},
        {"never above the cap", false, 0, {O::Success, O::Success}, 5},
    };
    for (const auto& c : cases) {
        Scheduler s(Scheduler::Bounds{});
        if (c.multiplexed) s.learnProtocol(kA, *c.multiplexed);
        if (c.streamLimit > 0) s.limitStreams(kA, c.streamLimit);
        for (O o : c.outcomes) {
            s.started(Scheduler::Request{kA + "/x", kA, {0}, false});
            s.ended(kA, false, o, std::nullopt, std::chrono::steady_clock::now());
        }
        EXPECT_EQ(s.window(kA), c.want) << c.name;
        EXPECT_EQ(s.window(kB), 5u) << c.name << ": another host";
    }
}

// The candidates of one listing: links to two hosts.
Scheduler twoHosts(int perHost) {
    Scheduler s(Scheduler::Bounds{});
    std::vector<std::string> v;
    for (int i = 0; i < perHost; ++i) {
        v.push_back(kA + "/a" + std::to_string(i));
        v.push_back(kB + "/b" + std::to_string(i));
    }
    s.addListing(kA + "/", links(v), {}, {});
    return s;
}

TEST(Scheduler, AFullHostDoesNotHoldAnotherBack) {
    Scheduler s = twoHosts(10);
    const auto now = std::chrono::steady_clock::now();
    const auto first = drain(s, now);
    // Five to each (the HTTP/1.1 cap before the protocol is known), in page order.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(first.front(), kA + "/a0");
    EXPECT_EQ(s.running(kA), 5u);
    EXPECT_EQ(s.running(kB), 5u);
    // b pushes back and waits out its Retry-After; a goes on.
    s.ended(kB, false, Scheduler::Outcome::PushBack, 2s, now);
    s.ended(kA, false, Scheduler::Outcome::Success, std::nullopt, now);
    EXPECT_EQ(drain(s, now), std::vector<std::string>{kA + "/a5"});
    for (int i = 0; i < 4; ++i) s.ended(kB, false, Scheduler::Outcome::Success, std::nullopt, now);
    EXPECT_TRUE(drain(s, now + 1s).empty()) << "b waits out its Retry-After";
    // After it, b's window (halved to 2, grown by successes) lets the waiting ones go, first in page order.
    const auto later = drain(s, now + 3s);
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
    EXPECT_EQ(drain(s, std::chrono::steady_clock::now()), (std::vector<std::string>{kA + "/big", kA + "/dir/", kA + "/late/", kA + "/small1"}));
}

TEST(Scheduler, BoundsStopTheLookAhead) {
    struct Case {
        const char* name;
        Scheduler::Bounds bounds;
        std::int64_t pageBytes;
        std::size_t want;
    };
    const Case cases[] = {
        {"nodes fetched ahead: one place left for the walk", {3, kMaxHeldPageBytes, 64}, 0, 2},
        {"descriptors", {256, kMaxHeldPageBytes, 4}, 0, 4},
        {"page bytes", {256, std::int64_t{1} << 20, 64}, (std::int64_t{1} << 20) - 100, 0},
    };
    for (const auto& c : cases) {
        Scheduler s = [&] {
            Scheduler t(c.bounds);
            std::vector<std::string> v;
            for (int i = 0; i < 40; ++i) v.push_back(kA + "/f" + std::to_string(i));
            t.addListing(kA + "/", links(v), {}, {});
            t.learnProtocol(kA, true);
            return t;
        }();
        s.notePageBytes(c.pageBytes);
        EXPECT_EQ(drain(s, std::chrono::steady_clock::now()).size(), c.want) << c.name;
    }
}

TEST(Scheduler, TakenURLsAreNotRequestedAgain) {
    Scheduler s(Scheduler::Bounds{});
    s.addListing(kA + "/", links({"x", "y", "x", "./y"}), {}, {});
    EXPECT_EQ(drain(s, std::chrono::steady_clock::now(), {kA + "/x"}), std::vector<std::string>{kA + "/y"});
}

}  // namespace
}  // namespace tw::fetch::detail
