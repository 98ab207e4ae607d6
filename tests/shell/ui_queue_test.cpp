#include "shell/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw::shell {
namespace {

TEST(UiQueue, KeepsEachThreadsOrderAndLosesNothing) {
    UiQueue queue;
    std::atomic<int> wakes{0};
    queue.setWake([&] { ++wakes; });
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::vector<int>> seen(kThreads);  // touched only by the draining thread
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) queue.post([&seen, t, i] { seen[t].push_back(i); });
        });
    }
    std::size_t ran = 0;
    // Drain while the posters run, as the UI thread would.
    while (ran < static_cast<std::size_t>(kThreads * kEach)) ran += queue.drain();
    for (auto& th : threads) th.join();
    EXPECT_EQ(queue.drain(), 0u);
    // Every batch that was drained had been announced by at least one wake-up.
    EXPECT_GE(wakes.load(), 1);
    EXPECT_LE(wakes.load(), kThreads * kEach);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(UiQueue, WakesOnceForEachBatchBetweenDrains) {
    UiQueue queue;
    int wakes = 0;
    queue.setWake([&] { ++wakes; });
    queue.post([] {});
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.drain(), 3u);
    queue.post([] {});
    EXPECT_EQ(wakes, 2);
    // A function that posts while it is being drained needs its own wake-up: the loop
    // may otherwise sleep with work pending.
    queue.post([&] { queue.post([] {}); });
    EXPECT_EQ(queue.drain(), 2u);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(queue.drain(), 1u);
}

TEST(UiQueue, PostedFromTheUiThreadWaitsForTheNextDrain) {
    UiQueue queue;
    std::vector<std::string> log;
    queue.post([&] {
        log.push_back("a");
        queue.post([&] { log.push_back("c"); });
    });
    queue.post([&] { log.push_back("b"); });
    EXPECT_TRUE(log.empty());  // posting never runs in place
    EXPECT_EQ(queue.drain(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UiQueue, PostWhileAnotherThreadDrainsDoesNotBlockOnTheRunningFunction) {
    UiQueue queue;
    std::atomic<bool> release{false};
    std::atomic<bool> running{false};
    queue.post([&] {
        running = true;
        while (!release) std::this_thread::yield();
    });
    std::thread ui([&] { queue.drain(); });
    while (!running) std::this_thread::yield();
    // The drain is inside a function; a post must still return.
    queue.post([] {});
    release = true;
    ui.join();
    EXPECT_EQ(queue.drain(), 1u);
}

}  // namespace
}  // namespace tw::shell
