// Prints each image of a window's icon, read from _NET_WM_ICON, one line per image in
// the order the window gave them: its size and the RGBA of its centre pixel
// ("16 16 210 120 40 255"). xprop shows the property as empty.
//   tw_e2e_window_icon WINDOW_ID       (exit status 1 when the window has no icon)
#include <X11/Xatom.h>

#include <cstdio>

#include "x11_client.h"

int main(int argc, char** argv) {
    tw::e2e::requireArgs(argc, argv, 1, false, "WINDOW_ID");
    Display* display = tw::e2e::openDisplay();
    const Window window = tw::e2e::windowArg(argv[1]);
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
    // Format-32 properties come back as longs: per image its width, its height, then
    // its ARGB pixels.
    const long* values = reinterpret_cast<const long*>(data);
    unsigned long at = 0;
    while (at + 2 <= count) {
        const unsigned long w = static_cast<unsigned long>(values[at]);
        const unsigned long h = static_cast<unsigned long>(values[at + 1]);
        if (w == 0 || h == 0 || count - at - 2 < w * h) return 1;
        const unsigned long argb = static_cast<unsigned long>(values[at + 2 + (h / 2) * w + w / 2]) & 0xffffffffUL;
        std::printf("%lu %lu %lu %lu %lu %lu\n", w, h, (argb >> 16) & 0xff, (argb >> 8) & 0xff, argb & 0xff,
                    argb >> 24);
        at += 2 + w * h;
    }
    XFree(data);
    XCloseDisplay(display);
    return 0;
}
