// The kinds of widget, one row each: how a widget of the kind is measured and placed in
// the column, where it takes the pointer, whether and how it is activated (and so takes
// the keyboard focus), and what an assistive technology is told of it. Layout, the
// model's input handling and the accessible tree read these rows; none of them switches
// over the kinds. A new kind is its WidgetKind (main_window.h), its row here (kindRow's
// switch has no default, so the compiler asks for it) and its draw function in the
// painter (likewise).
#pragma once

#include <string_view>

#include "core/accessible.h"
#include "shell/layout.h"
#include "shell/main_window.h"

namespace tw::shell {

// What the layout reads of one widget: the text it measures, in which font, and whether
// it takes a row (measured so also while the window has no content, so that the minimum
// size stays defined).
struct Measured {
    std::string_view text;
    Font font = Font::Regular;
    bool shown = true;
};

// How a widget sits in the column: a row of its own at the column's width, or beside
// the widgets of its kind next to it in column order, left to right at its minimum width.
enum class Placement { OwnRow, SideBySide };

struct WidgetKindRow {
    Measured (*measured)(const MainWindow& window, WidgetId id);
    Size (*minSize)(const Measured& measured, const FontMetrics& fonts, float scale);
    Placement placement;
    // Where a widget shown at `drawn` takes the pointer. Null for a kind that never does.
    Rect (*hitArea)(const Rect& drawn, const Measured& measured, const FontMetrics& fonts, float scale);
    // Whether the widget can be activated now, and activating it, for a kind that takes
    // the pointer and the keyboard focus; both null for one that does neither.
    bool (*activatable)(const MainWindow& window, WidgetId id);
    void (*activate)(MainWindow& window, WidgetId id);
    // The accessible node's role, name, text, value, action and the states of the kind,
    // over what every widget's node has (accessible.cpp).
    void (*describe)(const MainWindow& window, WidgetId id, accessible::Node& node);
};

const WidgetKindRow& kindRow(WidgetKind kind);
inline const WidgetKindRow& rowOf(WidgetId id) { return kindRow(kindOf(id)); }

// The widgets that take the pointer and the keyboard focus.
inline bool isInteractive(WidgetId id) { return rowOf(id).activate != nullptr; }

// A push button's minimum size for `text` (the column's and the dialogs' alike).
Size buttonSize(const FontMetrics& fonts, std::string_view text, float scale);

// The check box in its row: the square at the row's left edge, then its text. Only the
// two take the pointer, not the rest of the row.
struct CheckBoxParts {
    Rect square;
    Point textAt;  // top left of the text
    Rect hit;      // from the square's left to the text's end, the row's height
};
CheckBoxParts checkBoxParts(const Rect& row, const FontMetrics& fonts, std::string_view text, float scale);

}  // namespace tw::shell
