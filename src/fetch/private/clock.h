// The fetch module's clock, a seam of its own: the mirror's engine reads the time and
// waits through it, so that a simulation can run the engine in virtual time.
#pragma once
#ifndef TW_FETCH_PRIVATE
#error "private to the fetch module"
#endif

#include <chrono>

namespace tw::fetch::detail {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    // Waits, doing nothing else meanwhile.
    virtual void sleepFor(Duration d) = 0;
};

// The machine's monotonic clock.
Clock& systemClock();

}  // namespace tw::fetch::detail
