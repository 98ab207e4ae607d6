// Two things done to the window on the X server directly, where GLFW's own way costs
// more than the job:
// - the icon: GLFW copies the pixels into an array of C longs, eight bytes each on
//   64-bit systems, as Xlib asks for 32-bit properties: for the seven sizes that is
//   2.8 MB held at once, on top of the decoded images. xcb takes the 32-bit words as
//   they are;
// - showing it: GLFW then waits until the server says the window is visible, a round
//   trip through the server's mapping work, while the first frame could be drawn.
#pragma once

#include <cstdint>
#include <span>

struct GLFWwindow;

namespace tw::shell {

// Replaces the window's _NET_WM_ICON with `property` (picture.h: windowIconProperty).
// False when the X server refused it; the window then keeps the icon it had.
bool setX11WindowIcon(GLFWwindow* window, std::span<const std::uint32_t> property);

// Maps the window without waiting for the server to have done it. What is drawn next is
// presented after the mapping all the same: the server takes requests in order.
void showX11Window(GLFWwindow* window);

}  // namespace tw::shell
