// Waits until a top-level window with exactly the given name is mapped, and prints its
// id and the wall-clock time it was seen ("4194311 1797361144.511234567"). Listens for
// map events instead of polling, so that waiting costs the programs under test nothing
// (xdotool's --sync polls twice a second). Windows whose ids follow are passed over (a
// second window of the same name).
//   tw_e2e_wait_window NAME [TIMEOUT_SECONDS [OTHER_ID...]]     (exit status 1 on timeout)
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "x11_client.h"

namespace {

bool hasName(Display* display, Window window, const char* want) {
    XTextProperty text{};
    if (XGetWMName(display, window, &text) == 0 || text.value == nullptr) return false;
    const bool same = std::string(reinterpret_cast<const char*>(text.value), text.nitems) == want;
    XFree(text.value);
    return same;
}

bool isViewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// `window`, or the window inside it (a window manager's frame, up to two levels deep),
// that is viewable and has the name, passing over `others`; 0 when there is none.
Window namedIn(Display* display, Window window, const char* name, const std::set<Window>& others, int depth = 2) {
    if (others.count(window) == 0 && isViewable(display, window) && hasName(display, window, name)) return window;
    if (depth == 0) return 0;
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &rootReturn, &parent, &children, &count) == 0) return 0;
    Window hit = 0;
    for (unsigned int i = 0; i < count && hit == 0; ++i) hit = namedIn(display, children[i], name, others, depth - 1);
    if (children != nullptr) XFree(children);
    return hit;
}

void found(Window window) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::printf("%lu %lld.%09ld\n", window, static_cast<long long>(now.tv_sec), now.tv_nsec);
}

int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // windows vanish while we look

}  // namespace

int main(int argc, char** argv) {
    tw::e2e::requireArgs(argc, argv, 1, true, "NAME [TIMEOUT_SECONDS [OTHER_ID...]]");
    const char* name = argv[1];
    const double timeout = argc > 2 ? std::atof(argv[2]) : 60.0;
    std::set<Window> others;
    for (int i = 3; i < argc; ++i) others.insert(tw::e2e::windowArg(argv[i]));
    Display* display = tw::e2e::openDisplay();
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    // Listen first, then look at what exists, so that no map falls in between. A window
    // manager maps its frame last, around a window that is mapped already.
    XSelectInput(display, root, SubstructureNotifyMask);
    if (const Window hit = namedIn(display, root, name, others); hit != 0) {
        found(hit);
        return 0;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type != MapNotify) continue;
            if (const Window hit = namedIn(display, event.xmap.window, name, others); hit != 0) {
                found(hit);
                return 0;
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const double left = timeout - (now.tv_sec - start.tv_sec) - (now.tv_nsec - start.tv_nsec) / 1e9;
        if (left <= 0) return 1;
        poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    }
}
