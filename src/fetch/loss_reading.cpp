#include "loss_reading.h"

#include <algorithm>

namespace tw::fetch::detail {

// A run of segments that arrived out of order is a segment lost and sent again, counted
// once per round trip. What counts is a loss while the connection carried a small window
// (fewer than kWindowLimited segments in its last round trip), or one of several close
// together. A lone loss at a big window, or one while the round trip had grown well
// beyond the least seen, is a queue that overflowed.
std::uint64_t LossReading::add(const Sample& s) {
    if (s.receiveRtt.count() > 0 && (leastRtt_.count() == 0 || s.receiveRtt < leastRtt_)) leastRtt_ = s.receiveRtt;
    const Duration rtt = std::max(s.receiveRtt, s.rtt);
    // Segments per round trip: over the last whole round, and the one going on. Samples
    // come when the run waits, which may be several round trips apart: a round's count is
    // scaled to one round trip. Before the first sample, all the connection received
    // counts as one round.
    if (!started_) {
        started_ = true;
        lastRound_ = s.segmentsIn;
        roundStart_ = s.at;
        roundSegments_ = s.segmentsIn;
    } else if (const Duration took = s.at - roundStart_; took >= rtt && rtt.count() > 0) {
        lastRound_ = (s.segmentsIn - roundSegments_) * static_cast<std::uint64_t>(rtt.count()) /
                     static_cast<std::uint64_t>(took.count());
        roundStart_ = s.at;
        roundSegments_ = s.segmentsIn;
    }
    const std::uint64_t window = std::max(lastRound_, s.segmentsIn - roundSegments_);
    if (s.outOfOrder > outOfOrder_ && (lastLoss_ == TimePoint{} || s.at - lastLoss_ >= rtt)) {
        lastLoss_ = s.at;
        // Without a measured round trip, nothing can be told.
        const bool queued = s.receiveRtt.count() == 0 || s.receiveRtt > leastRtt_ * 3 / 2 + std::chrono::milliseconds(5);
        if (!queued && leastRtt_ >= kShortRoundTrip) {
            std::rotate(recentLosses_.begin(), recentLosses_.begin() + 1, recentLosses_.end());
            recentLosses_.back() = s.at;
            const TimePoint first = recentLosses_.front();
            const bool closeTogether = first != TimePoint{} && s.at - first <= rtt * kLossSpan;
            if (window < kWindowLimited || closeTogether) ++losses_;
        }
    }
    outOfOrder_ = s.outOfOrder;
    return losses_;
}

}  // namespace tw::fetch::detail
