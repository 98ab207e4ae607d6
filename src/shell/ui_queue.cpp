#include "shell/ui_queue.h"

namespace tw::shell {

void UiQueue::post(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(fn));
        // Only a loop that sleeps without a time limit needs waking. A download posts
        // once per chunk; an X event for each would keep three processes switching on
        // every chunk while the loop, polling at its frame rate, would drain them anyway.
        wake = wakeArmed_;
        wakeArmed_ = false;
    }
    if (wake && wake_) wake_();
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

bool UiQueue::armWake() {
    std::lock_guard lock(mutex_);
    if (!pending_.empty()) return false;
    wakeArmed_ = true;
    return true;
}

}  // namespace tw::shell
