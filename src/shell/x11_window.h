// What is done to the window on the X server directly, where GLFW does not do it, or
// does it at a cost the job does not need:
// - the icon: GLFW copies the pixels into an array of C longs, eight bytes each on
//   64-bit systems, as Xlib asks for 32-bit properties: for the seven sizes that is
//   2.8 MB held at once, on top of the decoded images. xcb takes the 32-bit words as
//   they are;
// - showing it: GLFW then waits until the server says the window is visible, a round
//   trip through the server's mapping work, while the first frame could be drawn. The
//   keyboard focus GLFW gives on showing is asked for once the server has said so
//   (watchX11Window, focusX11Window);
// - the hints a desktop reads that GLFW leaves out: the window type whatever the window
//   manager lists as supported, WM_HINTS's input field, the startup notification's id
//   and its "remove:" message;
// - the window's end at another client's hands (a DestroyNotify, which GLFW passes
//   over, and the errors of the requests that were still on their way).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

struct GLFWwindow;

namespace tw::shell {

// Replaces the window's _NET_WM_ICON with `property` (picture.h: windowIconProperty).
// False when the X server refused it; the window then keeps the icon it had.
bool setX11WindowIcon(GLFWwindow* window, std::span<const std::uint32_t> property);

// Maps the window without waiting for the server to have done it. What is drawn next is
// presented after the mapping all the same: the server takes requests in order.
void showX11Window(GLFWwindow* window);

// _NET_WM_WINDOW_TYPE_NORMAL, and WM_HINTS in its normal state with input = True (the
// window takes the keyboard focus when given it), as GTK sets them. Before the map.
void setX11DesktopHints(GLFWwindow* window);

// _NET_STARTUP_ID: tells the window manager which startup sequence this window ends.
// Before the map.
void setX11StartupId(GLFWwindow* window, std::string_view id);

// Broadcasts a startup notification message (startup_notification.h) to the root window,
// from a window of its own that lives for the message, as the protocol asks.
void sendX11StartupMessage(std::string_view message);

// Brings the window forward with the keyboard focus: through the window manager where
// one is running that serves _NET_ACTIVE_WINDOW, with `timestamp` (the X server time of
// the user's action this answers; 0 when unknown), else raised and focused directly,
// which needs the window viewable (see watchX11Window).
void focusX11Window(GLFWwindow* window, std::uint32_t timestamp);

// From now on notes, as Xlib reads them, the server's word that the window is viewable
// (its first VisibilityNotify) and that another client destroyed it (DestroyNotify), and
// takes X errors: once the window is gone those of requests about it end nothing; others
// go to the handler Xlib had (which reports them and ends the process).
void watchX11Window(GLFWwindow* window);
bool x11WindowViewable();
bool x11WindowGone();

// GLFW puts Xlib's default error handler back after some of its own requests (when it
// reads a reparented window's position, for one): call this after each pass through the
// events, so that the window's end stays quiet.
void keepX11ErrorHandler();

}  // namespace tw::shell
