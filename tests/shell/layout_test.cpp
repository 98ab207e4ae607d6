/*
 * Checks the window's geometry as plain numbers, without drawing: a MainWindow and a FontMetrics
 * go into the layout functions, and the rectangles, wrapped lines and outlines that come out are
 * compared with arithmetic on the theme's padding. FakeFonts makes every text width predictable,
 * so expected sizes can be worked out by hand. The tests go from the main column and its hit areas
 * to the bar's outline, word wrapping, dialogs and the minimum window size. The last ones take the
 * whole frame: layOutFrame against the single functions, then FrameLayoutCache against
 * layOutFrame, with CountingFonts telling whether anything was measured.
 */
#include "shell/layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fake_fonts.h"
#include "shell/theme.h"
#include "shell/widget_kinds.h"

namespace tw::shell {
namespace {

using test::FakeFonts;

// A default MainWindow has no content and gets no widgets, so tests that look at rows start from
// this one.
MainWindow contentWindow() {
    MainWindow w;
    w.hasContent = true;
    return w;
}

// Compares opposite margins instead of exact positions. One pixel of difference is accepted, so a
// spare 101 pixels shared as 50 and 51 still counts as centred.
void expectCentred(const Layout& l) {
    const float left = l.card.x - l.content.x;
    const float right = l.content.right() - l.card.right();
    const float top = l.card.y - l.content.y;
    const float bottom = l.content.bottom() - l.card.bottom();
    EXPECT_LE(std::abs(left - right), 1.0f) << left << " vs " << right;
    EXPECT_LE(std::abs(top - bottom), 1.0f) << top << " vs " << bottom;
}

TEST(Layout, CardSitsCentredAtItsMinimumSizeBehindThePaddedColumn) {
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        const FakeFonts fonts(scale);
        const MainWindow w = contentWindow();
        // The window scales with the fonts and the padding, so both rounds describe the same
        // picture and the same expectations hold at 720 x 380 and at 1440 x 760.
        const Size window{720 * scale, 380 * scale};
        const Layout l = layoutMainWindow(w, fonts, window, scale);
        const float pad = theme::kPadding * scale;

        EXPECT_EQ(l.content, (Rect{pad, pad, window.w - 2 * pad, window.h - 2 * pad}));
        expectCentred(l);
        // There are two paddings between the window's edge and a row: one from the window to the
        // content area, one from the card to its column.
        EXPECT_EQ(l.column, (Rect{l.card.x + pad, l.card.y + pad, l.card.w - 2 * pad, l.card.h - 2 * pad}));
        // Minimum size: the widest row (the note) fills the column, the rows touch its ends.
        EXPECT_EQ(l[WidgetId::Note]->w, l.column.w);
        // The text's width is rounded up to whole pixels: three characters of 7.25 are 21.75 and
        // need 22. Rounded down, the column would be narrower than the note it has to hold.
        EXPECT_FLOAT_EQ(l.column.w, std::ceil(fonts.textWidth(Font::Regular, w.note.text)));
        EXPECT_EQ(l[WidgetId::Title]->y, l.column.y);
        EXPECT_EQ(l[WidgetId::Note]->bottom(), l.column.bottom());
        // The minimum is the card plus the window's own padding on both sides, so at exactly this
        // size the card fills the content area.
        EXPECT_EQ(l.minWindow, (Size{l.card.w + 2 * pad, l.card.h + 2 * pad}));
    }
}

TEST(Layout, RowsStackTopToBottomWithOnePaddingBetweenVisibleRows) {
    const FakeFonts fonts;
    MainWindow w = contentWindow();
    const Layout l = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    // One widget stands for each row. Install speaks for the row of buttons, which Run shares, and
    // no bar is listed because none is shown; the two checks after the loop confirm that.
    const WidgetId order[] = {WidgetId::Title,      WidgetId::Separator, WidgetId::Status,
                              WidgetId::AutoLaunch, WidgetId::Install,   WidgetId::Note};
    for (std::size_t i = 1; i < std::size(order); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(l[order[i]]->y, l[order[i - 1]]->bottom() + theme::kPadding);
    }
    EXPECT_FALSE(l[WidgetId::Determinate].has_value());
    EXPECT_FALSE(l[WidgetId::Indeterminate].has_value());
    // The buttons: left to right from the column's left edge, at their own widths.
    const Rect install = *l[WidgetId::Install];
    const Rect run = *l[WidgetId::Run];
    EXPECT_EQ(install.x, l.column.x);
    EXPECT_EQ(run.x, install.right() + theme::kPadding);
    EXPECT_EQ(run.y, install.y);
    // Strictly less, because the buttons keep their own widths and are not stretched to fill the
    // row.
    EXPECT_LT(run.right(), l.column.right());
    // The label's 12 characters measure 87 pixels; the button has to be wider, to leave room
    // around them.
    EXPECT_GT(run.w, fonts.textWidth(Font::Regular, "Run Launcher"));
}

TEST(Layout, CheckBoxTakesThePointerOnItsSquareAndTextOnlyAndSharesTheLeftEdge) {
    const FakeFonts fonts;
    MainWindow w = contentWindow();
    const Layout l = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    const Rect row = *l[WidgetId::AutoLaunch];
    // Takes the row apart with the same text and scale the layout was given, so its hit rectangle
    // can be compared exactly with the one the layout hands to the pointer code.
    const CheckBoxParts parts = checkBoxParts(row, fonts, w.autoLaunch.text(), 1.0f);
    // Label rows, the check box's square and the buttons start at the column's edge.
    for (WidgetId id : {WidgetId::Title, WidgetId::Status, WidgetId::Note, WidgetId::Install}) {
        EXPECT_EQ(l[id]->x, l.column.x) << widgetName(id);
    }
    EXPECT_EQ(parts.square.x, l.column.x);
    EXPECT_EQ(*l.hit[WidgetId::AutoLaunch], parts.hit);
    EXPECT_FLOAT_EQ(parts.hit.right(), parts.textAt.x + fonts.textWidth(Font::Regular, w.autoLaunch.text()));
    // A guard for the first click below: with at least 20 pixels of empty row after the text, a
    // point 5 pixels from the row's end is more than 15 pixels outside the hit area.
    ASSERT_LT(parts.hit.right() + 20, row.right());  // the row is wider than its text

    const HitAreas& areas = l.hit;
    // Press and release at the same point make one click. The areas from before the first click
    // serve for all three, since ticking the box moves nothing.
    const auto click = [&](Point p) {
        w.pointerPressed(p, areas);
        w.pointerReleased(p, areas);
    };
    const float midY = row.y + row.h / 2;
    click({row.right() - 5, midY});  // the empty end of the row
    // The three clicks build on each other: the first must leave the box clear, the second ticks
    // it, and the third can only show that the text works too because the box is ticked by then.
    EXPECT_FALSE(w.autoLaunch.checked());
    click({parts.square.x + 2, midY});  // the square
    EXPECT_TRUE(w.autoLaunch.checked());
    click({parts.hit.right() - 2, midY});  // the end of the text
    EXPECT_FALSE(w.autoLaunch.checked());
}

TEST(Layout, AShownBarAddsOneRowInTheSamePlaceForBothKinds) {
    const FakeFonts fonts;
    MainWindow w = contentWindow();
    const Layout none = layoutMainWindow(w, fonts, {900, 600}, 1.0f);
    w.showBusy();
    const Layout busy = layoutMainWindow(w, fonts, {900, 600}, 1.0f);
    // A known progress takes the place of the busy bar, so there is one bar row at a time and
    // never both.
    w.setProgress(0.1);
    const Layout bar = layoutMainWindow(w, fonts, {900, 600}, 1.0f);

    ASSERT_TRUE(busy[WidgetId::Indeterminate].has_value());
    ASSERT_TRUE(bar[WidgetId::Determinate].has_value());
    EXPECT_FALSE(bar[WidgetId::Indeterminate].has_value());
    const Rect row = *bar[WidgetId::Determinate];
    // The card grows by the bar's height and by one padding, since the new row brings one more gap
    // between rows.
    EXPECT_EQ(bar.card.h, none.card.h + row.h + theme::kPadding);
    EXPECT_EQ(bar.card.w, none.card.w);
    // Same place relative to the card, full column width, right below the status.
    EXPECT_EQ(row.y - bar.card.y, busy[WidgetId::Indeterminate]->y - busy.card.y);
    EXPECT_EQ(row.w, bar.column.w);
    EXPECT_EQ(row.y, bar[WidgetId::Status]->bottom() + theme::kPadding);
    expectCentred(bar);
    w.hideProgress();
    // The whole rectangle is compared, position included, so hiding the bar must bring the card
    // back exactly to where it was.
    EXPECT_EQ(layoutMainWindow(w, fonts, {900, 600}, 1.0f).card, none.card);
}

TEST(Layout, ResizeStretchesPictureAndOverlayButKeepsTheCard) {
    const FakeFonts fonts;
    const MainWindow w = contentWindow();
    const Layout small = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    const Layout large = layoutMainWindow(w, fonts, {1270, 790}, 1.0f);
    const float pad = theme::kPadding;
    // The picture and the overlay are drawn over the whole content area.
    EXPECT_EQ(large.content, (Rect{pad, pad, 1270 - 2 * pad, 790 - 2 * pad}));
    EXPECT_EQ(large.card.w, small.card.w);
    EXPECT_EQ(large.card.h, small.card.h);
    expectCentred(large);
    // The minimum size comes from the content and not from the current window, otherwise enlarging
    // the window would change how far it may shrink again.
    EXPECT_EQ(large.minWindow, small.minWindow);
}

// A tiling window manager may give the window less than its minimum size, and keep to it.
// Centred, the card would lose its left side (where every row starts) as well as its
// right; held at the content's top left along a short axis, only the note's end and the
// card's empty right or bottom go, and every control stays in the window.
TEST(Layout, BelowItsMinimumTheCardIsHeldAtTheTopLeftSoTheControlsStayInView) {
    for (float scale : {1.0f, 2.0f}) {
        const FakeFonts fonts(scale);
        MainWindow w = contentWindow();
        // The busy bar adds its row, so the short window below has to keep that row in view as
        // well.
        w.showBusy();
        // The minimum does not depend on the window passed in, so it can be read from a layout at
        // a comfortable size and then used as a window itself.
        const Size min = layoutMainWindow(w, fonts, {720 * scale, 380 * scale}, scale).minWindow;
        const Rect install = *layoutMainWindow(w, fonts, min, scale)[WidgetId::Install];
        const Rect run = *layoutMainWindow(w, fonts, min, scale)[WidgetId::Run];
        const float pad = theme::kPadding * scale;
        // Narrow down to just the buttons and the window's padding on both sides; short
        // down to just the rows above the note.
        const float narrow = run.right() - install.x + 4 * pad;
        // The button's bottom is measured from the window's top and already includes both paddings
        // above, so only the card's and the window's padding below are added. The width above is a
        // distance between two buttons and contains no padding, hence four there.
        const float shortH = install.bottom() + 2 * pad;
        struct Case {
            const char* name;
            Size window;
            bool heldLeft, heldTop;
        } const cases[] = {
            {"narrower", {narrow, min.h + 40 * scale}, true, false},
            {"shorter", {min.w + 40 * scale, shortH}, false, true},
            {"both", {narrow, shortH}, true, true},
            {"exactly the minimum", min, false, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " at scale " << scale);
            const Layout l = layoutMainWindow(w, fonts, c.window, scale);
            const Rect window{0, 0, c.window.w, c.window.h};
            // Each axis is judged by itself: a window that is too narrow but high enough holds the
            // card at the left and still centres it vertically.
            if (c.heldLeft) {
                EXPECT_EQ(l.card.x, l.content.x);
            } else {
                // The exact minimum also takes this branch: the spare room is zero, so centred and
                // held at the edge are the same place.
                EXPECT_LE(std::abs((l.card.x - l.content.x) - (l.content.right() - l.card.right())), 1.0f);
            }
            if (c.heldTop) {
                EXPECT_EQ(l.card.y, l.content.y);
            } else {
                EXPECT_LE(std::abs((l.card.y - l.content.y) - (l.content.bottom() - l.card.bottom())), 1.0f);
            }
            for (WidgetId id : {WidgetId::Title, WidgetId::Status, WidgetId::Indeterminate, WidgetId::AutoLaunch,
                                WidgetId::Install, WidgetId::Run}) {
                // The check box's row is as wide as the column and may run out of a narrow window.
                // What matters is the part that takes the pointer, so its hit area is used
                // instead.
                const Rect r = id == WidgetId::AutoLaunch ? *l.hit[id] : *l[id];
                // Controls must be visible whole. For a label a strip one pixel wide at the row's
                // start is enough, but with the full height, so that a row cut off at the bottom
                // still fails.
                const Rect shown = id == WidgetId::Install || id == WidgetId::Run || id == WidgetId::AutoLaunch
                                       ? r
                                       : Rect{r.x, r.y, 1, r.h};  // a label's row may run on; its start shows
                EXPECT_TRUE(shown.x >= window.x && shown.right() <= window.right() && shown.y >= window.y &&
                            shown.bottom() <= window.bottom())
                    << widgetName(id) << " at " << r.x << "," << r.y << " " << r.w << "x" << r.h;
            }
        }
    }
}

TEST(Layout, LongerStatusWidensTheCard) {
    const FakeFonts fonts;
    MainWindow w = contentWindow();
    const Layout before = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    // 120 characters of 7.25 pixels are 870 pixels, more than the 720 of the window, so the card
    // has to grow past the window it is laid out in and the minimum width must follow.
    w.setStatus(std::string(120, 'x'));
    const Layout after = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    EXPECT_GT(after.card.w, before.card.w);
    EXPECT_GT(after.minWindow.w, 720);
}

TEST(Layout, WindowWithoutContentPlacesNoWidget) {
    const FakeFonts fonts;
    const MainWindow w;
    const Layout l = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    // Goes through every slot and not only the known rows, so a widget placed by mistake would
    // show whichever it is.
    for (const auto& r : l.widgets) EXPECT_FALSE(r.has_value());
}

// Inside a rounded rectangle, with a little slack for rounding.
bool insideRounded(const Rect& r, float radius, Point p) {
    constexpr float eps = 0.01f;
    if (p.x < r.x - eps || p.x > r.right() + eps || p.y < r.y - eps || p.y > r.bottom() + eps) return false;
    // Finds the nearest point of the rectangle shrunk by the radius; the point is inside if it
    // lies within the radius of that. For the bar below, the corner (100, 50) maps to (105, 55),
    // about 7.07 away, and is outside; (100, 55) is exactly 5 away and inside. The radius may be
    // at most half of either side, or the limits of the clamp would cross.
    const float cx = std::clamp(p.x, r.x + radius, r.right() - radius);
    const float cy = std::clamp(p.y, r.y + radius, r.bottom() - radius);
    return std::hypot(p.x - cx, p.y - cy) <= radius + eps;
}

TEST(BarFillOutline, StaysInsideTheBarsRoundedShapeWhereverTheSpanIs) {
    const Rect bar{100, 50, 300, 24};
    const float radius = 5;
    const float segment = 90;
    // The busy bar's segment sweeping in from the left, across, and out at the right.
    for (float from = bar.x - segment - 5; from <= bar.right() + 5; from += 3.5f) {
        SCOPED_TRACE(from);
        const std::vector<Point> outline = barFillOutline(bar, radius, from, from + segment);
        // The span covers nothing of the bar here. For this bar that means a start of 10 or less,
        // or of 400 or more; merely touching an end counts as nothing.
        if (from + segment <= bar.x || from >= bar.right()) {
            EXPECT_TRUE(outline.empty());
            continue;
        }
        ASSERT_GE(outline.size(), 4u);
        float left = outline.front().x, right = outline.front().x;
        for (const Point& p : outline) {
            EXPECT_TRUE(insideRounded(bar, radius, p)) << p.x << "," << p.y;
            left = std::min(left, p.x);
            right = std::max(right, p.x);
        }
        // The fill is cut at the bar's ends. A segment from 12 to 102 must give an outline from
        // 100 to 102, neither sticking out at the left nor drawn short of the true end.
        EXPECT_FLOAT_EQ(left, std::max(from, bar.x));
        EXPECT_FLOAT_EQ(right, std::min(from + segment, bar.right()));
    }
    // Where the span runs into the bar's end, its corner is the bar's corner, not square.
    const std::vector<Point> atStart = barFillOutline(bar, radius, bar.x - 20, bar.x + 40);
    // The outline's first point is where the left edge turns into the top corner: on the bar's
    // edge, one radius below its top.
    EXPECT_EQ(atStart.front().x, bar.x);
    EXPECT_FLOAT_EQ(atStart.front().y, bar.y + radius);
    // The determinate bar's fill from the left end: full height along its straight part.
    const std::vector<Point> half = barFillOutline(bar, radius, bar.x, bar.x + 150);
    // Points within one radius of either end belong to the rounded corners and may have any
    // height, so only those with x from 105 to 245 are checked.
    for (const Point& p : half) {
        if (p.x >= bar.x + radius && p.x <= bar.x + 150 - radius) {
            EXPECT_TRUE(p.y == bar.y || p.y == bar.bottom()) << p.x << "," << p.y;
        }
    }
    // A span of no width draws nothing, so progress zero leaves no sliver at the left end.
    EXPECT_TRUE(barFillOutline(bar, radius, bar.x, bar.x).empty());
}

// The slack of 48 and the cap of 600 both grow with the scale: a message of 200 gives 248 at scale
// 1 and 296 at scale 2, where the cap is 1200. With 500 in a window of 400 the wish is 548, below
// the cap, and the window decides.
TEST(DialogWidth, MessageWidthPlusSlackCappedBy600AndTheWindow) {
    struct Case {
        const char* name;
        float message, window, scale, want;
    };
    const Case cases[] = {
        {"natural", 200, 720, 1, 248},
        {"capped at 600", 1000, 1280, 1, 600},
        {"capped by a narrow window", 500, 400, 1, 360},
        {"scale 2", 200, 1440, 2, 296},
        {"scale 2 cap", 2000, 2560, 2, 1200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(dialogWidth(c.message, c.window, c.scale), c.want);
    }
}

TEST(WrapWords, BreaksAtSpacesThenAfterUrlPunctuationThenAnywhere) {
    const FakeFonts fonts;  // 7.25 px per character
    // A line as wide as the limit still fits, so this gives exactly n characters. Multiples of
    // 7.25 are exact in a float at these sizes, so the comparison at the limit does not depend on
    // rounding.
    const auto chars = [](int n) { return n * 7.25f; };
    struct Case {
        const char* name;
        const char* text;
        float width;
        std::vector<std::string> want;
    };
    // A width of 60 holds 8 characters (58 pixels), so "three" moves down. In the long word's case
    // "a" stays alone, the word is cut every five characters, and its rest "rd" shares a line with
    // the next word. An empty message still gives one empty line. With 3 pixels no character fits,
    // yet each line takes one, or wrapping would never end.
    const Case cases[] = {
        {"fits", "one two", chars(7), {"one two"}},
        {"breaks at a space", "one two three", 60, {"one two", "three"}},
        {"line feed", "first\nsecond line", 700, {"first", "second line"}},
        {"empty", "", 100, {""}},
        {"long word on a line of its own, broken anywhere", "a verylongword b", chars(5),
         {"a", "veryl", "ongwo", "rd b"}},
        {"after the last slash that fits", "https://host/abc/defgh", chars(17), {"https://host/abc/", "defgh"}},
        {"each punctuation mark", "a-b_c.d?e=f&g/h", chars(3), {"a-", "b_", "c.", "d?", "e=", "f&", "g/h"}},
        {"punctuation last in the word is no break", "abcdef.", chars(4), {"abcd", "ef."}},
        {"never inside a UTF-8 sequence", "ééééé", chars(2), {"éé", "éé", "é"}},
        {"a character wider than the line stays whole", "ab", 3, {"a", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrapWords(c.text, c.width, fonts, Font::Regular), c.want);
    }
}

// Whatever the message and the width: every line fits and no character is lost (only
// the spaces where a line was broken).
TEST(WrapWords, EveryLineFitsAndEveryCharacterIsKept) {
    const FakeFonts fonts;
    const std::string messages[] = {
        "error uploading Java: https://localhost:18443/jdk-21.0.10-full(LINUX)/legal/"
        "jdk.internal.vm.compiler.management/ASSEMBLY_EXCEPTION -> http 404",
        "failed to download Launcher.jar: "
        "https://localhost:18443/Launcher.jar?token=0123456789abcdef0123456789abcdef&expires=1797361144",
        std::string(300, 'x'),
        "Ошибка: " + std::string(40, 'y') + "/" + "ключ_без_пробелов_и_очень_длинный",
    };
    for (const std::string& message : messages) {
        // Starts at one character, the narrowest width at which every line can really fit; below
        // that a single character already sticks out.
        for (int n = 1; n <= 90; n += 7) {
            const float width = static_cast<float>(n) * 7.25f;
            SCOPED_TRACE(message + " at " + std::to_string(n) + " characters");
            const std::vector<std::string> lines = wrapWords(message, width, fonts, Font::Regular);
            std::string kept, want;
            for (const std::string& line : lines) {
                EXPECT_LE(fonts.textWidth(Font::Regular, line), width) << line;
                kept += line;
            }
            // A break swallows spaces while spaces inside a line stay, so they are removed from
            // both sides before comparing. Doing that byte by byte is fine, as a space byte never
            // occurs inside a UTF-8 sequence.
            for (char c : message) {
                if (c != ' ') want += c;
            }
            std::erase(kept, ' ');
            EXPECT_EQ(kept, want);
        }
    }
}

TEST(DialogLayout, ShortMessageOnOneLineLongOneWrappedAndCentred) {
    const FakeFonts fonts;
    const DialogLayout shortOne = layoutDialog("Error", "$HOME is not defined", "OK", fonts, {720, 380}, 1.0f);
    ASSERT_EQ(shortOne.lines.size(), 1u);
    // The message has 20 characters: 145 pixels of text and 48 of slack make a box of 193.
    EXPECT_FLOAT_EQ(shortOne.box.w, std::ceil(20 * 7.25f + 48));
    EXPECT_LE(std::abs((shortOne.box.x) - (720 - shortOne.box.right())), 1.0f);

    // A width with a fraction of a pixel still fits on its one line.
    const char* launcher = "Launcher.jar not found. Press «Install/ Update»";
    // The 47 characters measure 340.75 pixels. A box width that dropped the fraction would leave
    // 340 for the text and push its last word onto a second line.
    const DialogLayout fractional = layoutDialog("Error", launcher, "OK", fonts, {720, 380}, 1.0f);
    EXPECT_EQ(fractional.lines.size(), 1u);

    std::string words;
    for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
    const DialogLayout wrapped = layoutDialog("Error", words, "OK", fonts, {720, 380}, 1.0f);
    EXPECT_FLOAT_EQ(wrapped.box.w, 600);
    EXPECT_GT(wrapped.lines.size(), 1u);
    for (std::size_t i = 0; i < wrapped.lines.size(); ++i) {
        const DialogLine& line = wrapped.lines[i];
        SCOPED_TRACE(line.text);
        const float w = fonts.textWidth(Font::Regular, line.text);
        EXPECT_LE(std::abs((line.x - wrapped.box.x) - (wrapped.box.right() - line.x - w)), 1.0f);
        EXPECT_LE(w, 600 - 48);
        // The last line is left out, since it ends where the message ends and may be short.
        if (i + 1 < wrapped.lines.size()) {
            // Uses the longest word the message can contain. If a shorter next word did not fit,
            // this one does not either, so the check never fails a line that was filled properly.
            EXPECT_GT(w + fonts.textWidth(Font::Regular, " word99"), 600 - 48) << "wrapped earlier than needed";
        }
    }
    EXPECT_GT(wrapped.ok.y, wrapped.lines.back().y);
    EXPECT_LE(wrapped.ok.bottom(), wrapped.box.bottom());
}

TEST(MinimumWindowSize, TheContentAndEveryOpenDialogWhole) {
    const FakeFonts fonts;
    MainWindow model = contentWindow();
    const Layout l = layoutMainWindow(model, fonts, {720, 380}, 1.0f);
    const DialogLayout small = layoutDialog("Error", "short", "OK", fonts, {720, 380}, 1.0f);
    const DialogLayout tall = layoutDialog("Error", std::string(2000, 'x'), "OK", fonts, {720, 380}, 1.0f);
    // Makes sure the long message really needs more height than the content; otherwise the checks
    // below could pass without the dialog counting at all.
    ASSERT_GT(tall.box.h + 16, l.minWindow.h);
    EXPECT_EQ(minimumWindowSize(model, l, {}, 1.0f), l.minWindow);
    EXPECT_EQ(minimumWindowSize(model, l, {small}, 1.0f), l.minWindow);
    // A dialog raises only the height, by its box and 16 pixels of room; the width stays the
    // content's, because a dialog's width adapts to the window. Of several dialogs the tallest
    // decides.
    EXPECT_EQ(minimumWindowSize(model, l, {small, tall}, 1.0f), (Size{l.minWindow.w, tall.box.h + 16}));
    model.hasContent = false;  // only the dialog over an empty window
    // Without content the main layout's minimum no longer counts, even though it is still passed
    // in, and the width falls to zero.
    EXPECT_EQ(minimumWindowSize(model, l, {tall}, 1.0f), (Size{0, tall.box.h + 16}));
}

TEST(DialogLayout, EveryLineStaysInsideTheDialogAndTheWindowDownToTheMinimumSize) {
    const std::string messages[] = {
        // The longest runtime path of the demo tree, as a 404 reports it.
        "Error uploading Java: https://localhost:18444/jdk-21.0.10-full(LINUX)/legal/"
        "jdk.internal.vm.compiler.management/ASSEMBLY_EXCEPTION -> http 404",
        "Launcher.jar not found. Press «Install/ Update»",
        std::string(500, 'w'),
    };
    for (float scale : {1.0f, 2.0f}) {
        const FakeFonts fonts(scale);
        MainWindow model = contentWindow();
        // Only the minimum size is read from this layout, so an empty window will do.
        const Layout content = layoutMainWindow(model, fonts, {0, 0}, scale);
        for (float w = content.minWindow.w; w <= 1400 * scale; w += 97 * scale) {
            for (const std::string& message : messages) {
                // The lowest window the dialog allows at this width.
                const DialogLayout atLeast =
                    layoutDialog("Error", message, "OK", fonts, {w, content.minWindow.h}, scale);
                // Works in two passes: the first layout tells how tall the dialog is at this
                // width, and that gives the window height for the second layout, which is the one
                // checked. This tries the tightest window at every width, where a wrong minimum
                // shows.
                const Size window{w, minimumWindowSize(model, content, {atLeast}, scale).h};
                SCOPED_TRACE(message.substr(0, 40) + " in " + std::to_string(w) + " x " + std::to_string(window.h));
                const DialogLayout d = layoutDialog("Error", message, "OK", fonts, window, scale);
                EXPECT_GE(d.box.x, 0);
                EXPECT_GE(d.box.y, 0);
                EXPECT_LE(d.box.right(), window.w);
                EXPECT_LE(d.box.bottom(), window.h);
                for (const DialogLine& line : d.lines) {
                    EXPECT_GE(line.x, d.box.x) << line.text;
                    EXPECT_LE(line.x + fonts.textWidth(Font::Regular, line.text), d.box.right()) << line.text;
                }
                EXPECT_GT(d.ok.y, d.lines.back().y);
            }
        }
    }
}

// Counts what is measured, so that a test sees whether anything was laid out.
class CountingFonts final : public FontMetrics {
public:
    // Measurements are passed on to FakeFonts unchanged, so layouts made with this class are real
    // ones and only the counting is added.
    explicit CountingFonts(float scale) : fonts_(scale) {}
    float textWidth(Font font, std::string_view text) const override {
        ++measured;
        return fonts_.textWidth(font, text);
    }
    float lineHeight(Font font) const override {
        // Line heights count as well, so a layout that asked for nothing but heights would not go
        // unnoticed.
        ++measured;
        return fonts_.lineHeight(font);
    }
    // Mutable because the measuring methods are const in FontMetrics.
    mutable int measured = 0;

private:
    FakeFonts fonts_;
};

TEST(FrameLayout, LaysOutTheColumnAndEveryDialogOnceWithTheNewestOkAsHitArea) {
    const FakeFonts fonts;
    MainWindow w = contentWindow();
    w.showErrorDialog(Error::failure("first"));
    w.showErrorDialog(Error::failure("second, a little longer"));
    const texts::DialogTexts dialogTexts{"Error", "OK"};
    const FrameLayout f = layOutFrame(w, fonts, dialogTexts, {720, 380}, 1.0f);
    // Not const, because layoutMainWindow knows nothing of dialogs: the newest one's OK area is
    // filled in below before the whole layouts are compared.
    Layout main = layoutMainWindow(w, fonts, {720, 380}, 1.0f);
    ASSERT_EQ(f.dialogs.size(), 2u);
    // The error was given as "first" and is shown with a capital letter, which the expected dialog
    // has to repeat.
    EXPECT_EQ(f.dialogs[0], layoutDialog("Error", "First", "OK", fonts, {720, 380}, 1.0f));
    EXPECT_EQ(f.dialogs[1], layoutDialog("Error", "Second, a little longer", "OK", fonts, {720, 380}, 1.0f));
    // Compares addresses, not contents: the newest dialog is the last element of the frame's own
    // list, so the pointer is good only as long as that list.
    EXPECT_EQ(f.newestDialog(), &f.dialogs[1]);
    main.hit.dialogOk = f.dialogs[1].ok;
    EXPECT_EQ(f.main, main);
    EXPECT_EQ(f.minimumSize, minimumWindowSize(w, main, f.dialogs, 1.0f));
}

// The cache against laying out afresh, over generated sequences of every kind of change
// the window sees, and of changes made behind the model's back (a field written
// directly): after each, the cached layout equals a fresh one. A step that changes
// nothing the layout reads (the pointer, the focus, a button's enabled state) measures
// nothing.
TEST(FrameLayoutCache, EqualsAFreshLayoutAfterEveryChangeAndMeasuresNothingWhenNothingItReadsChanged) {
    // One set of fonts for each scale, kept for the whole test, so that a scale chosen again
    // brings back the same fonts object with its running count.
    std::map<float, CountingFonts> fontsAt;
    for (float s : {1.0f, 1.25f, 2.0f}) fontsAt.try_emplace(s, s);
    // "Done" and "Dona" have the same length and width, so a cache that compared only sizes would
    // hand out a dialog with the old words. The last text is broken UTF-8, and the empty one gives
    // a label without width.
    const std::vector<std::string> texts = {"",     "Done", "Dona", "Uploading Java runtime... (40 files)",
                                            "Błąd", std::string(140, 'w'), "x\xff\xfey"};
    const texts::DialogTexts dialogTextsOf[] = {{"Error", "OK"}, {"Fehler", "OK"}, {"Error", "Okay"}};
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        // Gives an index from 0 to n - 1. It must not be called with 0, as n - 1 would wrap round
        // to the largest value.
        const auto pick = [&random](std::size_t n) {
            return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
        };
        MainWindow w;
        w.hasContent = true;
        Size size{720, 380};
        float scale = 1.0f;
        texts::DialogTexts dialogTexts = dialogTextsOf[0];
        // One cache lives through all steps of a seed, so each layout is asked for with the state
        // of the step before still stored.
        FrameLayoutCache cache;
        // Each change, and whether the layout reads what it changes.
        const std::vector<std::pair<bool, std::function<void()>>> changes = {
            {true, [&] { w.setStatus(texts[pick(texts.size())]); }},
            {true, [&] { w.status.text = texts[pick(texts.size())]; }},
            {true, [&] { w.note.text = texts[pick(texts.size())]; }},
            {true, [&] { w.title.font = w.title.font == Font::Bold ? Font::Regular : Font::Bold; }},
            {true, [&] { w.title.text = texts[pick(texts.size())]; }},
            {true, [&] { w.install.text = texts[pick(texts.size())]; }},
            {true, [&] { w.setProgress(static_cast<double>(pick(100)) / 100); }},
            {true, [&] { w.showBusy(); }},
            {true, [&] { w.hideProgress(); }},
            {true, [&] { w.showErrorDialog(Error::failure(texts[pick(texts.size())])); }},
            {true, [&] { w.closeNewestDialog(); }},
            {true, [&] { w.hasContent = !w.hasContent; }},
            {true, [&] { size = {size.w + static_cast<float>(pick(3)) - 1, size.h}; }},
            {true, [&] { size = {static_cast<float>(300 + pick(1200)), static_cast<float>(200 + pick(800))}; }},
            {true, [&] { scale = std::next(fontsAt.begin(), static_cast<long>(pick(fontsAt.size())))->first; }},
            {true, [&] { dialogTexts = dialogTextsOf[pick(std::size(dialogTextsOf))]; }},
            {false,
             [&] {
                 const Point at{static_cast<float>(pick(720)), static_cast<float>(pick(380))};
                 // The hit areas come from the cache, as the model has not changed since the last
                 // layout. Any measuring here would happen before the count is read below, so it
                 // cannot blur the result.
                 w.pointerMoved(at, cache.layout(w, fontsAt.at(scale), dialogTexts, size, scale).main.hit);
             }},
            {false, [&] { w.pointerLeft(); }},
            {false, [&] { w.keyPressed(Key::Tab, Shift::Up); }},
            {false, [&] { w.run.enabled = !w.run.enabled; }},
        };
        (void)cache.layout(w, fontsAt.at(scale), dialogTexts, size, scale);
        // The layout just above fills the cache first. Without it a sequence that begins with a
        // pointer move would have to measure, and the check for unread changes would fail.
        for (int step = 0; step < 300; ++step) {
            const auto& [read, change] = changes[pick(changes.size())];
            change();
            // Looked up after the change, which may have switched the scale; the fonts and the
            // scale given to the cache must belong together.
            CountingFonts& fonts = fontsAt.at(scale);
            const int before = fonts.measured;
            const FrameLayout& cached = cache.layout(w, fonts, dialogTexts, size, scale);
            // Has to be settled before the next line, because the fresh layout measures with the
            // same fonts and raises the same count.
            const bool measured = fonts.measured != before;
            ASSERT_EQ(cached, layOutFrame(w, fonts, dialogTexts, size, scale)) << "step " << step;
            // Only this direction is checked. A change the layout does read may happen to set the
            // value already there, or close a dialog when none is open, and then measuring nothing
            // is right too.
            if (!read) {
                ASSERT_FALSE(measured) << "step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace tw::shell
