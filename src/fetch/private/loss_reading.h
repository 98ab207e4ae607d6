// What one connection shows of its link, read from the kernel's counters for it
// (TCP_INFO) sample by sample: how many of the segments it lost were the link's own,
// losses that hold its window down whatever it sends. Those make the streams spread
// over more connections; a queue that overflowed does not, as more connections would
// only fill it faster.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <array>
#include <chrono>
#include <cstdint>

#include "clock.h"

namespace tw::fetch::detail {

class LossReading {
public:
    // One sample of the connection's counters.
    struct Sample {
        TimePoint at;
        std::chrono::microseconds receiveRtt{0};  // the receiver's estimate (tcpi_rcv_rtt), 0 before one
        std::chrono::microseconds rtt{0};         // the sender's smoothed estimate (tcpi_rtt)
        std::uint64_t segmentsIn = 0;             // tcpi_segs_in
        std::uint64_t outOfOrder = 0;             // segments that arrived out of order (tcpi_rcv_ooopack)
    };

    // Reads one sample; returns the losses of the link's own counted so far.
    std::uint64_t add(const Sample& s);

    // Segments per round trip below which a window is small enough to have been held
    // down by losses of the link's own: a loss of one segment in a few hundred allows no
    // more than a few dozen.
    static constexpr std::uint64_t kWindowLimited = 64;
    // Over a round trip shorter than this (the same machine, a LAN) even a small window
    // carries tens of MB/s, so a loss there holds nothing down; more connections would
    // only ask again for what was in flight.
    static constexpr std::chrono::milliseconds kShortRoundTrip{2};
    // A queue that overflows drops segments once per cycle of the sender's window, which
    // takes many round trips to grow back; a link that loses segments of its own goes on
    // losing them every few round trips. This many losses within kLossSpan round trips
    // are the link's, whatever the window: a window still large from the connection's
    // start would otherwise hide a lossy link for seconds, until the losses had brought
    // it down.
    static constexpr int kLossesInASpan = 3;
    static constexpr int kLossSpan = 10;

private:
    std::uint64_t outOfOrder_ = 0;
    std::uint64_t losses_ = 0;
    std::chrono::microseconds leastRtt_{0};
    TimePoint lastLoss_{};
    // The last kLossesInASpan losses that were not a queue's, oldest first.
    std::array<TimePoint, kLossesInASpan> recentLosses_{};
    bool started_ = false;
    TimePoint roundStart_{};
    std::uint64_t roundSegments_ = 0;
    std::uint64_t lastRound_ = 0;
};

}  // namespace tw::fetch::detail
