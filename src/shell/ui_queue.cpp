#include "shell/ui_queue.h"

namespace tw::shell {

void UiQueue::post(std::function<void()> fn) {
    bool wasEmpty = false;
    {
        std::lock_guard lock(mutex_);
        wasEmpty = pending_.empty();
        pending_.push_back(std::move(fn));
    }
    // A wake-up is already on its way while anything is pending, so only the first post
    // after a drain sends one. A download posts once per chunk; one X event each would
    // cost the worker a round trip to the server for nothing.
    if (wasEmpty && wake_) wake_();
}

std::size_t UiQueue::drain() {
    std::vector<std::function<void()>> batch;
    {
        // Run nothing under the lock, so that a running function may post another.
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
    }
    for (auto& fn : batch) fn();
    return batch.size();
}

}  // namespace tw::shell
