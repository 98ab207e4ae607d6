// A window manager that does what a tiling one does to a window smaller than it would
// like: it puts every new top-level window into a tile of the given size at the screen's
// top left, and refuses every later change of size or place with a synthetic
// ConfigureNotify of the tile's geometry, as ICCCM (4.1.5) tells a window manager to
// refuse (a change of stacking alone, such as a raise, it grants). It gives no focus and
// draws no frame. Prints "ready" once it manages the screen, and "refused WxH" for each
// request for a size it turns down, so a test can count them.
//   tw_e2e_refusing_wm WIDTH HEIGHT
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "x11_client.h"

namespace {

bool anotherManager = false;
int onStartError(Display*, XErrorEvent* error) {
    anotherManager = error->error_code == BadAccess;
    return 0;
}
int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // windows vanish while we manage them

}  // namespace

int main(int argc, char** argv) {
    tw::e2e::requireArgs(argc, argv, 2, false, "WIDTH HEIGHT");
    const int width = std::atoi(argv[1]);
    const int height = std::atoi(argv[2]);
    if (width <= 0 || height <= 0) {
        std::fprintf(stderr, "the tile needs a width and a height above 0\n");
        return 2;
    }
    Display* display = tw::e2e::openDisplay();
    const Window root = DefaultRootWindow(display);
    XSetErrorHandler(onStartError);
    XSelectInput(display, root, SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(display, False);
    if (anotherManager) {
        std::fprintf(stderr, "another window manager runs\n");
        return 2;
    }
    XSetErrorHandler(ignoreErrors);
    std::printf("ready\n");
    std::fflush(stdout);

    std::set<Window> managed;
    while (true) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapRequest) {
            const Window w = event.xmaprequest.window;
            XMoveResizeWindow(display, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
            XMapWindow(display, w);
            managed.insert(w);
        } else if (event.type == ConfigureRequest) {
            const XConfigureRequestEvent& request = event.xconfigurerequest;
            const bool resize = (request.value_mask & (CWWidth | CWHeight)) != 0;
            if (managed.count(request.window) == 0 || !resize) {
                // Not ours yet, or no size asked for (a raise, say): what it asks for, as
                // any manager allows; the tile's size stays.
                XWindowChanges changes{request.x,       request.y,      request.width, request.height,
                                       request.border_width, request.above, request.detail};
                const unsigned mask = static_cast<unsigned>(request.value_mask) &
                                      (managed.count(request.window) == 0 ? ~0u : ~static_cast<unsigned>(CWX | CWY));
                XConfigureWindow(display, request.window, mask, &changes);
            } else {
                XEvent refusal{};
                refusal.xconfigure.type = ConfigureNotify;
                refusal.xconfigure.send_event = True;
                refusal.xconfigure.event = request.window;
                refusal.xconfigure.window = request.window;
                refusal.xconfigure.width = width;
                refusal.xconfigure.height = height;
                XSendEvent(display, request.window, False, StructureNotifyMask, &refusal);
                std::printf("refused %dx%d\n", request.width, request.height);
                std::fflush(stdout);
            }
        } else if (event.type == DestroyNotify) {
            managed.erase(event.xdestroywindow.window);
        }
        XFlush(display);
    }
}
