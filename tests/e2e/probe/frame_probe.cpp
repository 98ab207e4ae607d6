/*
 * Writes a text snapshot of the window for a test to read, one "key value" line per fact. For each
 * frame, the observer added by installFrameProbe has describe build the whole text from the
 * frame's layout and the model's state, compares it with the last text, and replaces the file only
 * when they differ. The order of lines is fixed, but rectangles appear only for what the frame
 * lays out.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hooks.h"

namespace tw::e2e {
namespace {

void appendRect(std::string& out, std::string_view name, const shell::Rect& r) {
    char line[160];
    // Coordinates are rounded to whole numbers, so a shift from 10.2 to 10.4 leaves the text, and
    // thus the file, unchanged.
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
        const shell::Layout& layout = frame.layout.main;
        appendRect(out, "content", layout.content);
        appendRect(out, "card", layout.card);
        for (shell::WidgetId id : shell::allWidgets()) {
            // A widget without a rectangle in this layout gets no line, so a reader must allow for
            // missing names.
            if (const auto& r = layout[id]) appendRect(out, shell::widgetName(id), *r);
        }
        // The check box's row is the column's width; what is drawn of it (and takes the
        // pointer) is its square and its text.
        if (const auto& r = layout.hit[shell::WidgetId::AutoLaunch]) appendRect(out, "auto_launch_drawn", *r);
    }
    // With no dialog laid out the pointer is null, and the dialog_ok, dialog_box and dialog_line_
    // rectangles are left out.
    if (const shell::DialogLayout* dialog = frame.layout.newestDialog()) {
        // Where the newest dialog and each line of its message are drawn.
        appendRect(out, "dialog_ok", dialog->ok);
        appendRect(out, "dialog_box", dialog->box);
        for (std::size_t i = 0; i < dialog->lines.size(); ++i) {
            const shell::DialogLine& l = dialog->lines[i];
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
    // -1 stands for no focus, otherwise the widget id's number.
    out += "focus " + std::to_string(m.focus() ? static_cast<int>(*m.focus()) : -1) + "\n";
    out += "dialogs " + std::to_string(m.dialogs().size()) + "\n";
    out += "dialog_title " + std::string(frame.dialogTexts.title) + "\n";
    out += "dialog_ok_text " + std::string(frame.dialogTexts.ok) + "\n";
    for (const std::string& d : m.dialogs()) out += "dialog " + d + "\n";
    return out;
}

}  // namespace

void installFrameProbe(shell::Window& window, const shell::MainWindow& model) {
    const char* path = std::getenv("TW_E2E_PROBE_FILE");
    if (path == nullptr || *path == '\0') return;
    // The model is held by reference and read at each frame, so it must outlive the observer; the
    // path is copied, since getenv's string may change with the environment.
    window.addFrameObserver([file = std::string(path), &model, last = std::string()](
                                const shell::FrameInfo& frame) mutable {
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

}  // namespace tw::e2e
