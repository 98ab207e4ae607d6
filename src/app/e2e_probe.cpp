#include "app/e2e_probe.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tw::app {
namespace {

const char* const kWidgetNames[shell::kWidgetCount] = {"title", "separator",  "status",  "determinate", "indeterminate",
                                                      "auto_launch", "install", "run", "note"};

void appendRect(std::string& out, const char* name, const shell::Rect& r) {
    char line[160];
    std::snprintf(line, sizeof line, "rect %s %.0f %.0f %.0f %.0f\n", name, r.x, r.y, r.w, r.h);
    out += line;
}

std::string describe(const shell::FrameInfo& frame, const shell::MainWindow& m) {
    std::string out;
    char line[160];
    std::snprintf(line, sizeof line, "window %.0f %.0f %.2f\n", frame.windowSize.w, frame.windowSize.h, frame.scale);
    out += line;
    out += "has_content " + std::to_string(m.hasContent) + "\n";
    if (m.hasContent) {
        appendRect(out, "content", frame.layout.content);
        appendRect(out, "card", frame.layout.card);
        for (int i = 0; i < shell::kWidgetCount; ++i) {
            if (frame.layout.widgets[i]) appendRect(out, kWidgetNames[i], *frame.layout.widgets[i]);
        }
    }
    if (frame.dialogOk) appendRect(out, "dialog_ok", *frame.dialogOk);
    out += "status " + m.status.text + "\n";
    out += "checked " + std::to_string(m.autoLaunch.checked()) + "\n";
    out += "install_enabled " + std::to_string(m.install.enabled) + "\n";
    out += "run_enabled " + std::to_string(m.run.enabled) + "\n";
    out += "progress " + shell::percentText(m.determinate.value) + " " + std::to_string(m.determinate.visible) + "\n";
    out += "busy " + std::to_string(m.indeterminate.visible) + "\n";
    out += "focus " + std::to_string(m.focus() ? static_cast<int>(*m.focus()) : -1) + "\n";
    out += "dialogs " + std::to_string(m.dialogs().size()) + "\n";
    out += "dialog_title " + std::string(frame.dialogTitle) + "\n";
    out += "dialog_ok_text " + std::string(frame.dialogOkText) + "\n";
    for (const std::string& d : m.dialogs()) out += "dialog " + d + "\n";
    return out;
}

}  // namespace

void installE2eProbe(shell::Window& window, const shell::MainWindow& model) {
    const char* path = std::getenv("TW_E2E_PROBE_FILE");
    const bool firstFrameStamp = std::getenv("TW_BENCH_FIRST_FRAME") != nullptr;
    if ((path == nullptr || *path == '\0') && !firstFrameStamp) return;
    const std::string file = path ? path : "";
    window.setFrameObserver([file, firstFrameStamp, &model, last = std::string(), first = true](
                                const shell::FrameInfo& frame) mutable {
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
            std::rename(tmp.c_str(), file.c_str());
        }
        last = std::move(text);
    });
}

}  // namespace tw::app
