#include "app/e2e_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "shell/startup_trace.h"

namespace tw::app {
namespace {

// The precision in "%.*s" bounds the read, since a string_view need not end in a NUL. Coordinates
// are rounded to whole numbers: a card at 10.4, 20 sized 99.6 by 30 gives "rect card 10 20 100
// 30".
void appendRect(std::string& out, std::string_view name, const shell::Rect& r) {
    char line[160];
    std::snprintf(line, sizeof line, "rect %.*s %.0f %.0f %.0f %.0f\n", static_cast<int>(name.size()), name.data(), r.x,
                  r.y, r.w, r.h);
    out += line;
}

std::string describe(const shell::FrameInfo& frame, const shell::MainWindow& m) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "window %.0f %.0f %.2f\n", frame.windowSize.w, frame.windowSize.h, frame.scale);
    out += line;
    out += "has_content " + std::to_string(m.hasContent) + "\n";
    out += "focused " + std::to_string(frame.focused) + "\n";
    if (m.hasContent) {
        appendRect(out, "content", frame.layout.content);
        appendRect(out, "card", frame.layout.card);
        for (shell::WidgetId id : shell::allWidgets()) {
            if (const auto& r = frame.layout[id]) appendRect(out, shell::widgetName(id), *r);
        }
        // The check box's row is the column's width; what is drawn of it (and takes the
        // pointer) is its square and its text.
        if (const auto& r = frame.layout.hit[shell::WidgetId::AutoLaunch]) appendRect(out, "auto_launch_drawn", *r);
    }
    if (frame.dialog) {
        // Where the newest dialog and each line of its message are drawn.
        appendRect(out, "dialog_ok", frame.dialog->ok);
        appendRect(out, "dialog_box", frame.dialog->box);
        for (std::size_t i = 0; i < frame.dialog->lines.size(); ++i) {
            const shell::DialogLine& l = frame.dialog->lines[i];
            appendRect(out, "dialog_line_" + std::to_string(i), {l.x, l.y, l.w, frame.lineHeight});
        }
    }
    out += "status " + m.status.text + "\n";
    out += "checked " + std::to_string(m.autoLaunch.checked()) + "\n";
    for (const shell::ButtonSlot& slot : shell::kButtons) {
        out += std::string(shell::widgetName(slot.id)) + "_enabled " + std::to_string((m.*slot.member).enabled) + "\n";
    }
    out += "progress " + shell::percentText(m.determinate.value) + " " + std::to_string(m.determinate.visible) + "\n";
    out += "busy " + std::to_string(m.indeterminate.visible) + "\n";
    out += "focus " + std::to_string(m.focus() ? static_cast<int>(*m.focus()) : -1) + "\n";
    out += "dialogs " + std::to_string(m.dialogs().size()) + "\n";
    out += "dialog_title " + std::string(frame.dialogTitle) + "\n";
    out += "dialog_ok_text " + std::string(frame.dialogOkText) + "\n";
    for (const std::string& d : m.dialogs()) out += "dialog " + d + "\n";
    return out;
}

// Opened once; each frame is one write(2) with no user-space buffer, so the log is
// complete up to the last frame even when the process is killed.
int openFrameLog() {
    // Returns -1 both when no log is wanted and when the open fails, and the caller tests just for
    // a negative descriptor. O_CLOEXEC keeps the log from being inherited by programs this process
    // executes.
    const char* path = std::getenv("TW_BENCH_FRAME_LOG");
    if (path == nullptr || *path == '\0') return -1;
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::fprintf(stderr, "tarnwhistle-e2e: cannot open the frame log %s\n", path);
    return fd;
}

void logFrame(int fd) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[32];
    // Whole microseconds: 12 s and 345678900 ns give 12345678. The cast comes before the
    // multiplication so that it is done in 64 bits.
    const int n = std::snprintf(line, sizeof line, "%lld\n",
                                static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000);
    // The negation uses the result of write; a plain cast to void does not silence GCC's
    // unused-result warning.
    if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n));
}

// One write(2) per line: the phases come from two threads.
void printPhase(std::string_view phase) {
    // The third clock counts the calling thread's CPU time, so this must run on the very thread
    // that reached the phase.
    timespec wall{}, cpu{}, thread{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &thread);
    char line[160];
    const int n = std::snprintf(line, sizeof line, "phase %.*s %lld.%09ld %lld.%09ld %lld.%09ld\n",
                                static_cast<int>(phase.size()), phase.data(), static_cast<long long>(wall.tv_sec),
                                wall.tv_nsec, static_cast<long long>(cpu.tv_sec), cpu.tv_nsec,
                                static_cast<long long>(thread.tv_sec), thread.tv_nsec);
    // snprintf returns the length the full text would have had, which can exceed the buffer; the
    // cap keeps write within the bytes really stored.
    if (n > 0) (void)!::write(STDERR_FILENO, line, static_cast<std::size_t>(std::min(n, static_cast<int>(sizeof line) - 1)));
}

}  // namespace

// The variable's presence is enough, even with an empty value. The sink is set before the first
// mark so that "main" goes through it too.
void installStartupTrace() {
    if (std::getenv("TW_BENCH_FIRST_FRAME") == nullptr) return;
    shell::setStartupSink(printPhase);
    shell::markStartup("main");
}

void installE2eProbe(shell::Window& window, const shell::MainWindow& model) {
    const char* path = std::getenv("TW_E2E_PROBE_FILE");
    const bool firstFrameStamp = std::getenv("TW_BENCH_FIRST_FRAME") != nullptr;
    const int frameLog = openFrameLog();
    // With nothing asked for, no observer is registered and frames carry no extra cost.
    if ((path == nullptr || *path == '\0') && !firstFrameStamp && frameLog < 0) return;
    const std::string file = path ? path : "";
    // `last` and `first` live in the closure and carry over from frame to frame, hence mutable.
    // The model is held by reference and must outlive the observer.
    window.addFrameObserver([file, firstFrameStamp, frameLog, &model, last = std::string(), first = true](
                                const shell::FrameInfo& frame) mutable {
        // Stamped before the probe's own file work, which is no part of the frame.
        if (frameLog >= 0) logFrame(frameLog);
        if (first && firstFrameStamp) {
            timespec now{};
            clock_gettime(CLOCK_REALTIME, &now);
            std::fprintf(stderr, "first-frame %lld.%09ld\n", static_cast<long long>(now.tv_sec), now.tv_nsec);
        }
        first = false;
        if (file.empty()) return;
        std::string text = describe(frame, model);
        if (text == last) return;
        // Written aside and renamed, so a reader never sees half a frame.
        const std::string tmp = file + ".tmp";
        if (std::FILE* f = std::fopen(tmp.c_str(), "w")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
            // The temporary file sits in the same directory, so the rename stays within one file
            // system and replaces the old file in one step. It follows fclose, which flushes the
            // buffered text.
            std::rename(tmp.c_str(), file.c_str());
        }
        last = std::move(text);
    });
}

void startE2eFlood(workflow::UiThread& ui) {
    const char* hz = std::getenv("TW_E2E_FLOOD_HZ");
    if (hz == nullptr || *hz == '\0') return;
    char* end = nullptr;
    const long rate = std::strtol(hz, &end, 10);
    // A non-zero rest rejects input such as "60x" or "2.5". The upper limit keeps the period at
    // 1000 ns or more and also catches the LONG_MAX that strtol returns on overflow.
    if (*end != '\0' || rate <= 0 || rate > 1000000) {
        std::fprintf(stderr, "tarnwhistle-e2e: TW_E2E_FLOOD_HZ must be a positive whole number, not %s\n", hz);
        return;
    }
    // Detached: like an install worker, it runs until the process ends with _exit.
    std::thread([&ui, rate] {
        using Clock = std::chrono::steady_clock;
        // Integer division: a rate of 60 gives 16666666 ns.
        const auto period = std::chrono::nanoseconds(1000000000 / rate);
        auto next = Clock::now();
        for (unsigned long long i = 0;; ++i) {
            // Copies captured by value, each text long enough to live on the heap, as the
            // install run's own status texts and fractions are handed over.
            if (i % 2 == 0) {
                std::string text = "flood: update " + std::to_string(i) + " of the display";
                ui.runOnUI([text](workflow::Display& d) { d.setStatus(text); });
            } else {
                // Only odd i get here, so the fraction climbs from 0.0005 in steps of 0.001 to
                // 0.9995, then starts over at i = 2001.
                const double fraction = static_cast<double>(i % 2000) / 2000.0;
                ui.runOnUI([fraction](workflow::Display& d) { d.setProgress(fraction); });
            }
            // Absolute deadlines hold the average rate whatever each sleep oversleeps.
            next += period;
            std::this_thread::sleep_until(next);
        }
    }).detach();
}

}  // namespace tw::app
