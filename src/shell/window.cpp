// The window and its event loop: GLFW for the window, its OpenGL context and input;
// the painter draws each frame. Sections: the window's state; the frame; input; the
// event loop; creation.
#include "shell/window.h"

#include <GLFW/glfw3.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/environment.h"
#include "shell/background.h"
#include "shell/background_levels.h"
#include "shell/fonts.h"
#include "shell/painter.h"
#include "shell/startup_notification.h"
#include "shell/startup_trace.h"
#include "shell/theme.h"
#include "shell/x11_window.h"

namespace tw::shell {

// ---- the window's state -------------------------------------------------------------

struct Window::Impl {
    MainWindow& model;
    UiQueue& queue;
    GLFWwindow* window = nullptr;
    std::unique_ptr<Painter> painter;
    texts::DialogTexts dialogTexts;
    std::vector<std::function<void(const FrameInfo&)>> observers;
    double lastFrame = 0;
    bool drawing = false;
    bool shown = false;
    // Something may look different since the last frame: input, a handed-over function,
    // the window moved. Other wake-ups (a property the window manager set, a size it
    // refused) draw nothing.
    bool frameOwed = true;
    // The keyboard focus has been asked for, once the window became viewable.
    bool focusAsked = false;
    // This start's startup notification id, and the sequences of later starts that
    // handed over before the first frame: ended once it is shown.
    std::string startupId;
    std::vector<std::string> sequencesToEnd;
    // The X server time of the player's action that started this start (from its
    // startup id; 0: unknown), for the window manager to weigh the first focus request.
    std::uint32_t startTime = 0;
    Size enforcedMin{0, 0};
    // The size the window had, and the minimum it was to grow to, when it last asked to
    // grow: while both stay the same, the window manager has refused, and is not asked
    // again.
    struct GrowRequest {
        Size from;
        Size min;
        friend bool operator==(const GrowRequest&, const GrowRequest&) = default;
    };
    std::optional<GrowRequest> lastGrow;
    // Which of the picture's levels the texture holds, and the full-size one's decode.
    Background background{embeddedBackgroundLevels(), decodeCompiledInBackground};
    // The last frame's layout, which the pointer reuses while nothing it is made from
    // has changed.
    FrameLayoutCache layouts;

    Impl(MainWindow& m, UiQueue& q) : model(m), queue(q) {}

    float scale() const {
        float x = 1, y = 1;
        glfwGetWindowContentScale(window, &x, &y);
        return x > 0 ? x : 1.0f;
    }
    Size framebufferSize() const {
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        return {static_cast<float>(w), static_cast<float>(h)};
    }
    const FontMetrics& fonts() const { return painter->fonts(); }

    // The layout at the window's size and scale now, the fonts rasterised for it.
    const FrameLayout& layout() {
        const float s = scale();
        painter->ensureFonts(s);
        return layouts.layout(model, fonts(), dialogTexts, framebufferSize(), s);
    }
    Point cursor() const {
        double x = 0, y = 0;
        glfwGetCursorPos(window, &x, &y);
        int ww = 1, wh = 1;
        glfwGetWindowSize(window, &ww, &wh);
        const Size fb = framebufferSize();
        return {static_cast<float>(x) * fb.w / static_cast<float>(std::max(ww, 1)),
                static_cast<float>(y) * fb.h / static_cast<float>(std::max(wh, 1))};
    }

    // The background's texture, made anew when the picture drawn over `drawn` needs
    // levels it lacks.
    void updateBackground(Size drawn) {
        if (std::optional<TextureLevels> levels = background.texture(drawn)) painter->setBackground(*levels);
    }

    void enforceMinimumSize(Size min);
    void endStartupSequences();
    std::uint32_t userTime(const std::string& id) const { return startupTimestamp(id).value_or(0); }
    // A WarmUp frame is not to be seen (Painter::paint), and is not presented.
    void drawFrame(Painter::Pass pass = Painter::Pass::Shown);
};

// ---- the frame ----------------------------------------------------------------------

void Window::Impl::enforceMinimumSize(Size min) {
    const int minW = static_cast<int>(std::ceil(min.w));
    const int minH = static_cast<int>(std::ceil(min.h));
    if (!(min == enforcedMin)) {
        enforcedMin = min;
        glfwSetWindowSizeLimits(window, minW > 0 ? minW : GLFW_DONT_CARE, minH > 0 ? minH : GLFW_DONT_CARE,
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
    }
    // The limits are a hint to the window manager. Without one (Xvfb, a bare X server)
    // nothing stops a client from making the window smaller: grow it back ourselves,
    // checked on every frame, since a resize can come at any time. A window manager may
    // refuse (a tiling one keeps the window in its tile): the layout then keeps the
    // controls in view, and the same request is not made again, since each refusal
    // would wake another frame and another request, a core's worth of them.
    int w = 0, h = 0;
    glfwGetWindowSize(window, &w, &h);
    if (w >= minW && h >= minH) {
        lastGrow.reset();
        return;
    }
    const GrowRequest request{{static_cast<float>(w), static_cast<float>(h)}, min};
    if (lastGrow == request) return;
    lastGrow = request;
    glfwSetWindowSize(window, std::max(w, minW), std::max(h, minH));
}

void Window::Impl::endStartupSequences() {
    if (!startupId.empty()) sendX11StartupMessage(startupRemoveMessage(startupId));
    startupId.clear();
    for (const std::string& id : sequencesToEnd) sendX11StartupMessage(startupRemoveMessage(id));
    sequencesToEnd.clear();
}

void Window::Impl::drawFrame(Painter::Pass pass) {
    if (drawing || x11WindowGone()) return;
    const float s = scale();
    painter->ensureFonts(s);
    const Size size = framebufferSize();
    // Destroyed by another client, perhaps just now (the focus it lost on the way comes
    // first, and draws): the size read is not the window's, and nothing is drawn.
    if (x11WindowGone()) return;
    drawing = true;
    const FrameLayout& frame = layouts.layout(model, fonts(), dialogTexts, size, s);
    enforceMinimumSize(frame.minimumSize);
    if (model.hasContent) updateBackground({frame.main.content.w, frame.main.content.h});

    const double now = glfwGetTime();
    const float delta = lastFrame > 0 && now > lastFrame ? static_cast<float>(now - lastFrame) : 1.0f / 60.0f;
    lastFrame = now;
    painter->paint(model, frame, dialogTexts, size, s, now, delta, pass);
    drawing = false;
    if (pass == Painter::Pass::WarmUp) return;
    frameOwed = false;
    glfwSwapBuffers(window);

    if (!observers.empty() && shown) {
        int x = 0, y = 0;
        glfwGetWindowPos(window, &x, &y);
        const FrameInfo info{size,
                             s,
                             fonts().lineHeight(Font::Regular),
                             frame,
                             dialogTexts,
                             {static_cast<float>(x), static_cast<float>(y)},
                             glfwGetWindowAttrib(window, GLFW_FOCUSED) == GLFW_TRUE};
        for (const auto& observer : observers) observer(info);
    }
}

// ---- input --------------------------------------------------------------------------

// A friend of Window, so that the callbacks reach its Impl.
struct WindowInput {
    // Sets the callbacks below on the window.
    static void attach(Window::Impl& impl);

    static Window::Impl& implOf(GLFWwindow* w) { return *static_cast<Window::Impl*>(glfwGetWindowUserPointer(w)); }

    static void onKey(GLFWwindow* w, int key, int /*scancode*/, int action, int mods) {
        if (action == GLFW_RELEASE) return;
        const Shift shift = (mods & GLFW_MOD_SHIFT) != 0 ? Shift::Down : Shift::Up;
        std::optional<Key> k;
        switch (key) {
        case GLFW_KEY_TAB: k = Key::Tab; break;
        case GLFW_KEY_ENTER:
        case GLFW_KEY_KP_ENTER: k = Key::Enter; break;
        case GLFW_KEY_SPACE: k = Key::Space; break;
        case GLFW_KEY_ESCAPE: k = Key::Escape; break;
        default: return;
        }
        // Holding Space or Enter must not toggle or tap again and again; Tab may repeat.
        if (action == GLFW_REPEAT && k != Key::Tab) return;
        implOf(w).model.keyPressed(*k, shift);
        implOf(w).frameOwed = true;
    }

    static void onCursorPos(GLFWwindow* w, double, double) {
        Window::Impl& impl = implOf(w);
        impl.model.pointerMoved(impl.cursor(), impl.layout().main.hit);
        impl.frameOwed = true;
    }

    static void onCursorEnter(GLFWwindow* w, int entered) {
        if (!entered) implOf(w).model.pointerLeft();
        implOf(w).frameOwed = true;
    }

    static void onMouseButton(GLFWwindow* w, int button, int action, int) {
        if (button != GLFW_MOUSE_BUTTON_LEFT) return;
        Window::Impl& impl = implOf(w);
        const HitAreas& hit = impl.layout().main.hit;
        if (action == GLFW_PRESS) {
            impl.model.pointerPressed(impl.cursor(), hit);
        } else {
            impl.model.pointerReleased(impl.cursor(), hit);
        }
        impl.frameOwed = true;
    }

    // Frames tell observers where the window is on the screen (the accessibility bridge).
    static void onPos(GLFWwindow* w, int, int) { implOf(w).frameOwed = true; }

    // Drawing from the refresh and size callbacks keeps the picture in step while the
    // window is being resized, instead of showing stretched or empty frames.
    static void onRefresh(GLFWwindow* w) { implOf(w).drawFrame(); }
    static void onFramebufferSize(GLFWwindow* w, int, int) { implOf(w).drawFrame(); }
    static void onContentScale(GLFWwindow* w, float, float) { implOf(w).drawFrame(); }
    // Observers learn of the window gaining or losing the focus with the next frame.
    static void onFocus(GLFWwindow* w, int) { implOf(w).drawFrame(); }
};

// ---- the event loop -----------------------------------------------------------------

void Window::run(const std::function<void()>& whenShown) {
    Impl& impl = *impl_;
    impl.queue.drain();
    // A first frame while still hidden has the driver compile what drawing needs (slow
    // with software OpenGL), so that the window shows its content as soon as it is
    // mapped. Nobody sees it, so it is neither rasterised nor presented. It also sets
    // the window's minimum size.
    impl.drawFrame(Painter::Pass::WarmUp);
    markStartup("hidden-frame");
    showX11Window(impl.window);
    impl.shown = true;
    impl.drawFrame();
    markStartup("first-frame");
    // The launcher's busy cursor ends with the first frame on screen.
    impl.endStartupSequences();
    if (whenShown) whenShown();
    // A picture decoded for content that was never set (the window without HOME) is not
    // held for the whole run.
    impl.background.dropDecodedAhead();
    // Start-up's large temporary buffers (the decoded picture) go back to the system.
    malloc_trim(0);
    // A download hands over a progress update per chunk, thousands a second; drawing a
    // frame for each would take the CPU the transfer needs (and with software OpenGL a
    // whole core). Updates still all run, in order, but frames come at most this often.
    constexpr double kFrameInterval = 1.0 / 60.0;
    bool redrawDue = false;
    bool busy = false;  // the last drain ran something: more is likely on its way
    while (!glfwWindowShouldClose(impl.window) && !x11WindowGone()) {
        // The focus GLFW gives a window it shows, asked for once the server has said the
        // window is viewable rather than waited for before the first frame. Without a
        // window manager nothing else would give it: keys would go to wherever the
        // pointer is.
        if (!impl.focusAsked && x11WindowViewable()) {
            impl.focusAsked = true;
            focusX11Window(impl.window, impl.startTime);
        }
        // Idle costs nothing: sleep until input or runOnUI wakes us. While the busy bar
        // animates, a paced frame is owed, or updates keep arriving, wait one frame slot
        // at most instead, and let the updates pile up without waking us one by one.
        const bool animating = impl.model.hasContent && impl.model.indeterminate.visible;
        if (animating || redrawDue || busy) {
            const double wait = std::max(impl.lastFrame + kFrameInterval - glfwGetTime(), 0.0);
            if (wait > 0) {
                glfwWaitEventsTimeout(wait);
            } else {
                glfwPollEvents();
            }
        } else if (impl.queue.armWake()) {
            glfwWaitEvents();
        }
        keepX11ErrorHandler();
        busy = impl.queue.drain() > 0;
        if (busy) impl.frameOwed = true;
        if (glfwWindowShouldClose(impl.window) || x11WindowGone()) break;
        if (!impl.frameOwed && !animating) {
            redrawDue = false;
            continue;
        }
        redrawDue = glfwGetTime() - impl.lastFrame < kFrameInterval;
        if (!redrawDue) impl.drawFrame();
    }
}

void Window::wake() { glfwPostEmptyEvent(); }

// ---- creation -----------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The window lives until the process exits; nothing is torn down on the way out.
Window::~Window() = default;

void Window::setContent() {
    Impl& impl = *impl_;
    impl.model.hasContent = true;
    glfwMakeContextCurrent(impl.window);
    const Rect drawn = impl.layout().main.content;
    impl.updateBackground({drawn.w, drawn.h});
    // The texture holds its own copy of the levels the build embedded.
    assets::releasePages(embeddedBackgroundLevels());
}

void Window::setStartupId(const std::string& id) {
    if (!isUsableStartupId(id)) return;
    impl_->startupId = id;
    impl_->startTime = impl_->userTime(id);
    setX11StartupId(impl_->window, id);
}

void Window::present(const std::string& startupId) {
    Impl& impl = *impl_;
    const bool usable = isUsableStartupId(startupId);
    if (!impl.shown) {
        // The window is about to appear, and takes the focus then; the sequence ends with
        // its first frame.
        if (usable) impl.sequencesToEnd.push_back(startupId);
        return;
    }
    if (!usable) {
        focusX11Window(impl.window, 0);
        return;
    }
    // The window takes on that start's sequence, as GTK's does, so that a window manager
    // weighs the request by the time of the player's action that made it.
    setX11StartupId(impl.window, startupId);
    focusX11Window(impl.window, impl.userTime(startupId));
    sendX11StartupMessage(startupRemoveMessage(startupId));
}

void Window::setIcon(const std::vector<std::uint32_t>& property) {
    // Several sizes, so a task bar's small icon is sharp rather than the window manager's
    // quick reduction of the large one.
    (void)setX11WindowIcon(impl_->window, property);
}

std::string Window::programToKeep() const { return impl_->painter->programToKeep(); }

void Window::addFrameObserver(std::function<void(const FrameInfo&)> observer) {
    impl_->observers.push_back(std::move(observer));
}

namespace {

// glfwInit, without the compose table: the window takes no text input, so Xlib's input
// method, which glfwInit opens, needs none. Parsing the locale's (thousands of lines in a
// UTF-8 locale) is half of glfwInit's time; XCOMPOSEFILE is the first place Xlib looks
// for one. The variable is as it was again before any thread starts, so the launcher
// gets the player's environment.
Error startToolkit() {
    int started = GLFW_FALSE;
    {
        const env::ScopedVariable noComposeTable("XCOMPOSEFILE", "/dev/null");
        started = glfwInit();
    }
    if (started == GLFW_TRUE) return {};
    const char* why = nullptr;
    glfwGetError(&why);
    return Error::failure(std::string("cannot start the window system: ") + (why ? why : "unknown error"));
}

// The primary monitor's content scale: on X11 every window's.
float monitorScale() {
    float x = 1, y = 1;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(monitor, &x, &y);
    return x > 0 ? x : 1.0f;
}

// The window, hidden and resizable, with its OpenGL 3 context current. The context
// through EGL first. Through GLX, GLFW reads each attribute of each of the server's
// frame buffer configurations one call at a time, and every call costs the GLX library a
// system call: with Mesa's 600 configurations that is 12,000 calls and a third of the
// context's cost. Where EGL has no way to the display (a remote X server, no EGL vendor),
// GLX makes the same window.
Result<GLFWwindow*> createWindowWithContext(std::string_view title, const AppMetadata& metadata, Size size) {
    const std::string identifier(metadata.identifier);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, identifier.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, identifier.c_str());
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    const std::string titleText(title);
    const auto create = [&] {
        return glfwCreateWindow(static_cast<int>(size.w), static_cast<int>(size.h), titleText.c_str(), nullptr,
                                nullptr);
    };
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    GLFWwindow* window = create();
    if (window == nullptr) {
        glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_NATIVE_CONTEXT_API);
        window = create();
    }
    if (window == nullptr) {
        const char* why = nullptr;
        glfwGetError(&why);
        return fail(std::string("cannot create the window: ") + (why ? why : "unknown error"));
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    return window;
}

}  // namespace

void WindowInput::attach(Window::Impl& impl) {
    GLFWwindow* window = impl.window;
    glfwSetWindowUserPointer(window, &impl);
    glfwSetKeyCallback(window, onKey);
    glfwSetCursorPosCallback(window, onCursorPos);
    glfwSetCursorEnterCallback(window, onCursorEnter);
    glfwSetMouseButtonCallback(window, onMouseButton);
    glfwSetWindowRefreshCallback(window, onRefresh);
    glfwSetFramebufferSizeCallback(window, onFramebufferSize);
    glfwSetWindowContentScaleCallback(window, onContentScale);
    glfwSetWindowFocusCallback(window, onFocus);
    glfwSetWindowPosCallback(window, onPos);
}

Result<std::unique_ptr<Window>> Window::create(std::string_view title, const AppMetadata& metadata,
                                               MainWindow& model, UiQueue& queue, std::string_view keptProgram) {
    if (Error started = startToolkit(); started.failed()) return fail(started);
    const float scale = monitorScale();
    // The fonts are rasterised while the driver makes the context. On X11 the window's
    // content scale is the monitor's; should it differ, the painter rasterises again.
    std::future<std::unique_ptr<RasterisedFonts>> fonts = std::async(std::launch::async, rasteriseFonts, scale);
    const Size initialSize{std::round(theme::kInitialWidth * scale), std::round(theme::kInitialHeight * scale)};
    auto impl = std::make_unique<Impl>(model, queue);
    // At a scale where the picture is drawn at more than about half its size (2, 1.5,
    // even 1.25), the first frame reads its full-size level, which only the PNG has: a
    // decode of tens of milliseconds, done beside the driver's work instead of after it.
    const Rect drawn = contentArea(initialSize, scale);
    impl->background.decodeAheadFor({drawn.w, drawn.h});

    Result<GLFWwindow*> window = createWindowWithContext(title, metadata, initialSize);
    if (!window) return fail(window.error());
    impl->window = *window;
    markStartup("context");

    impl->dialogTexts = texts::desktopDialogTexts();
    impl->painter = std::make_unique<Painter>(keptProgram, fonts.get());
    impl->painter->ensureFonts(impl->scale());
    markStartup("fonts");

    WindowInput::attach(*impl);
    setX11DesktopHints(impl->window);
    watchX11Window(impl->window);
    queue.setWake(&Window::wake);
    return std::unique_ptr<Window>(new Window(std::move(impl)));
}

}  // namespace tw::shell
