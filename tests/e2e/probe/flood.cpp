#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "hooks.h"

namespace tw::e2e {

void startFlood(workflow::UiThread& ui) {
    const char* hz = std::getenv("TW_E2E_FLOOD_HZ");
    if (hz == nullptr || *hz == '\0') return;
    char* end = nullptr;
    const long rate = std::strtol(hz, &end, 10);
    if (*end != '\0' || rate <= 0 || rate > 1000000) {
        std::fprintf(stderr, "tarnwhistle-e2e: TW_E2E_FLOOD_HZ must be a positive whole number, not %s\n", hz);
        return;
    }
    // Detached: like an install worker, it runs until the process ends with _exit.
    std::thread([&ui, rate] {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::nanoseconds(1000000000 / rate);
        auto next = Clock::now();
        for (unsigned long long i = 0;; ++i) {
            // Copies captured by value, each text long enough to live on the heap, as the
            // install run's own status texts and fractions are handed over.
            if (i % 2 == 0) {
                std::string text = "flood: update " + std::to_string(i) + " of the display";
                ui.runOnUI([text](workflow::Display& d) { d.setStatus(text); });
            } else {
                const double fraction = static_cast<double>(i % 2000) / 2000.0;
                ui.runOnUI([fraction](workflow::Display& d) { d.setProgress(fraction); });
            }
            // Absolute deadlines hold the average rate whatever each sleep oversleeps.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }).detach();
}

}  // namespace tw::e2e
