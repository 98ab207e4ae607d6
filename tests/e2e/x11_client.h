// What the e2e helper programs share: opening the display, reading a window id from
// the command line, and leaving with the usual exit statuses (2: usage or no display).
#pragma once

#include <X11/Xlib.h>

namespace tw::e2e {

// Exits with status 2 and `usage` on standard error unless there are `count` arguments
// after the program name (at least `count` when `orMore`).
void requireArgs(int argc, char** argv, int count, bool orMore, const char* usage);

// The display named by $DISPLAY; exits with status 2 when it cannot be opened.
Display* openDisplay();

// A window id as xdotool prints it (decimal, or hex with 0x); exits with status 2 on
// anything else.
Window windowArg(const char* text);

}  // namespace tw::e2e
