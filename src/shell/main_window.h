// The main window as plain data: every widget's state, the open error dialogs and the
// keyboard focus. Drawing reads it once per frame; the display operations, the tap and
// change callbacks and the input handlers change it. UI thread only.
//
// Sections: widgets; the window model (display operations, dialogs, input).
#pragma once

#include <array>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/accessible.h"
#include "core/error.h"
#include "core/texts.h"

namespace tw::shell {

// ---- widgets ----------------------------------------------------------------------

// The widgets of the column in their top-to-bottom order. Buttons next to each other
// share one row.
//
// A new widget needs: its id here and its name below; its kind in kindOf (the compiler
// asks for it: switches over WidgetId have no default); its member in MainWindow; and,
// for a label or a button, a row in kLabels or kButtons. Layout, drawing, focus order,
// hit-testing and the accessible tree follow from its kind's row (widget_kinds.h).
enum class WidgetId { Title, Separator, Status, Determinate, Indeterminate, AutoLaunch, Install, Run, Note, Count };
inline constexpr int kWidgetCount = static_cast<int>(WidgetId::Count);

// Stable names, for tests and tools to name the widgets by.
inline constexpr std::string_view kWidgetNames[] = {"title",       "separator", "status", "determinate", "indeterminate",
                                                    "auto_launch", "install",   "run",    "note"};
static_assert(std::size(kWidgetNames) == kWidgetCount, "one name per WidgetId");

constexpr std::string_view widgetName(WidgetId id) { return kWidgetNames[static_cast<int>(id)]; }
constexpr int indexOf(WidgetId id) { return static_cast<int>(id); }

// Every WidgetId in column order.
constexpr std::array<WidgetId, kWidgetCount> allWidgets() {
    std::array<WidgetId, kWidgetCount> ids{};
    for (int i = 0; i < kWidgetCount; ++i) ids[static_cast<std::size_t>(i)] = static_cast<WidgetId>(i);
    return ids;
}

// A new kind: its enumerator here, its row in widget_kinds.cpp and its draw function in
// the painter; the compiler asks for both.
enum class WidgetKind { Label, Separator, DeterminateBar, IndeterminateBar, CheckBox, Button };

constexpr WidgetKind kindOf(WidgetId id) {
    switch (id) {
    case WidgetId::Title:
    case WidgetId::Status:
    case WidgetId::Note: return WidgetKind::Label;
    case WidgetId::Separator: return WidgetKind::Separator;
    case WidgetId::Determinate: return WidgetKind::DeterminateBar;
    case WidgetId::Indeterminate: return WidgetKind::IndeterminateBar;
    case WidgetId::AutoLaunch: return WidgetKind::CheckBox;
    case WidgetId::Install:
    case WidgetId::Run: return WidgetKind::Button;
    case WidgetId::Count: break;
    }
    return WidgetKind::Separator;  // not a widget
}

// The two weights of the embedded font.
enum class Font { Regular, Bold };

struct Label {
    Label(std::string label, Font labelFont) : text(std::move(label)), font(labelFont) {}
    std::string text;
    Font font;
};

struct PushButton {
    explicit PushButton(std::string label) : text(std::move(label)) {}
    std::string text;
    bool enabled = true;
    std::function<void()> onTapped;
};

class CheckBox {
public:
    explicit CheckBox(std::string text) : text_(std::move(text)) {}

    const std::string& text() const { return text_; }
    bool checked() const { return checked_; }

    // Runs the change callback when, and only when, the state changes, also from code.
    void setChecked(bool checked);
    void setOnChanged(std::function<void(bool)> onChanged) { onChanged_ = std::move(onChanged); }

private:
    std::string text_;
    bool checked_ = false;
    std::function<void(bool)> onChanged_;
};

struct DeterminateBar {
    bool visible = false;
    double value = 0.0;  // kept while hidden
};

// Animates whenever it is shown: showBusy starts both, the other operations stop both.
struct IndeterminateBar {
    bool visible = false;
};

// The text the determinate bar shows: the fraction times 100 in single precision,
// truncated toward zero (wholePercent), then "%".
int wholePercent(double fraction);
std::string percentText(double fraction);

// ---- the window model -------------------------------------------------------------

// Whether a screen reader is told a status.
enum class Speech { Spoken, Quiet };

// Keys the window reacts to; the drawing layer maps the platform's key codes to these.
enum class Key { Tab, Enter, Space, Escape };
enum class Shift { Up, Down };

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
    float x = 0;
    float y = 0;
    float w = 0;
    float h = 0;

    float right() const { return x + w; }
    float bottom() const { return y + h; }
    bool contains(Point p) const { return p.x >= x && p.x < x + w && p.y >= y && p.y < y + h; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// Where the input handlers find the interactive widgets: the rectangles that take the
// pointer in the frame last drawn (the layout's), indexed by WidgetId, absent when not
// shown or not interactive.
struct HitAreas {
    std::array<std::optional<Rect>, kWidgetCount> widgets;
    std::optional<Rect> dialogOk;  // the newest dialog's button

    const std::optional<Rect>& operator[](WidgetId id) const { return widgets[static_cast<std::size_t>(indexOf(id))]; }
    std::optional<Rect>& operator[](WidgetId id) { return widgets[static_cast<std::size_t>(indexOf(id))]; }
    friend bool operator==(const HitAreas&, const HitAreas&) = default;
};

// What the pointer is over or holds down: a widget, the newest dialog's OK, or nothing.
struct Target {
    enum class Kind { None, Widget, DialogOk };
    Kind kind = Kind::None;
    WidgetId widget = WidgetId::Count;

    static constexpr Target none() { return {}; }
    static constexpr Target dialogOk() { return {Kind::DialogOk, WidgetId::Count}; }
    static constexpr Target of(WidgetId id) { return {Kind::Widget, id}; }
    friend bool operator==(const Target&, const Target&) = default;
};

class MainWindow {
public:
    // Every widget with its initial text and state; the Run button starts disabled.
    MainWindow();

    Label title{texts::kWindowTitle, Font::Bold};
    Label status{texts::kReadyToInstall, Font::Regular};
    DeterminateBar determinate;
    IndeterminateBar indeterminate;
    CheckBox autoLaunch{texts::kAutoLaunchLabel};
    PushButton install{texts::kInstallButton};
    PushButton run{texts::kRunButton};
    Label note{texts::kNote, Font::Regular};

    // False while the window shows no content (the data directory could not be found):
    // then only the theme's background and the dialogs are drawn.
    bool hasContent = false;

    // The four display operations. A Quiet status is shown like any other but not handed
    // to onStatusSet: a running count that the progress bar already tells.
    void setStatus(std::string text, Speech speech = Speech::Spoken);
    void setProgress(double fraction);
    void showBusy();
    void hideProgress();

    bool isVisible(WidgetId id) const;

    // The label or button behind a WidgetId (kLabels, kButtons); null for other kinds.
    const Label* label(WidgetId id) const;
    const PushButton* button(WidgetId id) const;
    PushButton* button(WidgetId id);

    // Error dialogs: the message is shown with its first character upper-cased. Several
    // may be open; the newest is on top and takes the input.
    void showErrorDialog(const Error& error);
    const std::vector<std::string>& dialogs() const { return dialogs_; }
    void closeNewestDialog();

    // Keyboard: Tab and Shift+Tab move the focus through the check box and the enabled
    // buttons, in column order; Space or Enter activates the focused one. An open dialog takes every key:
    // Enter, Space or Escape presses its OK.
    void keyPressed(Key key, Shift shift);
    // The widget with the keyboard focus (AutoLaunch, Install or Run), if any. A widget
    // that has been disabled since it got the focus keeps it but cannot be activated.
    std::optional<WidgetId> focus() const { return focus_; }

    // An assistive technology's requests: act as a click or Space on the widget would
    // (nothing while it is disabled or a dialog is open), or take the keyboard focus
    // (only a widget that Tab could reach).
    void activateWidget(WidgetId id);
    void focusWidget(WidgetId id);

    // Called with every text setStatus shows that is to be spoken, for the accessibility
    // bridge.
    std::function<void(const std::string&)> onStatusSet;

    // Pointer: a widget is activated when the button goes down and up over it. While a
    // dialog is open only its OK button answers.
    void pointerMoved(Point p, const HitAreas& areas);
    void pointerLeft();
    void pointerPressed(Point p, const HitAreas& areas);
    void pointerReleased(Point p, const HitAreas& areas);

    // What the pointer is over and what it holds down, for drawing hover and press states.
    Target hovered() const { return hovered_; }
    Target pressed() const { return pressed_; }

private:
    Target targetAt(Point p, const HitAreas& areas) const;
    bool isActivatable(WidgetId id) const;
    void activate(WidgetId id);
    void moveFocus(Shift shift);

    std::vector<std::string> dialogs_;
    std::optional<WidgetId> focus_;
    Target hovered_;
    Target pressed_;
};

// Which member holds each label and each button, and what each label is to an
// assistive technology.
struct LabelSlot {
    WidgetId id;
    Label MainWindow::*member;
    accessible::Role role;
};
struct ButtonSlot {
    WidgetId id;
    PushButton MainWindow::*member;
};
inline constexpr LabelSlot kLabels[] = {
    {WidgetId::Title, &MainWindow::title, accessible::Role::Label},
    {WidgetId::Status, &MainWindow::status, accessible::Role::StatusBar},
    {WidgetId::Note, &MainWindow::note, accessible::Role::Label},
};
inline constexpr ButtonSlot kButtons[] = {
    {WidgetId::Install, &MainWindow::install},
    {WidgetId::Run, &MainWindow::run},
};

// The accessible role of the label `id` (kLabels); Label for any other widget.
constexpr accessible::Role labelRole(WidgetId id) {
    for (const LabelSlot& slot : kLabels) {
        if (slot.id == id) return slot.role;
    }
    return accessible::Role::Label;
}

}  // namespace tw::shell
