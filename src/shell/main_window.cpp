#include "shell/main_window.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace tw::shell {

void CheckBox::setChecked(bool checked) {
    if (checked == checked_) return;
    checked_ = checked;
    if (onChanged_) onChanged_(checked);
}

std::string percentText(double fraction) {
    // Single precision on purpose: the bar shows what a float value times 100 gives.
    const float percent = static_cast<float>(fraction) * 100.0f;
    return std::to_string(static_cast<int>(percent)) + "%";
}

MainWindow::MainWindow() { run.enabled = false; }

void MainWindow::setStatus(std::string text) { status.text = std::move(text); }

void MainWindow::setProgress(double fraction) {
    indeterminate.animating = false;
    indeterminate.visible = false;
    determinate.visible = true;
    determinate.value = std::clamp(fraction, 0.0, 1.0);
}

void MainWindow::showBusy() {
    determinate.visible = false;
    indeterminate.visible = true;
    indeterminate.animating = true;
}

void MainWindow::hideProgress() {
    determinate.visible = false;
    indeterminate.animating = false;
    indeterminate.visible = false;
}

bool MainWindow::isVisible(WidgetId id) const {
    if (!hasContent) return false;
    if (id == WidgetId::Determinate) return determinate.visible;
    if (id == WidgetId::Indeterminate) return indeterminate.visible;
    return true;
}

void MainWindow::showErrorDialog(const Error& error) {
    dialogs_.push_back(text::upperFirst(error.message()));
    // The dialog is modal: a press that began on a widget behind it must not land.
    pressed_ = Target::None;
}

void MainWindow::closeNewestDialog() {
    if (!dialogs_.empty()) dialogs_.pop_back();
}

bool MainWindow::isActivatable(WidgetId id) const {
    if (!hasContent) return false;
    switch (id) {
    case WidgetId::AutoLaunch: return true;
    case WidgetId::Install: return install.enabled;
    case WidgetId::Run: return run.enabled;
    default: return false;
    }
}

void MainWindow::activate(WidgetId id) {
    if (!isActivatable(id)) return;
    switch (id) {
    case WidgetId::AutoLaunch: autoLaunch.setChecked(!autoLaunch.checked()); break;
    case WidgetId::Install:
        if (install.onTapped) install.onTapped();
        break;
    case WidgetId::Run:
        if (run.onTapped) run.onTapped();
        break;
    default: break;
    }
}

void MainWindow::moveFocus(Shift shift) {
    static constexpr std::array<WidgetId, 3> kOrder{WidgetId::AutoLaunch, WidgetId::Install, WidgetId::Run};
    const int n = static_cast<int>(kOrder.size());
    const int step = shift == Shift::Down ? -1 : 1;
    int start = step > 0 ? -1 : n;  // nothing focused: begin before the first (or after the last)
    if (focus_) start = static_cast<int>(std::find(kOrder.begin(), kOrder.end(), *focus_) - kOrder.begin());
    for (int i = 1; i <= n; ++i) {
        const int index = ((start + step * i) % n + n) % n;
        if (isActivatable(kOrder[index])) {
            focus_ = kOrder[index];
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

MainWindow::Target MainWindow::targetAt(Point p, const HitAreas& areas) const {
    const auto inside = [p](const std::optional<Rect>& r) { return r && r->contains(p); };
    if (!dialogs_.empty()) return inside(areas.dialogOk) ? Target::DialogOk : Target::None;
    if (!hasContent) return Target::None;
    if (inside(areas.autoLaunch)) return Target::AutoLaunch;
    if (inside(areas.install) && install.enabled) return Target::Install;
    if (inside(areas.run) && run.enabled) return Target::Run;
    return Target::None;
}

void MainWindow::pointerMoved(Point p, const HitAreas& areas) { hovered_ = targetAt(p, areas); }

void MainWindow::pointerLeft() { hovered_ = Target::None; }

void MainWindow::pointerPressed(Point p, const HitAreas& areas) {
    hovered_ = targetAt(p, areas);
    pressed_ = hovered_;
}

void MainWindow::pointerReleased(Point p, const HitAreas& areas) {
    const Target target = targetAt(p, areas);
    const Target held = pressed_;
    pressed_ = Target::None;
    hovered_ = target;
    if (target == Target::None || target != held) return;
    switch (target) {
    case Target::DialogOk: closeNewestDialog(); break;
    case Target::AutoLaunch: activate(WidgetId::AutoLaunch); break;
    case Target::Install: activate(WidgetId::Install); break;
    case Target::Run: activate(WidgetId::Run); break;
    case Target::None: break;
    }
}

}  // namespace tw::shell
