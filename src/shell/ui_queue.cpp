#include "shell/ui_queue.h"

namespace tw::shell {

void UiQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(fn));
    }
    if (wake_) wake_();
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
