// The UI thread and its display for tests: keeps the functions handed over with runOnUI
// and runs them, against this recorder as their Display, when the test says so,
// recording every display action as text.
//
// Actions: "status:<text>", "progress:<value>" (shortest decimal form that reads back
// as the same double: 0.1, 0.55, 1), "busy", "hide", "enable:Install", "disable:Run",
// "dialog:<message>". Actions called inside a handed-over function are grouped per
// function (batches()); actions called directly, as the tap handler does on the UI
// thread, are kept apart (direct()). An action called on any thread but the one that
// made the recorder is recorded as "WRONG THREAD <action>", so it fails any comparison.
// Pass the recorder as the Display of what runs on the UI thread (onInstallTapped).
//
// To tell when a run has handed over its last action without running anything, each
// handed-over function is also run once, at the moment it is handed over, against a
// scratch log on the handing thread. Handed-over functions must therefore do nothing
// but call the Display they are given, which is all the install run ever hands over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workflow/ui.h"

namespace tw::test {

class UiRecorder : public workflow::UiThread, public workflow::Display {
public:
    UiRecorder();

    void runOnUI(workflow::DisplayFn fn) override;
    using workflow::Display::setStatus;
    // Recorded as "status:TEXT", or "quiet status:TEXT" for one a screen reader is not told.
    void setStatus(const std::string& text, workflow::Speech speech) override;
    void setProgress(double fraction) override;
    void showBusy() override;
    void hideProgress() override;
    void setEnabled(workflow::Button button, bool enabled) override;
    void showErrorDialog(const Error& error) override;

    // Runs the oldest queued function; false when none is queued.
    bool runNext();
    // Runs queued functions until none is left, including any handed over meanwhile;
    // returns how many ran.
    std::size_t runAll();
    std::size_t pending() const;

    // How many functions that enable "Install/ Update" have been handed over. The
    // install run hands that over last, so it counts the runs that have finished
    // handing over their work.
    std::size_t installEnablesPosted() const;
    // Waits until installEnablesPosted() >= n; false after the timeout.
    bool waitForInstallEnablesPosted(std::size_t n,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

    using Batch = std::vector<std::string>;
    // The actions of each handed-over function that has run, in the order they ran.
    std::vector<Batch> batches() const;
    // The actions called directly, outside a handed-over function.
    Batch direct() const;
    // Forgets the recorded actions (not the queue).
    void clearLog();

private:
    void record(std::string action);

    const std::thread::id uiThread_;
    mutable std::mutex mu_;
    mutable std::condition_variable posted_;
    std::deque<workflow::DisplayFn> queue_;
    std::size_t installEnablesPosted_ = 0;
    std::vector<Batch> batches_;
    Batch direct_;
    bool inBatch_ = false;
};

}  // namespace tw::test
