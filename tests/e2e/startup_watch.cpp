// The launcher's side of the desktop's startup notification: makes an id of PREFIX and
// the X server's time of now (as a launcher writes the time of the click that started
// it), sends "new:" for it to the root window, as a launcher does before it starts a
// program with DESKTOP_STARTUP_ID=ID, then prints what it sees until "remove:" for the
// id arrives from the program (exit status 0) or the time runs out (1). The program is
// the client that made the window carrying the id; a window manager may end a sequence
// too, on its own, when it maps such a window, which does not count here.
//   sent ID                           the "new:" is out: start the program now
//   message WINDOW TEXT               each whole message on the root window, ours included,
//                                     with the window it came from
//   mapped WINDOW startup-id VALUE    a new top-level window mapped, and the _NET_STARTUP_ID
//                                     it had by then ("-" for none)
//   carried WINDOW VALUE              a window's _NET_STARTUP_ID set anew (a window that is
//                                     open already takes on a later start's sequence)
//   activate WINDOW TIME              a request to the window manager to bring WINDOW
//                                     forward (_NET_ACTIVE_WINDOW), with the time it gives
//   removed by the program            the end: "remove:" for the id from the program; what
//                                     comes in the second after it is still reported
//   tw_e2e_startup_watch PREFIX [TIMEOUT_SECONDS]
// It is written apart from the program's own code, from the protocol's text: messages in
// 20-byte pieces of client messages (the first _NET_STARTUP_INFO_BEGIN, the rest
// _NET_STARTUP_INFO) from one window each, ended by a NUL; values quoted, with a
// backslash before a quote, a backslash or a space.
#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "x11_client.h"

namespace {

int ignoreErrors(Display*, XErrorEvent*) { return 0; }  // windows vanish while we look

void send(Display* display, const std::string& message) {
    const Window root = DefaultRootWindow(display);
    const Window from = XCreateSimpleWindow(display, root, -100, -100, 1, 1, 0, 0, 0);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = from;
    event.xclient.format = 8;
    event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const std::string whole = message + '\0';
    for (std::size_t at = 0; at < whole.size(); at += 20) {
        std::memset(event.xclient.data.b, 0, 20);
        whole.copy(event.xclient.data.b, 20, at);
        XSendEvent(display, root, False, PropertyChangeMask, &event);
        event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO", False);
    }
    XDestroyWindow(display, from);
    XFlush(display);
}

// The value of KEY in a message "type: KEY=VALUE KEY="VALUE" ...".
std::optional<std::string> valueOf(const std::string& message, const std::string& key) {
    std::size_t i = message.find(':');
    if (i == std::string::npos) return std::nullopt;
    ++i;
    while (i < message.size()) {
        while (i < message.size() && message[i] == ' ') ++i;
        const std::size_t eq = message.find('=', i);
        if (eq == std::string::npos) return std::nullopt;
        const std::string name = message.substr(i, eq - i);
        std::string value;
        bool quoted = false;
        for (i = eq + 1; i < message.size(); ++i) {
            const char c = message[i];
            if (c == '\\' && i + 1 < message.size()) {
                value += message[++i];
            } else if (c == '"') {
                quoted = !quoted;
            } else if (c == ' ' && !quoted) {
                break;
            } else {
                value += c;
            }
        }
        if (name == key) return value;
    }
    return std::nullopt;
}

std::string startupIdOf(Display* display, Window window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_STARTUP_ID", False), 0, 4096, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
        return "-";
    }
    std::string value(reinterpret_cast<const char*>(data), count);
    XFree(data);
    return value.empty() ? "-" : value;
}

// The server's time now: the time stamp of a property change of our own.
Time serverTime(Display* display) {
    const Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), -100, -100, 1, 1, 0, 0, 0);
    XSelectInput(display, w, PropertyChangeMask);
    const Atom name = XInternAtom(display, "TW_E2E_TIME", False);
    XChangeProperty(display, w, name, XA_STRING, 8, PropModeReplace, nullptr, 0);
    XEvent event;
    XWindowEvent(display, w, PropertyChangeMask, &event);
    XDestroyWindow(display, w);
    return event.xproperty.time;
}

std::vector<Window> childrenOf(Display* display, Window window) {
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &rootReturn, &parent, &children, &count) == 0) return {};
    std::vector<Window> out(children, children + count);
    if (children != nullptr) XFree(children);
    return out;
}

double monotonic() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    tw::e2e::requireArgs(argc, argv, 1, true, "PREFIX [TIMEOUT_SECONDS]");
    const double timeout = argc > 2 ? std::atof(argv[2]) : 60.0;
    Display* display = tw::e2e::openDisplay();
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    // Startup messages are sent to the root window for PropertyChangeMask; new top-level
    // windows show up as CreateNotify.
    XSelectInput(display, root, PropertyChangeMask | SubstructureNotifyMask);
    const Atom begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    const std::string id = std::string(argv[1]) + "_TIME" + std::to_string(serverTime(display));
    send(display, "new: ID=\"" + id + "\" NAME=\"Tarnwhistle\" SCREEN=\"0\"");
    std::printf("sent %s\n", id.c_str());
    std::fflush(stdout);
    // The windows open already, and those inside their frames: one of them may take on
    // the sequence.
    const Atom startupIdAtom = XInternAtom(display, "_NET_STARTUP_ID", False);
    for (const Window top : childrenOf(display, root)) {
        XSelectInput(display, top, StructureNotifyMask | PropertyChangeMask);
        for (const Window inner : childrenOf(display, top)) {
            XSelectInput(display, inner, StructureNotifyMask | PropertyChangeMask);
        }
    }

    std::map<Window, std::string> partial;  // messages on their way, by sender
    // Resource ids are a client's base plus a number under the server's mask: two
    // windows of one client share their bits above it.
    const XID mask = xcb_get_setup(XGetXCBConnection(display))->resource_id_mask;
    std::set<XID> removers;         // clients that sent "remove:" for the id
    std::optional<Window> carrier;  // the window that carries the id
    bool carrierMapped = false;     // and has been mapped (under a window manager that may
                                    // come after the program's "remove:")
    const Atom activate = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    double end = monotonic() + timeout;
    bool done = false;
    const auto ended = [&] {
        if (done || !carrier || !carrierMapped || removers.count(*carrier & ~mask) == 0) return false;
        std::printf("removed by the program\n");
        std::fflush(stdout);
        // A focus request that follows the first frame (and so its "remove:") is seen too.
        done = true;
        end = monotonic() + 1.0;
        return false;
    };
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    while (true) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // Its map comes to us as a StructureNotify event, after any property it
                // set before (events about one window arrive in the order they happened).
                XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask | PropertyChangeMask);
            } else if (event.type == PropertyNotify && event.xproperty.atom == startupIdAtom &&
                       event.xproperty.state == PropertyNewValue) {
                const std::string carried = startupIdOf(display, event.xproperty.window);
                std::printf("carried %lu %s\n", event.xproperty.window, carried.c_str());
                std::fflush(stdout);
                if (carried == id && carrier != event.xproperty.window) {
                    carrier = event.xproperty.window;
                    XWindowAttributes attributes{};
                    carrierMapped = XGetWindowAttributes(display, *carrier, &attributes) != 0 &&
                                    attributes.map_state != IsUnmapped;
                }
                if (ended()) return 0;
            } else if (event.type == MapNotify && event.xmap.event == event.xmap.window) {
                const std::string carried = startupIdOf(display, event.xmap.window);
                std::printf("mapped %lu startup-id %s\n", event.xmap.window, carried.c_str());
                std::fflush(stdout);
                if (carried == id) carrier = event.xmap.window;
                if (carrier == event.xmap.window) carrierMapped = true;
                if (ended()) return 0;
            } else if (event.type == ClientMessage && event.xclient.message_type == activate) {
                std::printf("activate %lu %ld\n", event.xclient.window, event.xclient.data.l[1]);
                std::fflush(stdout);
            } else if (event.type == ClientMessage && event.xclient.format == 8 &&
                       (event.xclient.message_type == begin || event.xclient.message_type == more)) {
                std::string& text = partial[event.xclient.window];
                if (event.xclient.message_type == begin) text.clear();
                const char* bytes = event.xclient.data.b;
                const char* nul = static_cast<const char*>(std::memchr(bytes, '\0', 20));
                text.append(bytes, nul != nullptr ? static_cast<std::size_t>(nul - bytes) : 20);
                if (nul == nullptr) continue;
                const std::string message = text;
                partial.erase(event.xclient.window);
                std::printf("message %lu %s\n", event.xclient.window, message.c_str());
                std::fflush(stdout);
                if (message.rfind("remove:", 0) == 0 && valueOf(message, "ID") == id) {
                    removers.insert(event.xclient.window & ~mask);
                }
                if (ended()) return 0;
            }
        }
        const double left = end - monotonic();
        if (left <= 0) return done ? 0 : 1;
        poll(&fd, 1, static_cast<int>(left * 1000) + 1);
    }
}
