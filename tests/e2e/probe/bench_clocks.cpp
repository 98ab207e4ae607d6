/*
 * Gives benchmarks timestamps for start-up phases and presented frames. installStartupTrace hands
 * printPhase to the shell as its sink, while installFrameClocks adds one frame observer that
 * writes the frame log, the first-frame stamp, or both. The log uses the monotonic clock, which
 * suits gaps between frames; the phase lines and the stamp share the wall clock, so one can be
 * subtracted from the other.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "hooks.h"
#include "shell/startup_trace.h"

namespace tw::e2e {
namespace {

// Opened once; each frame is one write(2) with no user-space buffer, so the log is
// complete up to the last frame even when the process is killed.
int openFrameLog() {
    const char* path = std::getenv("TW_BENCH_FRAME_LOG");
    // Unset and empty both mean no log; -1, also what a failed open returns, is what
    // installFrameClocks tests for.
    if (path == nullptr || *path == '\0') return -1;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::fprintf(stderr, "tarnwhistle-e2e: cannot open the frame log %s\n", path);
    return fd;
}

void logFrame(int fd) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    // Whole microseconds: 12 s and 345678901 ns give 12345678.
    const int n = std::snprintf(line, sizeof line, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
}

// One write(2) per line: the phases come from two threads.
void printPhase(std::string_view phase) {
    timespec wall{}, cpu{}, thread{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "phase %.*s %lld.%09ld %lld.%09ld %lld.%09ld\n",
                                static_cast<int>(phase.size()), phase.data(), static_cast<long long>(wall.tv_sec),
                                wall.tv_nsec, static_cast<long long>(cpu.tv_sec), cpu.tv_nsec,
                                static_cast<long long>(thread.tv_sec), thread.tv_nsec);
    // snprintf returns the length the full text needed, so the clamp to 159 keeps write inside the
    // buffer when a long phase name is cut off.
    if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
}

}  // namespace

void installStartupTrace() {
    if (std::getenv("TW_BENCH_FIRST_FRAME") == nullptr) return;
    shell::setStartupSink(printPhase);
    shell::markStartup("main");
}

void installFrameClocks(shell::Window& window) {
    const bool firstFrameStamp = std::getenv("TW_BENCH_FIRST_FRAME") != nullptr;
    const int frameLog = openFrameLog();
    if (!firstFrameStamp && frameLog < 0) return;
    // first lives in the closure and carries over from frame to frame, hence mutable.
    window.addFrameObserver([firstFrameStamp, frameLog, first = true](const shell::FrameInfo&) mutable {
        if (frameLog >= 0) logFrame(frameLog);
        if (first && firstFrameStamp) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::fprintf(stderr, "first-frame %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        }
        first = false;
    });
}

}  // namespace tw::e2e
