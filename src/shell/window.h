// The real window: GLFW for the window, its OpenGL context and input; Dear ImGui to
// rasterise text and draw the frame from the MainWindow model. UI thread (the main
// thread) only, except wake().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "shell/app_metadata.h"
#include "shell/frame_info.h"
#include "shell/main_window.h"
#include "shell/ui_queue.h"

namespace tw::shell {

class Window {
public:
    // Starts the toolkit, fixes the dark theme and creates the window, hidden, with
    // `title`, the initial size and the identifier of `metadata` as its X11 class. Wires
    // the UI queue's wake. `keptProgram`: the program cache file's bytes from the last
    // start (empty: none; see programToKeep). Call it before any other thread starts: it
    // changes the process's environment for a moment.
    static Result<std::unique_ptr<Window>> create(std::string_view title, const AppMetadata& metadata,
                                                  MainWindow& model, UiQueue& queue, std::string_view keptProgram);

    // The program cache file's bytes for the next start, for the caller to store where
    // it will hand them to create(); empty when there is nothing new to keep.
    std::string programToKeep() const;
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Gives the window its content: the widgets of `model` over the compiled-in
    // background picture, stretched with smooth scaling. Without it the window shows only
    // the theme's background colour (and dialogs).
    void setContent();

    // The window's icon, in the sizes `property` holds (picture.h: windowIconProperty;
    // a task bar picks the one it needs).
    void setIcon(const std::vector<std::uint32_t>& property);

    // The desktop's startup notification id for this start (DESKTOP_STARTUP_ID): the
    // window carries it from before it is mapped, so that the window manager knows which
    // sequence it ends, and ends the sequence itself once its first frame is shown (some
    // window managers leave that to the program). An unusable id (startup_notification.h)
    // is passed over. Call it before run().
    void setStartupId(const std::string& id);

    // Another start of the program handed over to this one: the window comes forward with
    // the keyboard focus, and that start's sequence (`startupId`; empty: none) ends. UI
    // thread; before the first frame both happen as the window appears.
    void present(const std::string& startupId);

    // Called after each frame has been presented (the first one included). Observers
    // are called in the order they were added.
    void addFrameObserver(std::function<void(const FrameInfo&)> observer);

    // Shows the window and runs the event loop until the window is closed, or destroyed
    // by another client. The window takes the keyboard focus as soon as it is viewable,
    // also where no window manager gives it. `whenShown`
    // runs once, on the UI thread, right after the first frame has been presented: for
    // work the first frame need not wait for.
    void run(const std::function<void()>& whenShown = {});

    // Any thread: wakes the event loop.
    static void wake();

private:
    struct Impl;
    // The toolkit's input callbacks, which reach the window's state through Impl.
    friend struct WindowInput;

    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell
