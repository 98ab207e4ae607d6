// Where everything goes: a pure function from the window model, the font metrics and
// the window's size to rectangles, in pixels. Drawing and hit-testing use the same
// result, and tests use it without a display.
//
// Sections: the column; error dialogs; the frame (everything one frame places, laid out
// once, and laid out again only when what it is made from changes).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/texts.h"
#include "shell/main_window.h"

namespace tw::shell {

// Text measured in pixels, with the fonts rasterised at the current content scale.
class FontMetrics {
public:
    virtual ~FontMetrics() = default;
    virtual float textWidth(Font font, std::string_view text) const = 0;
    virtual float lineHeight(Font font) const = 0;
};

struct Size {
    float w = 0;
    float h = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Layout {
    // The window's content area: the window inset by one theme padding on every side.
    // The background picture and the dimming overlay cover all of it.
    Rect content;
    // The card rectangle, exactly behind the padded column, centred in the content; in a
    // content area too small for it (along either axis), at the content's top (or left)
    // edge, so that the window's controls stay in view.
    Rect card;
    // The column inside the card.
    Rect column;
    // One rectangle per widget (indexed by WidgetId); empty when the widget is hidden.
    std::array<std::optional<Rect>, kWidgetCount> widgets;
    // Where each shown interactive widget takes the pointer: a button's whole rectangle,
    // the check box's square and text. The dialog's OK is not the column's: layOutFrame,
    // which lays out the dialogs too, sets hit.dialogOk.
    HitAreas hit;
    // The smallest window that holds the content.
    Size minWindow;

    const std::optional<Rect>& operator[](WidgetId id) const { return widgets[static_cast<std::size_t>(indexOf(id))]; }
    friend bool operator==(const Layout&, const Layout&) = default;
};

// The content area of a window of `windowSize` (Layout::content), which needs no fonts:
// known before anything is measured.
Rect contentArea(Size windowSize, float scale);

// `scale` is the monitor's content scale: one unit is `scale` pixels.
Layout layoutMainWindow(const MainWindow& window, const FontMetrics& fonts, Size windowSize, float scale);

// The filled part of a progress bar: the bar's rounded shape (corner `radius`) cut to
// the span [from, to], whose own ends are rounded too, so that a part that runs into an
// end of the bar follows the bar's corners. A convex polygon, clockwise from its top
// left; empty when the span misses the bar.
std::vector<Point> barFillOutline(const Rect& bar, float radius, float from, float to);

// ---- error dialogs -----------------------------------------------------------------

// The dialog's width: the message's width on one line plus 32 units plus twice the
// inner padding, at most 600 units and at most 0.9 times the window's width.
float dialogWidth(float messageWidth, float windowWidth, float scale);

// Splits `text` into lines no wider than `width`, breaking at spaces; a line feed ends a
// line. A word wider than `width` starts a line of its own and is broken after URL
// punctuation ("/", "?", "&", "=", "-", "_", "."), else at any character, so that every
// line fits. Only a single character wider than `width` can stick out.
std::vector<std::string> wrapWords(std::string_view text, float width, const FontMetrics& fonts, Font font);

struct DialogLine {
    std::string text;
    float x = 0;  // centred in the dialog
    float y = 0;
    float w = 0;  // the text's width
    friend bool operator==(const DialogLine&, const DialogLine&) = default;
};

struct DialogLayout {
    Rect box;
    Rect icon;
    Point titleAt;
    std::vector<DialogLine> lines;
    Rect ok;
    friend bool operator==(const DialogLayout&, const DialogLayout&) = default;
};

// One dialog with `title` and `message`, centred in the window.
DialogLayout layoutDialog(std::string_view title, std::string_view message, std::string_view okText,
                          const FontMetrics& fonts, Size windowSize, float scale);

// The smallest window that shows all it has to: the content's minimum when the window
// has content, and every open dialog whole with one padding above and below. A dialog
// never needs more width: its lines break to fit whatever width the window has.
Size minimumWindowSize(const MainWindow& window, const Layout& layout, const std::vector<DialogLayout>& dialogs,
                       float scale);

// ---- the frame ---------------------------------------------------------------------

// Everything one frame places: for drawing it, for the pointer until the next one, and
// for the frame's observers.
struct FrameLayout {
    // The column's, with main.hit.dialogOk set to the newest dialog's OK.
    Layout main;
    // Each open dialog, oldest first: drawn in that order, the newest on top.
    std::vector<DialogLayout> dialogs;
    Size minimumSize;  // minimumWindowSize

    const DialogLayout* newestDialog() const { return dialogs.empty() ? nullptr : &dialogs.back(); }
    friend bool operator==(const FrameLayout&, const FrameLayout&) = default;
};

FrameLayout layOutFrame(const MainWindow& window, const FontMetrics& fonts, const texts::DialogTexts& dialogTexts,
                        Size windowSize, float scale);

// layOutFrame, done again only when something it is made from has changed: a text the
// layout measures, which bars are shown, whether there is content, the open dialogs,
// the window's size or scale, the fonts. A pointer that moves changes none of them, nor
// do hover, focus or a button's enabled state: they reuse the last layout.
class FrameLayoutCache {
public:
    // Valid until the next call.
    const FrameLayout& layout(const MainWindow& window, const FontMetrics& fonts,
                              const texts::DialogTexts& dialogTexts, Size windowSize, float scale);

private:
    // What the last layout was made from, compared field by field with the model.
    struct Inputs {
        const FontMetrics* fonts = nullptr;
        Size windowSize;
        float scale = 0;
        bool hasContent = false;
        std::array<std::string, kWidgetCount> texts;
        std::array<Font, kWidgetCount> widgetFonts{};
        std::array<bool, kWidgetCount> shown{};
        std::vector<std::string> dialogs;
        std::string dialogTitle;
        std::string dialogOk;
    };
    static bool same(const Inputs& inputs, const MainWindow& window, const FontMetrics& fonts,
                     const texts::DialogTexts& dialogTexts, Size windowSize, float scale);
    static Inputs inputsOf(const MainWindow& window, const FontMetrics& fonts, const texts::DialogTexts& dialogTexts,
                           Size windowSize, float scale);

    std::optional<Inputs> inputs_;
    FrameLayout layout_;
};

}  // namespace tw::shell
