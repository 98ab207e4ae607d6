// Which losses a connection's counters show as the link's own, over timelines of samples
// made up as the kernel would count them.
#include "loss_reading.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::fetch::detail {
namespace {

using std::chrono::milliseconds;

struct Timeline {
    const char* what;
    int rttMs;              // the path's round trip, as both estimates give it
    int segmentsPerRtt;     // what the connection receives
    int sampleEveryMs;      // how often the run looks
    std::vector<int> lossAtMs;
    int queuedRttMs = 0;    // the receiver's estimate at each loss, when a queue has grown
    std::uint64_t counted;  // losses of the link's own at the end
};

std::uint64_t replay(const Timeline& t) {
    LossReading reading;
    const TimePoint start{std::chrono::hours(1)};
    std::uint64_t segments = 0, outOfOrder = 0, counted = 0;
    std::size_t nextLoss = 0;
    const int endMs = (t.lossAtMs.empty() ? 0 : t.lossAtMs.back()) + 2 * t.sampleEveryMs;
    for (int ms = 0; ms <= endMs; ms += t.sampleEveryMs) {
        segments += static_cast<std::uint64_t>(t.segmentsPerRtt) * t.sampleEveryMs / t.rttMs;
        bool lossNow = false;
        for (; nextLoss < t.lossAtMs.size() && t.lossAtMs[nextLoss] <= ms; ++nextLoss) {
            ++outOfOrder;
            lossNow = true;
        }
        const int receiveRtt = lossNow && t.queuedRttMs ? t.queuedRttMs : t.rttMs;
        counted = reading.add({start + milliseconds(ms), milliseconds(receiveRtt), milliseconds(t.rttMs), segments,
                               outOfOrder});
    }
    return counted;
}

TEST(LossReading, CountsTheLinksOwnLossesAndNotAQueuesOrAShortPaths) {
    const std::vector<Timeline> cases = {
        {"a loss at a small window", 100, 20, 100, {500}, 0, 1},
        {"a lone loss at a big window is a queue that overflowed", 100, 400, 100, {500}, 0, 0},
        {"three losses within ten round trips at a big window", 100, 400, 100, {500, 800, 1100}, 0, 1},
        {"three losses at a big window, seconds apart", 100, 400, 100, {500, 2000, 3500}, 0, 0},
        {"a loss while the round trip has grown", 100, 20, 100, {500}, 200, 0},
        {"losses at a small window over a round trip under 2 ms", 1, 20, 10, {50, 100, 150}, 0, 0},
        {"losses in one round trip count once", 100, 20, 20, {500, 520, 540}, 0, 1},
        {"samples three round trips apart still read the window per round trip", 100, 30, 300, {900}, 0, 1},
        {"each loss a round trip apart at a small window counts", 100, 20, 100, {500, 700, 900}, 0, 3},
    };
    for (const Timeline& t : cases) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(replay(t), t.counted);
    }
}

}  // namespace
}  // namespace tw::fetch::detail
