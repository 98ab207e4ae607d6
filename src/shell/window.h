// The real window: GLFW for the window, its OpenGL context and input; Dear ImGui to
// rasterise text and draw the frame from the MainWindow model. UI thread (the main
// thread) only, except wake().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "shell/assets/assets.h"
#include "shell/layout.h"
#include "shell/main_window.h"
#include "shell/picture.h"
#include "shell/ui_queue.h"

namespace tw::shell {

// What one drawn frame showed, for instrumented builds.
struct FrameInfo {
    Size windowSize;  // pixels
    float scale = 1;
    float lineHeight = 0;  // of the regular font
    Layout layout;
    std::optional<DialogLayout> dialog;  // the newest dialog
    // The dialogs' title and button text in the desktop's language.
    std::string_view dialogTitle;
    std::string_view dialogOkText;
    // Where the content area's top left is on the screen, and whether the window has the
    // input focus.
    Point screenOrigin;
    bool focused = false;
};

class Window {
public:
    // Starts the toolkit with the registered metadata, fixes the dark theme and creates
    // the window, hidden, with `title` and the initial size. Wires the UI queue's wake.
    static Result<std::unique_ptr<Window>> create(std::string_view title, MainWindow& model, UiQueue& queue);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Gives the window its content: the widgets of `model` over `background`, which is
    // stretched with smooth scaling. Without it the window shows only the theme's
    // background colour (and dialogs).
    void setContent(const MipChain& background);

    // Called after each frame has been presented (the first one included). Observers
    // are called in the order they were added.
    void addFrameObserver(std::function<void(const FrameInfo&)> observer);

    // Shows the window and runs the event loop until the window is closed.
    void run();

    // Any thread: wakes the event loop.
    static void wake();

    struct Impl;

private:
    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::shell
