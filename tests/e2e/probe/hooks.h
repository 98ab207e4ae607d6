// tarnwhistle-e2e's hooks into the program (app/app.h): what tests and benchmarks read
// the window through. Each is switched on by an environment variable and does nothing
// without it.
//
// TW_E2E_PROBE_FILE=<file>: after every frame whose content changed, writes what the
// window shows (widget rectangles, texts, states, dialogs) to <file>, so the tests know
// where to click and what to expect on screen (frame_probe.cpp).
// TW_BENCH_FIRST_FRAME: the first presented frame prints a wall-clock timestamp to
// standard error, and so does each phase of the start-up on the way to it, as
// "phase <name> <wall-clock s> <process CPU s> <CPU s of the thread that reached it>"
// (bench_clocks.cpp).
// TW_BENCH_FRAME_LOG=<file>: one line per presented frame, "<µs>\n", from the monotonic
// clock (CLOCK_MONOTONIC, which Python's time.monotonic() also reads), so benchmarks
// measure the real gaps between frames (bench_clocks.cpp).
// TW_E2E_FLOOD_HZ=<n>: a thread hands the UI thread n display updates a second, through
// runOnUI as an install run does, alternating a changing status text and a moving
// progress fraction, until the process exits (flood.cpp).
#pragma once

#include "shell/main_window.h"
#include "shell/window.h"
#include "workflow/ui.h"

namespace tw::e2e {

// The start-up phase sink, if TW_BENCH_FIRST_FRAME asks for it. Before any thread starts.
void installStartupTrace();

// The frame log and the first frame's stamp, if asked for: observers of every frame,
// stamped before anything else looks at it.
void installFrameClocks(shell::Window& window);

// The probe file, if TW_E2E_PROBE_FILE names one.
void installFrameProbe(shell::Window& window, const shell::MainWindow& model);

// The flood thread, if TW_E2E_FLOOD_HZ asks for one. `ui` must live until exit.
void startFlood(workflow::UiThread& ui);

}  // namespace tw::e2e
