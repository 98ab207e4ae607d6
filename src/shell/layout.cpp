// Sections: the column (the rows, their minimum sizes, the card centred in the
// content, or held at its top left where it does not fit); bar geometry (the filled part
// of a progress bar); error dialogs (width, word wrapping, placement); the window's
// minimum size; the frame (all of it laid out once, and again only on a change).
#include "shell/layout.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "shell/theme.h"
#include "shell/widget_kinds.h"

namespace tw::shell {

// ---- the column ---------------------------------------------------------------------

namespace {

// One row of the column: a single widget, or buttons side by side.
struct Row {
    std::vector<WidgetId> items;
    std::vector<Size> sizes;  // each item's minimum size
    Size min;
};

// The visible widgets in column order; consecutive widgets of a kind placed side by side
// share a row, left to right at their minimum widths with one padding between them.
std::vector<Row> columnRows(const MainWindow& window, const FontMetrics& fonts, float s, float pad) {
    std::vector<Row> rows;
    std::optional<WidgetKind> beside;  // the kind the last row holds side by side, if any
    for (WidgetId id : allWidgets()) {
        const WidgetKindRow& kind = rowOf(id);
        const Measured measured = kind.measured(window, id);
        if (!measured.shown) continue;
        const bool sideBySide = kind.placement == Placement::SideBySide;
        if (!(sideBySide && beside == kindOf(id))) rows.emplace_back();
        Row& row = rows.back();
        const Size min = kind.minSize(measured, fonts, s);
        if (!row.items.empty()) row.min.w += pad;
        row.items.push_back(id);
        row.sizes.push_back(min);
        row.min.w += std::ceil(min.w);
        row.min.h = std::max(row.min.h, min.h);
        beside = sideBySide ? std::optional(kindOf(id)) : std::nullopt;
    }
    return rows;
}

}  // namespace

Rect contentArea(Size windowSize, float scale) {
    const float pad = std::round(theme::kPadding * scale);
    return {pad, pad, std::max(0.0f, windowSize.w - 2 * pad), std::max(0.0f, windowSize.h - 2 * pad)};
}

Layout layoutMainWindow(const MainWindow& window, const FontMetrics& fonts, Size windowSize, float scale) {
    const float s = scale;
    const float pad = std::round(theme::kPadding * s);
    Layout out;
    out.content = contentArea(windowSize, s);

    const std::vector<Row> rows = columnRows(window, fonts, s, pad);
    Size column{0, 0};
    for (const Row& row : rows) {
        column.w = std::max(column.w, std::ceil(row.min.w));
        column.h += std::ceil(row.min.h);
    }
    column.h += pad * static_cast<float>(rows.size() - 1);

    const Size card{column.w + 2 * pad, column.h + 2 * pad};
    out.minWindow = {card.w + 2 * pad, card.h + 2 * pad};
    // Centred; where the content area is smaller than the card (a tiling window manager's
    // tile), held at its top left instead, so that what is cut off is the note's end and
    // the empty right and bottom, never the title, the status, the check box or a button,
    // which all start at the column's left edge.
    const auto place = [](float from, float room, float size) {
        return room >= size ? std::floor(from + (room - size) / 2) : from;
    };
    out.card = {place(out.content.x, out.content.w, card.w), place(out.content.y, out.content.h, card.h), card.w,
                card.h};
    out.column = {out.card.x + pad, out.card.y + pad, column.w, column.h};
    if (!window.hasContent) return out;

    float y = out.column.y;
    for (const Row& row : rows) {
        const float h = std::ceil(row.min.h);
        if (rowOf(row.items[0]).placement == Placement::OwnRow) {
            out.widgets[static_cast<std::size_t>(indexOf(row.items[0]))] = Rect{out.column.x, y, column.w, h};
        } else {
            float x = out.column.x;
            for (std::size_t i = 0; i < row.items.size(); ++i) {
                const float w = std::ceil(row.sizes[i].w);
                out.widgets[static_cast<std::size_t>(indexOf(row.items[i]))] = Rect{x, y, w, h};
                x += w + pad;
            }
        }
        y += h + pad;
    }
    for (WidgetId id : allWidgets()) {
        const std::optional<Rect>& r = out[id];
        const WidgetKindRow& kind = rowOf(id);
        if (r && kind.hitArea != nullptr) out.hit[id] = kind.hitArea(*r, kind.measured(window, id), fonts, s);
    }
    return out;
}

// ---- bar geometry -------------------------------------------------------------------

namespace {

// How far a rounded rectangle's outline lies below its top edge at `x`: 0 along the
// straight part, growing towards the ends through the corners' quarter circles.
float roundedInset(float left, float right, float radius, float x) {
    const float d = std::min(x - left, right - x);
    if (d >= radius) return 0;
    if (d <= 0) return radius;
    const float c = radius - d;
    return radius - std::sqrt(radius * radius - c * c);
}

}  // namespace

std::vector<Point> barFillOutline(const Rect& bar, float radius, float from, float to) {
    const float a = std::max(from, bar.x);
    const float b = std::min(to, bar.right());
    if (b <= a) return {};
    const float barRadius = std::min({radius, bar.h / 2, bar.w / 2});
    const float spanRadius = std::min({radius, bar.h / 2, (to - from) / 2});
    // The outline is straight except in the four corner zones: sample those finely.
    std::vector<float> xs{a, b};
    constexpr int kSteps = 8;
    const auto zone = [&](float start, float r) {
        for (int k = 0; k <= kSteps; ++k) {
            const float x = start + r * static_cast<float>(k) / kSteps;
            if (x > a && x < b) xs.push_back(x);
        }
    };
    zone(bar.x, barRadius);
    zone(bar.right() - barRadius, barRadius);
    zone(from, spanRadius);
    zone(to - spanRadius, spanRadius);
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());

    const auto inset = [&](float x) {
        return std::min(bar.h / 2, std::max(roundedInset(bar.x, bar.right(), barRadius, x),
                                            roundedInset(from, to, spanRadius, x)));
    };
    std::vector<Point> outline;
    outline.reserve(2 * xs.size());
    for (float x : xs) outline.push_back({x, bar.y + inset(x)});
    for (auto it = xs.rbegin(); it != xs.rend(); ++it) outline.push_back({*it, bar.bottom() - inset(*it)});
    return outline;
}

// ---- error dialogs ------------------------------------------------------------------

float dialogWidth(float messageWidth, float windowWidth, float scale) {
    const float natural = messageWidth + (theme::kDialogSlack + 2 * theme::kInnerPadding) * scale;
    return std::min({natural, theme::kDialogMaxWidth * scale, theme::kDialogMaxWindowFraction * windowWidth});
}

namespace {

// Where a word may be broken when it is wider than a line: after these, the places a
// reader of a URL expects a break.
bool isBreakAfter(char32_t c) {
    switch (c) {
    case '/':
    case '?':
    case '&':
    case '=':
    case '-':
    case '_':
    case '.': return true;
    default: return false;
    }
}

// The length in bytes of the first piece of `word` to put on a line of `width`: the
// longest prefix that fits and ends after URL punctuation, else the longest prefix that
// fits. Always at least one whole character, so that a line narrower than a single
// character still makes progress; never inside a UTF-8 sequence.
std::size_t firstPiece(std::string_view word, float width, const FontMetrics& fonts, Font font) {
    std::size_t fits = 0;
    std::size_t afterPunctuation = 0;
    for (std::size_t i = 0; i < word.size();) {
        const text::Decoded d = text::decodeUtf8(word, i);
        const std::size_t end = i + d.len;
        if (fits > 0 && fonts.textWidth(font, word.substr(0, end)) > width) break;
        fits = end;
        if (isBreakAfter(d.cp) && end < word.size()) afterPunctuation = end;
        i = end;
    }
    return afterPunctuation > 0 ? afterPunctuation : fits;
}

void wrapParagraph(std::string_view text, float width, const FontMetrics& fonts, Font font,
                   std::vector<std::string>& lines) {
    std::string line;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find(' ', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view word = text.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
        if (fonts.textWidth(font, candidate) <= width) {
            line = std::move(candidate);
            continue;
        }
        if (!line.empty()) lines.push_back(std::move(line));
        // A word wider than the line starts a line of its own and is broken into pieces.
        while (word.size() > 1 && fonts.textWidth(font, word) > width) {
            const std::size_t piece = firstPiece(word, width, fonts, font);
            if (piece >= word.size()) break;  // a single character wider than the line
            lines.emplace_back(word.substr(0, piece));
            word.remove_prefix(piece);
        }
        line = word;
    }
    lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> wrapWords(std::string_view text, float width, const FontMetrics& fonts, Font font) {
    // A line feed in a message ends its line whatever the width.
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (true) {
        const std::size_t end = text.find('\n', pos);
        wrapParagraph(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos), width,
                      fonts, font, lines);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    return lines;
}

DialogLayout layoutDialog(std::string_view title, std::string_view message, std::string_view okText,
                          const FontMetrics& fonts, Size windowSize, float scale) {
    const float s = scale;
    const float inner = std::round(theme::kInnerPadding * s);
    // Unrounded: a message that fits on one line must not wrap by a fraction of a pixel.
    const float width = dialogWidth(fonts.textWidth(Font::Regular, message), windowSize.w, s);
    const float wrapWidth = std::max(1.0f, width - 2 * theme::kInnerPadding * s - theme::kDialogSlack * s);

    DialogLayout out;
    const float line = fonts.lineHeight(Font::Regular);
    const float icon = std::round(theme::kDialogIconSize * s);
    const float titleRow = std::max(icon, fonts.lineHeight(Font::Bold));
    std::vector<std::string> lines = wrapWords(message, wrapWidth, fonts, Font::Regular);
    const Size ok = buttonSize(fonts, okText, s);
    const float okW = std::max(std::ceil(ok.w), std::round(80 * s));
    const float height =
        inner * 2 + titleRow + inner * 1.5f + line * static_cast<float>(lines.size()) + inner * 3.5f + std::ceil(ok.h);

    out.box = {std::floor((windowSize.w - width) / 2), std::floor((windowSize.h - height) / 2), std::ceil(width),
               std::ceil(height)};
    // Icon and title centred together on the first row.
    const float titleW = fonts.textWidth(Font::Bold, title);
    const float headW = icon + inner + titleW;
    const float headX = std::floor(out.box.x + (width - headW) / 2);
    const float headY = out.box.y + inner * 2;
    out.icon = {headX, headY + std::floor((titleRow - icon) / 2), icon, icon};
    out.titleAt = {headX + icon + inner, headY + std::floor((titleRow - fonts.lineHeight(Font::Bold)) / 2)};
    float y = headY + titleRow + inner * 1.5f;
    for (std::string& text : lines) {
        const float w = fonts.textWidth(Font::Regular, text);
        const float x = std::floor(out.box.x + (width - w) / 2);
        out.lines.push_back({std::move(text), x, std::floor(y), w});
        y += line;
    }
    y += inner * 1.5f;
    out.ok = {std::floor(out.box.x + (width - okW) / 2), std::floor(y), okW, std::ceil(ok.h)};
    return out;
}

// ---- the minimum window size --------------------------------------------------------

Size minimumWindowSize(const MainWindow& window, const Layout& layout, const std::vector<DialogLayout>& dialogs,
                       float scale) {
    Size min = window.hasContent ? layout.minWindow : Size{0, 0};
    const float pad = std::round(theme::kPadding * scale);
    for (const DialogLayout& d : dialogs) min.h = std::max(min.h, d.box.h + 2 * pad);
    return min;
}

// ---- the frame ---------------------------------------------------------------------

FrameLayout layOutFrame(const MainWindow& window, const FontMetrics& fonts, const texts::DialogTexts& dialogTexts,
                        Size windowSize, float scale) {
    FrameLayout out;
    out.main = layoutMainWindow(window, fonts, windowSize, scale);
    for (const std::string& message : window.dialogs()) {
        out.dialogs.push_back(layoutDialog(dialogTexts.title, message, dialogTexts.ok, fonts, windowSize, scale));
    }
    if (const DialogLayout* newest = out.newestDialog()) out.main.hit.dialogOk = newest->ok;
    out.minimumSize = minimumWindowSize(window, out.main, out.dialogs, scale);
    return out;
}

const FrameLayout& FrameLayoutCache::layout(const MainWindow& window, const FontMetrics& fonts,
                                            const texts::DialogTexts& dialogTexts, Size windowSize, float scale) {
    if (inputs_ && same(*inputs_, window, fonts, dialogTexts, windowSize, scale)) return layout_;
    inputs_ = inputsOf(window, fonts, dialogTexts, windowSize, scale);
    layout_ = layOutFrame(window, fonts, dialogTexts, windowSize, scale);
    return layout_;
}

bool FrameLayoutCache::same(const Inputs& in, const MainWindow& window, const FontMetrics& fonts,
                            const texts::DialogTexts& dialogTexts, Size windowSize, float scale) {
    if (in.fonts != &fonts || !(in.windowSize == windowSize) || in.scale != scale ||
        in.hasContent != window.hasContent || in.dialogs != window.dialogs() || in.dialogTitle != dialogTexts.title ||
        in.dialogOk != dialogTexts.ok) {
        return false;
    }
    for (WidgetId id : allWidgets()) {
        const auto i = static_cast<std::size_t>(indexOf(id));
        const Measured m = rowOf(id).measured(window, id);
        if (in.texts[i] != m.text || in.widgetFonts[i] != m.font || in.shown[i] != m.shown) return false;
    }
    return true;
}

FrameLayoutCache::Inputs FrameLayoutCache::inputsOf(const MainWindow& window, const FontMetrics& fonts,
                                                    const texts::DialogTexts& dialogTexts, Size windowSize,
                                                    float scale) {
    Inputs in;
    in.fonts = &fonts;
    in.windowSize = windowSize;
    in.scale = scale;
    in.hasContent = window.hasContent;
    in.dialogs = window.dialogs();
    in.dialogTitle = dialogTexts.title;
    in.dialogOk = dialogTexts.ok;
    for (WidgetId id : allWidgets()) {
        const auto i = static_cast<std::size_t>(indexOf(id));
        const Measured m = rowOf(id).measured(window, id);
        in.texts[i] = m.text;
        in.widgetFonts[i] = m.font;
        in.shown[i] = m.shown;
    }
    return in;
}

}  // namespace tw::shell
