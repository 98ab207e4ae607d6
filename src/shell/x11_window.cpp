#include "shell/x11_window.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>

#include <cstdlib>

// GLFW's X11 access, as glfw3native.h declares it; that header would also want the RandR
// and Xinerama headers, for these two declarations.
extern "C" {
Display* glfwGetX11Display(void);
::Window glfwGetX11Window(GLFWwindow* window);
}

namespace tw::shell {

bool setX11WindowIcon(GLFWwindow* window, std::span<const std::uint32_t> property) {
    Display* display = glfwGetX11Display();
    const ::Window xwindow = glfwGetX11Window(window);
    if (display == nullptr || xwindow == 0 || property.empty()) return false;
    // A round trip: Xlib has sent everything queued before it, so the xcb request below
    // cannot overtake one of GLFW's.
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    xcb_connection_t* connection = XGetXCBConnection(display);
    const xcb_void_cookie_t cookie =
        xcb_change_property_checked(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(xwindow),
                                    static_cast<xcb_atom_t>(icon), XCB_ATOM_CARDINAL, 32,
                                    static_cast<std::uint32_t>(property.size()), property.data());
    // Checked, so that a refusal (a server without big requests, say) comes back here
    // rather than to Xlib's default error handler, which would end the process.
    xcb_generic_error_t* error = xcb_request_check(connection, cookie);
    std::free(error);
    return error == nullptr;
}

void showX11Window(GLFWwindow* window) {
    Display* display = glfwGetX11Display();
    const ::Window xwindow = glfwGetX11Window(window);
    if (display == nullptr || xwindow == 0) {
        glfwShowWindow(window);
        return;
    }
    XMapWindow(display, xwindow);
    XFlush(display);
}

}  // namespace tw::shell
