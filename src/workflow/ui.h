// What the install run needs from the window.
//
// The workflow never touches a widget. Two interfaces keep apart what any thread may
// do and what only the UI thread may:
//   UiThread  runOnUI: any thread hands a function to the UI thread.
//   Display   the window's operations. The UI thread passes its Display to each
//             handed-over function; no other thread ever holds one.
// So a worker holds a UiThread and captures values; it has nothing it must not call.
// The window implements both (app/window_ui.h); tests implement a recorder that keeps
// the handed-over functions and runs them on demand (tests/support/ui_recorder.h).
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace tw::workflow {

enum class Button { Install, Run };

// Whether a screen reader is told a status: each one is, but for a running count that
// the progress bar already shows.
enum class Speech { Spoken, Quiet };

// UI thread only.
class Display {
public:
    virtual ~Display() = default;
    void setStatus(const std::string& text) { setStatus(text, Speech::Spoken); }
    virtual void setStatus(const std::string& text, Speech speech) = 0;
    virtual void setProgress(double fraction) = 0;
    virtual void showBusy() = 0;
    virtual void hideProgress() = 0;
    virtual void setEnabled(Button button, bool enabled) = 0;
    virtual void showErrorDialog(const Error& error) = 0;
};

// A change to the window, made on the UI thread.
using DisplayFn = std::function<void(Display&)>;

// Any thread.
class UiThread {
public:
    virtual ~UiThread() = default;
    // Hands `fn` to the UI thread and returns at once; never runs it in place. Functions
    // run one at a time, in the order they were handed over.
    virtual void runOnUI(DisplayFn fn) = 0;
};

}  // namespace tw::workflow
