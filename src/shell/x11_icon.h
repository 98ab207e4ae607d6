// The window's icon set on the X server directly. GLFW's own way copies the pixels into
// an array of C longs, eight bytes each on 64-bit systems, as Xlib asks for 32-bit
// properties: for the seven sizes that is 2.8 MB held at once, on top of the decoded
// images. xcb takes the 32-bit words as they are.
#pragma once

#include <cstdint>
#include <span>

struct GLFWwindow;

namespace tw::shell {

// Replaces the window's _NET_WM_ICON with `property` (picture.h: windowIconProperty).
// False when the X server refused it; the window then keeps the icon it had.
bool setX11WindowIcon(GLFWwindow* window, std::span<const std::uint32_t> property);

}  // namespace tw::shell
