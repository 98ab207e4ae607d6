#include "shell/ui_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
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
    // Nobody armed a wake-up: a draining loop is never woken.
    EXPECT_EQ(wakes.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(UiQueue, WakesASleepingLoopOnceAndAPollingLoopNever) {
    UiQueue queue;
    int wakes = 0;
    queue.setWake([&] { ++wakes; });
    // A loop polling at its frame rate has not armed: posts cost no wake-up.
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 0);
    // Work is pending, so the loop must not go to sleep.
    EXPECT_FALSE(queue.armWake());
    EXPECT_EQ(queue.drain(), 2u);
    // About to sleep: the first post wakes it, later ones don't need to.
    EXPECT_TRUE(queue.armWake());
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(queue.drain(), 2u);
    EXPECT_TRUE(queue.armWake());
    EXPECT_TRUE(queue.armWake());  // arming twice still wakes once
    queue.post([] {});
    queue.post([] {});
    EXPECT_EQ(wakes, 2);
}

TEST(UiQueue, ASleepingLoopIsWokenByAnotherThread) {
    // The loop's side: arm, then sleep until woken; the worker posts once.
    UiQueue queue;
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
    queue.setWake([&] {
        std::lock_guard lock(m);
        woken = true;
        cv.notify_one();
    });
    ASSERT_TRUE(queue.armWake());
    std::thread worker([&] { queue.post([] {}); });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return woken; });
    }
    worker.join();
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
