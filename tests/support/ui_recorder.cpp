/*
 * Queues display functions from any thread and replays them one at a time, turning each display
 * call into a line of text. Every setter ends in record(), which picks the destination: a scratch
 * log during the trial run in runOnUI(), the current batch while runNext() is running a function,
 * or the direct log otherwise. One mutex guards the queue, the logs and the counter, and is
 * released while a function runs.
 */
#include "support/ui_recorder.h"

#include <algorithm>
#include <charconv>
#include <utility>

namespace tw::test {

namespace {

// Set on a thread while it runs a handed-over function against a scratch log.
thread_local std::vector<std::string>* tlsProbe = nullptr;

// 64 bytes are ample: the shortest form of a double takes at most 24 characters.
std::string shortest(double value) {
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

const char* buttonName(workflow::Button button) {
    switch (button) {
        case workflow::Button::Install:
            return "Install";
        case workflow::Button::Run:
            return "Run";
    }
    return "?";
}

}  // namespace

UiRecorder::UiRecorder() : uiThread_(std::this_thread::get_id()) {}

// The trial runs on a copy, leaving the queued function's own captured values as they were. The
// previous probe is put back afterwards, so a nested hand-over does not disturb an outer trial.
void UiRecorder::runOnUI(workflow::DisplayFn fn) {
    std::vector<std::string> probe;
    {
        auto copy = fn;
        std::vector<std::string>* const outer = tlsProbe;
        tlsProbe = &probe;
        copy(*this);
        tlsProbe = outer;
    }
    const bool enablesInstall = std::find(probe.begin(), probe.end(), "enable:Install") != probe.end();
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (enablesInstall) ++installEnablesPosted_;
    posted_.notify_all();
}

void UiRecorder::record(std::string action) {
    // Checked before the thread test, because trial runs happen on the handing thread and must not
    // be marked as wrong.
    if (tlsProbe != nullptr) {
        tlsProbe->push_back(std::move(action));
        return;
    }
    if (std::this_thread::get_id() != uiThread_) action = "WRONG THREAD " + action;
    std::lock_guard lock(mu_);
    if (inBatch_) {
        batches_.back().push_back(std::move(action));
    } else {
        direct_.push_back(std::move(action));
    }
}

void UiRecorder::setStatus(const std::string& text, workflow::Speech speech) {
    record((speech == workflow::Speech::Quiet ? "quiet status:" : "status:") + text);
}
void UiRecorder::setProgress(double fraction) { record("progress:" + shortest(fraction)); }
void UiRecorder::showBusy() { record("busy"); }
void UiRecorder::hideProgress() { record("hide"); }
void UiRecorder::setEnabled(workflow::Button button, bool enabled) {
    record(std::string(enabled ? "enable:" : "disable:") + buttonName(button));
}
void UiRecorder::showErrorDialog(const Error& error) { record("dialog:" + error.message()); }

bool UiRecorder::runNext() {
    workflow::DisplayFn fn;
    {
        std::lock_guard lock(mu_);
        if (queue_.empty()) return false;
        fn = std::move(queue_.front());
        queue_.pop_front();
        // The batch is opened under the same lock that sets inBatch_, so record() finds one to
        // append to. A function that calls nothing leaves an empty batch.
        batches_.emplace_back();
        inBatch_ = true;
    }
    // Run without the lock, so the function may hand over another.
    fn(*this);
    std::lock_guard lock(mu_);
    inBatch_ = false;
    return true;
}

std::size_t UiRecorder::runAll() {
    std::size_t n = 0;
    while (runNext()) ++n;
    return n;
}

std::size_t UiRecorder::pending() const {
    std::lock_guard lock(mu_);
    return queue_.size();
}

std::size_t UiRecorder::installEnablesPosted() const {
    std::lock_guard lock(mu_);
    return installEnablesPosted_;
}

bool UiRecorder::waitForInstallEnablesPosted(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate is tested before waiting, so a count already reached returns at once.
    return posted_.wait_for(lock, timeout, [&] { return installEnablesPosted_ >= n; });
}

std::vector<UiRecorder::Batch> UiRecorder::batches() const {
    std::lock_guard lock(mu_);
    return batches_;
}

UiRecorder::Batch UiRecorder::direct() const {
    std::lock_guard lock(mu_);
    return direct_;
}

// installEnablesPosted_ is kept too, so waits go on counting from the recorder's creation.
void UiRecorder::clearLog() {
    std::lock_guard lock(mu_);
    batches_.clear();
    direct_.clear();
}

}  // namespace tw::test
