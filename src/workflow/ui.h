// What the install run needs from the window.
//
// The workflow never touches a widget. A worker thread hands every change to the UI
// thread with runOnUI; the handed-over function then calls the other operations, which
// are valid on the UI thread only. The window implements this interface; tests
// implement a recorder that keeps the handed-over functions and runs them on demand.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tw::workflow {

enum class Button { Install, Run };

class Ui {
public:
    virtual ~Ui() = default;

    // Hands `fn` to the UI thread and returns at once; never runs it in place.
    // Any thread. Functions run one at a time, in the order they were handed over.
    virtual void runOnUI(std::function<void()> fn) = 0;

    // UI thread only.
    virtual void setStatus(const std::string& text) = 0;
    virtual void setProgress(double fraction) = 0;
    virtual void showBusy() = 0;
    virtual void hideProgress() = 0;
    virtual void setEnabled(Button button, bool enabled) = 0;
    virtual void showErrorDialog(const Error& error) = 0;
};

}  // namespace tw::workflow
