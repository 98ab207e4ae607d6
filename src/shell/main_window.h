// The main window as plain data: every widget's state, the open error dialogs and the
// keyboard focus. Drawing reads it once per frame; the display operations, the tap and
// change callbacks and the input handlers change it. UI thread only.
//
// Sections: widgets; the window model (display operations, dialogs, input).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tw::shell {

// ---- widgets ----------------------------------------------------------------------

// The widgets of the column in their top-to-bottom order.
enum class WidgetId { Title, Separator, Status, Determinate, Indeterminate, AutoLaunch, Install, Run, Note };
inline constexpr int kWidgetCount = 9;

struct Label {
    explicit Label(std::string label) : text(std::move(label)) {}
    std::string text;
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

struct IndeterminateBar {
    bool visible = false;
    bool animating = false;
};

// The text the determinate bar shows: the fraction times 100 in single precision,
// truncated toward zero, then "%".
std::string percentText(double fraction);

// ---- the window model -------------------------------------------------------------

// Keys the window reacts to; the drawing layer maps the platform's key codes to these.
enum class Key { Tab, Enter, Space, Escape };
enum class Shift { Up, Down };

struct Point {
    float x = 0;
    float y = 0;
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

// Where the input handlers find the interactive widgets: their rectangles in the frame
// last drawn (the layout's), absent when not shown.
struct HitAreas {
    std::optional<Rect> autoLaunch;
    std::optional<Rect> install;
    std::optional<Rect> run;
    std::optional<Rect> dialogOk;  // the newest dialog's button
};

class MainWindow {
public:
    // Every widget with its initial text and state; the Run button starts disabled.
    MainWindow();

    Label title{"Velmoran Tarnwhistle"};
    Label status{"Ready to install"};
    DeterminateBar determinate;
    IndeterminateBar indeterminate;
    CheckBox autoLaunch{"Run launcher after install"};
    PushButton install{"Install/ Update"};
    PushButton run{"Run Launcher"};
    Label note{"Without a signature, macOS/Windows may show security warnings - this is expected."};

    // False while the window shows no content (the data directory could not be found):
    // then only the theme's background and the dialogs are drawn.
    bool hasContent = false;

    // The four display operations.
    void setStatus(std::string text);
    void setProgress(double fraction);
    void showBusy();
    void hideProgress();

    bool isVisible(WidgetId id) const;

    // Error dialogs: the message is shown with its first character upper-cased. Several
    // may be open; the newest is on top and takes the input.
    void showErrorDialog(const Error& error);
    const std::vector<std::string>& dialogs() const { return dialogs_; }
    void closeNewestDialog();

    // Keyboard: Tab and Shift+Tab move the focus through the check box and the enabled
    // buttons; Space or Enter activates the focused one. An open dialog takes every key:
    // Enter, Space or Escape presses its OK.
    void keyPressed(Key key, Shift shift);
    // The widget with the keyboard focus (AutoLaunch, Install or Run), if any. A widget
    // that has been disabled since it got the focus keeps it but cannot be activated.
    std::optional<WidgetId> focus() const { return focus_; }

    // Pointer: a widget is activated when the button goes down and up over it. While a
    // dialog is open only its OK button answers.
    void pointerMoved(Point p, const HitAreas& areas);
    void pointerLeft();
    void pointerPressed(Point p, const HitAreas& areas);
    void pointerReleased(Point p, const HitAreas& areas);

    // What the pointer is over and what it holds down, for drawing hover and press states.
    enum class Target { None, AutoLaunch, Install, Run, DialogOk };
    Target hovered() const { return hovered_; }
    Target pressed() const { return pressed_; }

private:
    Target targetAt(Point p, const HitAreas& areas) const;
    bool isActivatable(WidgetId id) const;
    void activate(WidgetId id);
    void moveFocus(Shift shift);

    std::vector<std::string> dialogs_;
    std::optional<WidgetId> focus_;
    Target hovered_ = Target::None;
    Target pressed_ = Target::None;
};

}  // namespace tw::shell
