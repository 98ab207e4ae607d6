/*
 * Holds the window's state and turns keys and pointer events into changes of it, without drawing
 * anything. Each event is checked against the open dialogs first: while one is open, it alone
 * takes input, and the widgets behind it get neither keys nor clicks. Otherwise keys act on the
 * focused widget and the pointer on the widget whose hit area holds it, both through the table row
 * of the widget's kind. The hit areas come from the caller, so they must match the layout on
 * screen.
 */
#include "shell/main_window.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.h"
#include "shell/widget_kinds.h"

namespace tw::shell {

void CheckBox::setChecked(bool checked) {
    // Setting the present value again does not call back. The new value is stored before the call,
    // so a callback that sets the same value again ends here instead of recursing.
    if (checked == checked_) return;
    checked_ = checked;
    if (onChanged_) onChanged_(checked);
}

int wholePercent(double fraction) {
    // Single precision on purpose: the bar shows what a float value times 100 gives.
    const float percent = static_cast<float>(fraction) * 100.0f;
    // Truncates, so 0.999 gives 99. For 0.29 the float product rounds to 29, where double
    // arithmetic would stay just below it and give 28.
    return static_cast<int>(percent);
}

std::string percentText(double fraction) { return std::to_string(wholePercent(fraction)) + "%"; }

MainWindow::MainWindow() { run.enabled = false; }

void MainWindow::setStatus(std::string text, Speech speech) {
    status.text = std::move(text);
    // Passes the stored copy, as the parameter has been moved from.
    if (onStatusSet && speech == Speech::Spoken) onStatusSet(status.text);
}

void MainWindow::setProgress(double fraction) {
    indeterminate.visible = false;
    determinate.visible = true;
    determinate.value = std::clamp(fraction, 0.0, 1.0);
}

void MainWindow::showBusy() {
    determinate.visible = false;
    indeterminate.visible = true;
}

void MainWindow::hideProgress() {
    determinate.visible = false;
    indeterminate.visible = false;
}

bool MainWindow::isVisible(WidgetId id) const { return hasContent && rowOf(id).measured(*this, id).shown; }

const Label* MainWindow::label(WidgetId id) const {
    for (const LabelSlot& slot : kLabels) {
        if (slot.id == id) return &(this->*slot.member);
    }
    return nullptr;
}

const PushButton* MainWindow::button(WidgetId id) const {
    for (const ButtonSlot& slot : kButtons) {
        if (slot.id == id) return &(this->*slot.member);
    }
    return nullptr;
}

PushButton* MainWindow::button(WidgetId id) {
    // The cast is sound because this object is itself not const here.
    return const_cast<PushButton*>(static_cast<const MainWindow&>(*this).button(id));
}

void MainWindow::showErrorDialog(const Error& error) {
    dialogs_.push_back(text::upperFirst(error.message()));
    // The dialog is modal: a press that began on a widget behind it must not land.
    pressed_ = Target::none();
}

void MainWindow::closeNewestDialog() {
    if (!dialogs_.empty()) dialogs_.pop_back();
}

bool MainWindow::isActivatable(WidgetId id) const {
    const auto activatable = rowOf(id).activatable;
    return hasContent && activatable != nullptr && activatable(*this, id);
}

// Does not look at the dialogs: callers in this class have ruled them out first, and
// activateWidget does so for calls from outside.
void MainWindow::activate(WidgetId id) {
    if (isActivatable(id)) rowOf(id).activate(*this, id);
}

void MainWindow::activateWidget(WidgetId id) {
    if (dialogs_.empty()) activate(id);
}

void MainWindow::focusWidget(WidgetId id) {
    if (dialogs_.empty() && isInteractive(id) && isActivatable(id)) focus_ = id;
}

void MainWindow::moveFocus(Shift shift) {
    static const auto kOrder = [] {
        std::array<WidgetId, kWidgetCount> order{};
        std::size_t n = 0;
        for (WidgetId id : allWidgets()) {
            if (isInteractive(id)) order[n++] = id;
        }
        return std::pair{order, n};
    }();
    const int n = static_cast<int>(kOrder.second);
    const auto first = kOrder.first.begin();
    const int step = shift == Shift::Down ? -1 : 1;
    int start = step > 0 ? -1 : n;  // nothing focused: begin before the first (or after the last)
    // An index into the interactive widgets only, not into all widgets.
    if (focus_) start = static_cast<int>(std::find(first, first + n, *focus_) - first);
    for (int i = 1; i <= n; ++i) {
        // Adding n keeps the index in range when stepping back: with n = 3, from 0 it is (-1 % 3 +
        // 3) % 3 = 2. The last step, i = n, returns to the start, so a sole activatable widget
        // keeps the focus; with none, focus_ stays unchanged.
        const int index = ((start + step * i) % n + n) % n;
        if (isActivatable(kOrder.first[static_cast<std::size_t>(index)])) {
            focus_ = kOrder.first[static_cast<std::size_t>(index)];
            return;
        }
    }
}

void MainWindow::keyPressed(Key key, Shift shift) {
    if (!dialogs_.empty()) {
        if (key == Key::Enter || key == Key::Space || key == Key::Escape) closeNewestDialog();
        return;
    }
    switch (key) {
    case Key::Tab: moveFocus(shift); break;
    case Key::Enter:
    case Key::Space:
        if (focus_) activate(*focus_);
        break;
    case Key::Escape: break;
    }
}

Target MainWindow::targetAt(Point p, const HitAreas& areas) const {
    const auto inside = [p](const std::optional<Rect>& r) { return r && r->contains(p); };
    if (!dialogs_.empty()) return inside(areas.dialogOk) ? Target::dialogOk() : Target::none();
    if (!hasContent) return Target::none();
    for (WidgetId id : allWidgets()) {
        if (isInteractive(id) && isActivatable(id) && inside(areas[id])) return Target::of(id);
    }
    return Target::none();
}

void MainWindow::pointerMoved(Point p, const HitAreas& areas) { hovered_ = targetAt(p, areas); }

void MainWindow::pointerLeft() { hovered_ = Target::none(); }

void MainWindow::pointerPressed(Point p, const HitAreas& areas) {
    hovered_ = targetAt(p, areas);
    pressed_ = hovered_;
}

void MainWindow::pointerReleased(Point p, const HitAreas& areas) {
    const Target target = targetAt(p, areas);
    const Target held = pressed_;
    // Cleared before acting, since the action may itself change this state, for instance by
    // opening a dialog.
    pressed_ = Target::none();
    hovered_ = target;
    // A click counts only when press and release share a target: dragging from one button to
    // another activates neither.
    if (target != held) return;
    switch (target.kind) {
    case Target::Kind::DialogOk: closeNewestDialog(); break;
    case Target::Kind::Widget: activate(target.widget); break;
    case Target::Kind::None: break;
    }
}

}  // namespace tw::shell
