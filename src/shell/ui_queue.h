// The queue behind runOnUI: any thread hands a function to the UI thread, which runs the
// handed-over functions between passes of its event loop, in the order they arrived.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tw::shell {

class UiQueue {
public:
    // Wakes a loop that sleeps for events (glfwPostEmptyEvent). Called from a posting
    // thread, outside the lock. Set once, before any other thread posts.
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

    // Any thread. Never blocks on the UI thread, never runs `fn` in place; no bound.
    // Wakes the loop only when it has said it is about to sleep (armWake).
    void post(std::function<void()> fn);

    // UI thread. Runs what was queued when it was called, oldest first, and returns how
    // many ran. Functions posted while it runs wait for the next drain.
    std::size_t drain();

    // UI thread, right before sleeping with no time limit. False when something is
    // already pending (don't sleep: drain it); otherwise the next post wakes the loop.
    // A loop that sleeps with a time limit need not arm: posts then cost no wake-up.
    bool armWake();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    bool wakeArmed_ = false;
    std::function<void()> wake_;
};

}  // namespace tw::shell
