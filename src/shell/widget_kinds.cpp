// Sections: each kind's functions, in the order of WidgetKind; the rows.
#include "shell/widget_kinds.h"

#include <cmath>

#include "shell/theme.h"

namespace tw::shell {
namespace {

using accessible::Node;
using accessible::Role;
using accessible::State;

// Buttons are a little roomier than the other rows.
constexpr float kButtonPadX = 14.0f;
constexpr float kButtonPadY = 7.0f;
// Between the check box's square and its text.
constexpr float kCheckGap = 8.0f;

// ---- labels: a line of text, bold or regular --------------------------------------

Measured labelMeasured(const MainWindow& window, WidgetId id) {
    const Label& label = *window.label(id);
    return {label.text, label.font};
}

// Room above and below the text but none at the sides: it starts at the column's left
// edge, where the buttons start.
Size labelSize(const Measured& m, const FontMetrics& fonts, float s) {
    return {fonts.textWidth(m.font, m.text), fonts.lineHeight(m.font) + 2 * theme::kLineInset * s};
}

void describeLabel(const MainWindow& window, WidgetId id, Node& n) {
    n.role = labelRole(id);
    n.name = window.label(id)->text;
    n.text = n.name;
    n.states.set(State::SingleLine);
}

// ---- the separator: a horizontal line ---------------------------------------------

Measured separatorMeasured(const MainWindow&, WidgetId) { return {}; }

Size separatorSize(const Measured&, const FontMetrics&, float s) { return {0, theme::kSeparatorThickness * s}; }

void describeSeparator(const MainWindow&, WidgetId, Node& n) {
    n.role = Role::Separator;
    n.states.set(State::Horizontal);
}

// ---- the progress bars --------------------------------------------------------------

// Wide enough for "100%" with the inner padding on both sides.
Size barSize(const Measured&, const FontMetrics& fonts, float s) {
    return {fonts.textWidth(Font::Regular, "100%") + 2 * theme::kInnerPadding * s,
            fonts.lineHeight(Font::Regular) + 2 * theme::kLineInset * s};
}

Measured determinateMeasured(const MainWindow& window, WidgetId) { return {{}, Font::Regular, window.determinate.visible}; }

void describeDeterminate(const MainWindow& window, WidgetId, Node& n) {
    n.role = Role::ProgressBar;
    n.text = percentText(window.determinate.value);
    n.value = accessible::Value{0, 100, static_cast<double>(wholePercent(window.determinate.value))};
    n.states.set(State::Horizontal);
}

Measured indeterminateMeasured(const MainWindow& window, WidgetId) {
    return {{}, Font::Regular, window.indeterminate.visible};
}

void describeIndeterminate(const MainWindow& window, WidgetId id, Node& n) {
    n.role = Role::ProgressBar;
    n.states.set(State::Horizontal);
    n.states.set(State::Indeterminate);
    n.states.set(State::Busy, window.isVisible(id));
}

// ---- the check box: a square and its text -------------------------------------------

Measured checkBoxMeasured(const MainWindow& window, WidgetId) { return {window.autoLaunch.text()}; }

Size checkBoxSize(const Measured& m, const FontMetrics& fonts, float s) {
    const float line = fonts.lineHeight(Font::Regular);
    return {line + kCheckGap * s + fonts.textWidth(Font::Regular, m.text), line + 2 * theme::kLineInset * s};
}

Rect checkBoxHit(const Rect& drawn, const Measured& m, const FontMetrics& fonts, float s) {
    return checkBoxParts(drawn, fonts, m.text, s).hit;
}

bool checkBoxActivatable(const MainWindow&, WidgetId) { return true; }

void toggle(MainWindow& window, WidgetId) { window.autoLaunch.setChecked(!window.autoLaunch.checked()); }

void describeCheckBox(const MainWindow& window, WidgetId, Node& n) {
    n.role = Role::CheckBox;
    n.name = window.autoLaunch.text();
    n.action = accessible::Action::Toggle;
    n.states.set(State::Checkable);
    n.states.set(State::Checked, window.autoLaunch.checked());
}

// ---- push buttons -------------------------------------------------------------------

Measured buttonMeasured(const MainWindow& window, WidgetId id) { return {window.button(id)->text}; }

Size buttonMinSize(const Measured& m, const FontMetrics& fonts, float s) { return buttonSize(fonts, m.text, s); }

Rect wholeRect(const Rect& drawn, const Measured&, const FontMetrics&, float) { return drawn; }

bool buttonActivatable(const MainWindow& window, WidgetId id) { return window.button(id)->enabled; }

void tap(MainWindow& window, WidgetId id) {
    if (PushButton& b = *window.button(id); b.onTapped) b.onTapped();
}

void describeButton(const MainWindow& window, WidgetId id, Node& n) {
    const PushButton& b = *window.button(id);
    n.role = Role::PushButton;
    n.name = b.text;
    n.action = accessible::Action::Click;
    n.states.set(State::Enabled, b.enabled);
    n.states.set(State::Sensitive, b.enabled);
}

// ---- the rows -----------------------------------------------------------------------

constexpr WidgetKindRow kLabelRow{labelMeasured, labelSize, Placement::OwnRow, nullptr, nullptr, nullptr, describeLabel};
constexpr WidgetKindRow kSeparatorRow{separatorMeasured, separatorSize, Placement::OwnRow, nullptr,
                                      nullptr,           nullptr,       describeSeparator};
constexpr WidgetKindRow kDeterminateRow{determinateMeasured, barSize, Placement::OwnRow, nullptr,
                                        nullptr,             nullptr, describeDeterminate};
constexpr WidgetKindRow kIndeterminateRow{indeterminateMeasured, barSize, Placement::OwnRow, nullptr,
                                          nullptr,               nullptr, describeIndeterminate};
constexpr WidgetKindRow kCheckBoxRow{checkBoxMeasured,     checkBoxSize, Placement::OwnRow, checkBoxHit,
                                     checkBoxActivatable, toggle,       describeCheckBox};
constexpr WidgetKindRow kButtonRow{buttonMeasured,    buttonMinSize, Placement::SideBySide, wholeRect,
                                   buttonActivatable, tap,           describeButton};

}  // namespace

const WidgetKindRow& kindRow(WidgetKind kind) {
    switch (kind) {
    case WidgetKind::Label: return kLabelRow;
    case WidgetKind::Separator: return kSeparatorRow;
    case WidgetKind::DeterminateBar: return kDeterminateRow;
    case WidgetKind::IndeterminateBar: return kIndeterminateRow;
    case WidgetKind::CheckBox: return kCheckBoxRow;
    case WidgetKind::Button: return kButtonRow;
    }
    return kSeparatorRow;  // not a kind
}

Size buttonSize(const FontMetrics& fonts, std::string_view text, float s) {
    return {fonts.textWidth(Font::Regular, text) + 2 * kButtonPadX * s,
            fonts.lineHeight(Font::Regular) + 2 * kButtonPadY * s};
}

CheckBoxParts checkBoxParts(const Rect& row, const FontMetrics& fonts, std::string_view text, float scale) {
    const float line = fonts.lineHeight(Font::Regular);
    const float side = std::round(line * 0.9f);
    CheckBoxParts parts;
    parts.square = {row.x, row.y + std::round((row.h - side) / 2), side, side};
    parts.textAt = {parts.square.right() + std::round(kCheckGap * scale), row.y + (row.h - line) / 2};
    parts.hit = {row.x, row.y, parts.textAt.x + fonts.textWidth(Font::Regular, text) - row.x, row.h};
    return parts;
}

}  // namespace tw::shell
