// The queue behind runOnUI: any thread hands a function to the UI thread, which runs the
// handed-over functions between passes of its event loop, in the order they arrived.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace tw::shell {

class UiQueue {
public:
    // Called from the posting thread when a post finds the queue empty, so that a loop
    // sleeping for events wakes up (glfwPostEmptyEvent). While functions are pending a
    // wake-up has been sent since the last drain. Set once, before any other thread posts.
    void setWake(std::function<void()> wake) { wake_ = std::move(wake); }

    // Any thread. Never blocks on the UI thread, never runs `fn` in place; no bound.
    void post(std::function<void()> fn);

    // UI thread. Runs what was queued when it was called, oldest first, and returns how
    // many ran. Functions posted while it runs wait for the next drain.
    std::size_t drain();

private:
    std::mutex mutex_;
    std::vector<std::function<void()>> pending_;
    std::function<void()> wake_;
};

}  // namespace tw::shell
