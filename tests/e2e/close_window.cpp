// Asks a window to close the way a window manager's close button does: a
// WM_DELETE_WINDOW client message. Xvfb runs no window manager, and xdotool can only
// destroy or kill a window.
//   tw_e2e_close_window WINDOW_ID
#include "x11_client.h"

int main(int argc, char** argv) {
    tw::e2e::requireArgs(argc, argv, 1, false, "WINDOW_ID");
    Display* display = tw::e2e::openDisplay();
    const Window window = tw::e2e::windowArg(argv[1]);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
