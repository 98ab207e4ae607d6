// Sections: the icon and the map; hints; startup notification; focus; the watch.
#include "shell/x11_window.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xatom.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "shell/startup_notification.h"

// GLFW's X11 access, as glfw3native.h declares it; that header would also want the RandR
// and Xinerama headers, for these two declarations.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
// Xlib's hook on turning events read from the wire into XEvents, as Xlibint.h declares it
// for extensions; that header brings much else.
Bool (*XESetWireToEvent(Display* display, int event, Bool (*proc)(Display*, XEvent*, xEvent*)))(Display*, XEvent*,
                                                                                              xEvent*);
}

namespace tw::shell {
namespace {

struct Native {
    Display* display = nullptr;
    ::Window window = 0;
    explicit operator bool() const { return display != nullptr && window != 0; }
};

Native nativeOf(GLFWwindow* window) { return {glfwGetX11Display(), glfwGetX11Window(window)}; }

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// The 32-bit values of a property, through xcb: a window that no longer exists (a
// window manager's check window, say) is an error reply here, not a call to Xlib's
// error handler. Empty when the property is missing, of another type, or unreadable.
std::vector<std::uint32_t> property32(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                      xcb_atom_t type) {
    const xcb_get_property_cookie_t cookie = xcb_get_property(connection, 0, window, name, type, 0, 4096);
    xcb_generic_error_t* error = nullptr;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, &error), &std::free);
    std::free(error);
    if (!reply || reply->format != 32 || reply->type != type) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(values, values + xcb_get_property_value_length(reply.get()) / 4);
}

// Whether a window manager runs that lists `feature` in _NET_SUPPORTED: its check window
// must exist and point to itself, so that a manager that has gone without clearing the
// root's properties counts as none.
bool windowManagerSupports(Display* display, Atom feature) {
    XFlush(display);  // Xlib's requests before ours
    xcb_connection_t* connection = XGetXCBConnection(display);
    const auto root = static_cast<xcb_window_t>(DefaultRootWindow(display));
    const auto check = static_cast<xcb_atom_t>(atom(display, "_NET_SUPPORTING_WM_CHECK"));
    const std::vector<std::uint32_t> manager = property32(connection, root, check, XCB_ATOM_WINDOW);
    if (manager.empty() || manager[0] == 0) return false;
    const std::vector<std::uint32_t> self = property32(connection, manager[0], check, XCB_ATOM_WINDOW);
    if (self.empty() || self[0] != manager[0]) return false;
    const std::vector<std::uint32_t> supported =
        property32(connection, root, static_cast<xcb_atom_t>(atom(display, "_NET_SUPPORTED")), XCB_ATOM_ATOM);
    return std::find(supported.begin(), supported.end(), static_cast<std::uint32_t>(feature)) != supported.end();
}

}  // namespace

// ---- the icon and the map -------------------------------------------------------------

bool setX11WindowIcon(GLFWwindow* window, std::span<const std::uint32_t> property) {
    const Native x = nativeOf(window);
    if (!x || property.empty()) return false;
    // A round trip: Xlib has sent everything queued before it, so the xcb request below
    // cannot overtake one of GLFW's.
    const Atom icon = XInternAtom(x.display, "_NET_WM_ICON", False);
    xcb_connection_t* connection = XGetXCBConnection(x.display);
    const xcb_void_cookie_t cookie =
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(x.window),
                                    static_cast<xcb_atom_t>(icon), XCB_ATOM_CARDINAL, 32,
                                    static_cast<std::uint32_t>(property.size()), property.data());
    // Checked, so that a refusal (a server without big requests, say) comes back here
    // rather than to Xlib's default error handler, which would end the process.
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr;
}

void showX11Window(GLFWwindow* window) {
    const Native x = nativeOf(window);
    if (!x) {
        glfwShowWindow(window);
        return;
    }
    XMapWindow(x.display, x.window);
    XFlush(x.display);
}

// ---- hints ----------------------------------------------------------------------------

void setX11DesktopHints(GLFWwindow* window) {
    const Native x = nativeOf(window);
    if (!x) return;
    // GLFW sets the type only where the window manager lists it, so a window made before
    // one starts, or under none, has no type; and its WM_HINTS leave the input field out,
    // which ICCCM lets a window manager read as "never give this window the focus".
    const Atom normal = atom(x.display, "_NET_WM_WINDOW_TYPE_NORMAL");
    XChangeProperty(x.display, x.window, atom(x.display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&normal), 1);
    XWMHints hints{};
    hints.flags = StateHint | InputHint;
    hints.initial_state = NormalState;
    hints.input = True;
    XSetWMHints(x.display, x.window, &hints);
}

void setX11StartupId(GLFWwindow* window, std::string_view id) {
    const Native x = nativeOf(window);
    if (!x) return;
    XChangeProperty(x.display, x.window, atom(x.display, "_NET_STARTUP_ID"), atom(x.display, "UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
}

// ---- startup notification -------------------------------------------------------------

void sendX11StartupMessage(std::string_view message) {
    Display* display = glfwGetX11Display();
    if (display == nullptr) return;
    const ::Window root = DefaultRootWindow(display);
    // The pieces of one message share their window, which is how a receiver tells them
    // from another sender's.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    const ::Window sender = XCreateWindow(display, root, -100, -100, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                          CWOverrideRedirect, &attributes);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = sender;
    event.xclient.format = 8;
    event.xclient.message_type = atom(display, "_NET_STARTUP_INFO_BEGIN");
    const Atom more = atom(display, "_NET_STARTUP_INFO");
    for (const std::array<char, 20>& piece : startupMessagePieces(message)) {
        std::copy(piece.begin(), piece.end(), event.xclient.data.b);
        XSendEvent(display, root, False, PropertyChangeMask, &event);
        event.xclient.message_type = more;
    }
    XDestroyWindow(display, sender);
    XFlush(display);
}

// ---- focus ----------------------------------------------------------------------------

void focusX11Window(GLFWwindow* window, std::uint32_t timestamp) {
    const Native x = nativeOf(window);
    if (!x) return;
    const Atom activate = atom(x.display, "_NET_ACTIVE_WINDOW");
    if (windowManagerSupports(x.display, activate)) {
        // Source 1: an application asks (a pager would say 2); the time lets the window
        // manager weigh the request against what the user did since.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = x.window;
        event.xclient.message_type = activate;
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;
        event.xclient.data.l[1] = static_cast<long>(timestamp);
        XSendEvent(x.display, DefaultRootWindow(x.display), False, SubstructureNotifyMask | SubstructureRedirectMask,
                   &event);
    } else {
        // No one to ask: what a window manager would do. The server ignores a focus
        // request whose time is older than the last focus change, so it says "now".
        XRaiseWindow(x.display, x.window);
        XSetInputFocus(x.display, x.window, RevertToParent, CurrentTime);
    }
    XFlush(x.display);
}

// ---- the watch ------------------------------------------------------------------------

namespace {

// Xlib calls these from whichever thread reads the connection, with the display locked.
std::atomic<::Window> watched{0};
std::atomic<bool> viewable{false};
std::atomic<bool> gone{false};

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);
WireToEvent xlibVisibility = nullptr;
WireToEvent xlibDestroy = nullptr;
XErrorHandler xlibErrors = nullptr;

// Xlib's own conversion first; then a look at the event, which goes on to GLFW as usual.
Bool onVisibilityWire(Display* display, XEvent* event, xEvent* wire) {
    const Bool queued = xlibVisibility(display, event, wire);
    if (queued && event->xvisibility.window == watched.load()) viewable = true;
    return queued;
}

Bool onDestroyWire(Display* display, XEvent* event, xEvent* wire) {
    const Bool queued = xlibDestroy(display, event, wire);
    if (queued && event->xdestroywindow.window == watched.load()) gone = true;
    return queued;
}

int onXError(Display* display, XErrorEvent* error) {
    // Requests about the window that were on their way when it went, and whatever else
    // the last moments bring: the program is about to end, quietly.
    if (gone) return 0;
    if (error->resourceid == watched.load() && (error->error_code == BadWindow || error->error_code == BadDrawable)) {
        gone = true;
        return 0;
    }
    // A focus request that came too late (the window was unmapped meanwhile) loses nothing.
    if (error->request_code == X_SetInputFocus) return 0;
    return xlibErrors != nullptr ? xlibErrors(display, error) : 0;
}

}  // namespace

void watchX11Window(GLFWwindow* window) {
    const Native x = nativeOf(window);
    if (!x) return;
    watched = x.window;
    XLockDisplay(x.display);
    xlibVisibility = XESetWireToEvent(x.display, VisibilityNotify, onVisibilityWire);
    xlibDestroy = XESetWireToEvent(x.display, DestroyNotify, onDestroyWire);
    XUnlockDisplay(x.display);
    xlibErrors = XSetErrorHandler(onXError);
}

bool x11WindowViewable() { return viewable; }

bool x11WindowGone() { return gone; }

void keepX11ErrorHandler() {
    // Between GLFW's calls: never inside one of its own spans with a handler of its own.
    if (watched.load() != 0) XSetErrorHandler(onXError);
}

}  // namespace tw::shell
