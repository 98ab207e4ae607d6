// Prints the size of a window's icon ("512 512"), read from _NET_WM_ICON, and the
// RGBA of its centre pixel. xprop shows the property as empty.
//   tw_e2e_window_icon WINDOW_ID       (exit status 1 when the window has no icon)
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s WINDOW_ID\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
    if (XGetWindowProperty(display, window, icon, 0, 1L << 24, False, XA_CARDINAL, &type, &format, &count, &after,
                           &data) != Success ||
        data == nullptr || count < 2) {
        return 1;
    }
    // Format-32 properties come back as longs: width, height, then ARGB pixels.
    const long* values = reinterpret_cast<const long*>(data);
    const unsigned long w = static_cast<unsigned long>(values[0]);
    const unsigned long h = static_cast<unsigned long>(values[1]);
    if (count < 2 + w * h) return 1;
    const unsigned long argb = static_cast<unsigned long>(values[2 + (h / 2) * w + w / 2]) & 0xffffffffUL;
    std::printf("%lu %lu %lu %lu %lu %lu\n", w, h, (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff, argb >> 24);
    XFree(data);
    XCloseDisplay(display);
    return 0;
}
