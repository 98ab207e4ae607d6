/*
 * Start-up steps for the X11 command-line helpers: each one returns a usable result or prints a
 * message and ends the process with status 2, so callers need no checks.
 */
#include "x11_client.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tw::e2e {

void requireArgs(int argc, char** argv, int count, bool orMore, const char* usage) {
    const int given = argc - 1;
    if (given == count || (orMore && given > count)) return;
    std::fprintf(stderr, "usage: %s %s\n", argv[0], usage);
    std::exit(2);
}

Display* openDisplay() {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        std::exit(2);
    }
    return display;
}

Window windowArg(const char* text) {
    char* end = nullptr;
    // strtoul reports overflow only through errno, which must be cleared first. Base 0 takes both
    // 4194311 and 0x400007.
    errno = 0;
    const unsigned long id = std::strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || id == 0) {
        std::fprintf(stderr, "not a window id: %s\n", text);
        std::exit(2);
    }
    return static_cast<Window>(id);
}

}  // namespace tw::e2e
