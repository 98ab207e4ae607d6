#include "shell/main_window.h"

#include <gtest/gtest.h>

#include "shell/widget_kinds.h"

#include <set>
#include <string_view>
#include <vector>

namespace tw::shell {
namespace {

struct BarState {
    bool determinateVisible;
    // Compared even while the bar is hidden, since hiding it or showing the busy bar must leave
    // the value alone.
    double value;
    bool busyVisible;  // the busy bar animates exactly while it is shown
};

BarState barsOf(const MainWindow& w) {
    return {w.determinate.visible, w.determinate.value, w.indeterminate.visible};
}

TEST(DisplayOperations, ReachTheThreeProgressStatesFromEveryState) {
    struct Case {
        const char* name;
        std::vector<std::function<void(MainWindow&)>> ops;
        BarState want;
    };
    const auto progress = [](double v) { return [v](MainWindow& w) { w.setProgress(v); }; };
    const auto busy = [](MainWindow& w) { w.showBusy(); };
    const auto hide = [](MainWindow& w) { w.hideProgress(); };
    // No case ends with both bars visible: setProgress hides the busy bar, and showBusy hides the
    // determinate one. The value outlives both kinds of hiding until the next setProgress, so 0.4
    // followed by busy gives {false, 0.4, true}.
    const Case cases[] = {
        {"initial", {}, {false, 0.0, false}},
        {"progress", {progress(0.3)}, {true, 0.3, false}},
        {"progress clamps below 0", {progress(-0.5)}, {true, 0.0, false}},
        {"progress clamps above 1", {progress(1.7)}, {true, 1.0, false}},
        {"busy", {busy}, {false, 0.0, true}},
        {"busy twice", {busy, busy}, {false, 0.0, true}},
        {"busy then progress", {busy, progress(0.1)}, {true, 0.1, false}},
        {"busy keeps the hidden value", {progress(0.4), busy}, {false, 0.4, true}},
        {"hide keeps the hidden value", {progress(0.4), hide}, {false, 0.4, false}},
        {"hide stops the animation", {busy, hide}, {false, 0.0, false}},
        {"hide with no bar", {hide, hide}, {false, 0.0, false}},
        {"next progress replaces", {progress(0.9), hide, progress(0.2)}, {true, 0.2, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow w;
        for (const auto& op : c.ops) op(w);
        const BarState got = barsOf(w);
        EXPECT_EQ(got.determinateVisible, c.want.determinateVisible);
        // Exact comparison of doubles works because the value is stored as given or replaced by a
        // bound, with no arithmetic in between.
        EXPECT_EQ(got.value, c.want.value);
        EXPECT_EQ(got.busyVisible, c.want.busyVisible);
    }
}

TEST(DisplayOperations, SetStatusReplacesTheWholeText) {
    MainWindow w;
    EXPECT_EQ(w.status.text, "Ready to install");
    // The longer text goes first, so that anything left over from it would show behind "Done".
    w.setStatus("Uploading Java runtime... (40 files)");
    w.setStatus("Done");
    EXPECT_EQ(w.status.text, "Done");
}

TEST(PercentText, TruncatesTheSinglePrecisionPercentage) {
    struct Case {
        const char* name;
        double fraction;
        const char* want;
    };
    // The percentage is cut, not rounded: 0.4299 is 42.99 and shows as 42%, 0.999 is 99.9 and
    // shows as 99%. Cutting makes the precision visible, as 0.29 calculated in double would read
    // 28%.
    const Case cases[] = {
        {"zero", 0.0, "0%"},         {"five", 0.05, "5%"},  {"ten", 0.1, "10%"},
        {"truncates", 0.4299, "42%"}, {"half", 0.55, "55%"}, {"just below one", 0.999, "99%"},
        {"one", 1.0, "100%"},
        // 0.29 * 100 is 29 in single precision and 28.999999999999996 in double.
        {"single precision, not double", 0.29, "29%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(percentText(c.fraction), c.want);
    }
}

TEST(PercentText, ShowsTheClampedValue) {
    MainWindow w;
    // The limiting happens in setProgress, so percentText receives 0 for -0.5 and 1 for 1.7.
    w.setProgress(-0.5);
    EXPECT_EQ(percentText(w.determinate.value), "0%");
    w.setProgress(1.7);
    EXPECT_EQ(percentText(w.determinate.value), "100%");
}

TEST(CheckBox, RunsTheCallbackOnlyWhenTheStateChanges) {
    CheckBox box("Run launcher after install");
    std::vector<bool> calls;
    box.setOnChanged([&](bool on) { calls.push_back(on); });
    box.setChecked(false);  // a new box is unticked: no change
    EXPECT_TRUE(calls.empty());
    box.setChecked(true);
    box.setChecked(true);
    box.setChecked(false);
    // Four calls but two changes: the first false and the repeated true must not reach the
    // callback.
    EXPECT_EQ(calls, (std::vector<bool>{true, false}));
    EXPECT_FALSE(box.checked());
}

TEST(CheckBox, CallbackSeesTheNewState) {
    CheckBox box("x");
    bool seen = false;
    // Reads the box and not the argument: the new state has to be stored before the callback runs,
    // or code that looks at the widget from inside it would get the old one.
    box.setOnChanged([&](bool) { seen = box.checked(); });
    box.setChecked(true);
    EXPECT_TRUE(seen);
}

// Each widget's kind has its model: a label or button row for every label or button.
TEST(Widgets, EveryLabelAndButtonHasItsModelAndEveryWidgetANameOfItsOwn) {
    MainWindow w;
    std::set<std::string_view> names;
    for (WidgetId id : allWidgets()) {
        SCOPED_TRACE(widgetName(id));
        // Tests both directions: a label id without a model fails, and so does a model returned
        // for another kind, where the lookup must give null.
        EXPECT_EQ(w.label(id) != nullptr, kindOf(id) == WidgetKind::Label);
        EXPECT_EQ(w.button(id) != nullptr, kindOf(id) == WidgetKind::Button);
        // insert reports false when the name is already in the set, which means that two widgets
        // share it.
        EXPECT_TRUE(names.insert(widgetName(id)).second);
    }
    // Compares addresses, because the null checks above would also accept the wrong button.
    EXPECT_EQ(w.button(WidgetId::Run), &w.run);
    EXPECT_EQ(w.label(WidgetId::Note), &w.note);
}

// A kind takes the pointer and the focus with all three of its row's parts, or none: a
// row with only some would give a widget the keyboard's focus that the pointer cannot
// reach, or a hit area that nothing answers.
TEST(Widgets, EachKindsRowIsWholeForWhatItDoes) {
    const WidgetKind kinds[] = {WidgetKind::Label,    WidgetKind::Separator, WidgetKind::DeterminateBar,
                                WidgetKind::IndeterminateBar, WidgetKind::CheckBox, WidgetKind::Button};
    for (WidgetKind kind : kinds) {
        SCOPED_TRACE(static_cast<int>(kind));
        const WidgetKindRow& row = kindRow(kind);
        EXPECT_NE(row.measured, nullptr);
        EXPECT_NE(row.minSize, nullptr);
        EXPECT_NE(row.describe, nullptr);
        const bool interactive = row.activate != nullptr;
        EXPECT_EQ(row.activatable != nullptr, interactive);
        EXPECT_EQ(row.hitArea != nullptr, interactive);
    }
    // Which widgets those are, in column order.
    std::vector<WidgetId> interactive;
    for (WidgetId id : allWidgets()) {
        if (isInteractive(id)) interactive.push_back(id);
    }
    EXPECT_EQ(interactive, (std::vector<WidgetId>{WidgetId::AutoLaunch, WidgetId::Install, WidgetId::Run}));
}

MainWindow withContent() {
    MainWindow w;
    w.hasContent = true;
    return w;
}

TEST(Keyboard, TabCyclesThroughTheEnabledWidgetsInOrder) {
    struct Case {
        const char* name;
        bool installEnabled;
        bool runEnabled;
        Shift shift;
        std::vector<WidgetId> want;  // focus after each of four Tabs
    };
    using enum WidgetId;
    // With no focus, Tab starts at the first enabled widget and Shift+Tab at the last; both wrap
    // around and pass over disabled buttons. With Run disabled, going backwards gives Install,
    // AutoLaunch and Install again.
    const Case cases[] = {
        {"all enabled", true, true, Shift::Up, {AutoLaunch, Install, Run, AutoLaunch}},
        {"run disabled", true, false, Shift::Up, {AutoLaunch, Install, AutoLaunch, Install}},
        {"both disabled", false, false, Shift::Up, {AutoLaunch, AutoLaunch, AutoLaunch, AutoLaunch}},
        {"install disabled", false, true, Shift::Up, {AutoLaunch, Run, AutoLaunch, Run}},
        {"shift-tab backwards", true, true, Shift::Down, {Run, Install, AutoLaunch, Run}},
        {"shift-tab skips disabled", true, false, Shift::Down, {Install, AutoLaunch, Install, AutoLaunch}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MainWindow w = withContent();
        w.install.enabled = c.installEnabled;
        w.run.enabled = c.runEnabled;
        EXPECT_FALSE(w.focus().has_value());
        std::vector<WidgetId> got;
        for (int i = 0; i < 4; ++i) {
            w.keyPressed(Key::Tab, c.shift);
            // Title is a label and appears in no expected list, so it can stand for a missing
            // focus and make the comparison fail.
            got.push_back(w.focus().value_or(Title));
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(Keyboard, SpaceAndEnterActivateTheFocusedWidget) {
    MainWindow w = withContent();
    // Run starts disabled, and the third Tab would pass over it to the check box.
    w.run.enabled = true;
    int installs = 0, runs = 0;
    std::vector<bool> changes;
    w.install.onTapped = [&] { ++installs; };
    w.run.onTapped = [&] { ++runs; };
    w.autoLaunch.setOnChanged([&](bool on) { changes.push_back(on); });

    w.keyPressed(Key::Space, Shift::Up);  // nothing focused yet
    EXPECT_TRUE(changes.empty());
    w.keyPressed(Key::Tab, Shift::Up);
    // Space ticks the box and Enter unticks it again, so both keys toggle and each reports a
    // change.
    w.keyPressed(Key::Space, Shift::Up);
    w.keyPressed(Key::Enter, Shift::Up);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    w.keyPressed(Key::Tab, Shift::Up);
    w.keyPressed(Key::Enter, Shift::Up);
    w.keyPressed(Key::Tab, Shift::Up);
    w.keyPressed(Key::Space, Shift::Up);
    EXPECT_EQ(installs, 1);
    EXPECT_EQ(runs, 1);
}

TEST(Keyboard, DisabledFocusedButtonIsNotActivated) {
    MainWindow w = withContent();
    int installs = 0;
    w.install.onTapped = [&] {
        ++installs;
        w.install.enabled = false;  // as a run does
    };
    w.keyPressed(Key::Tab, Shift::Up);
    w.keyPressed(Key::Tab, Shift::Up);
    ASSERT_EQ(w.focus(), WidgetId::Install);
    w.keyPressed(Key::Enter, Shift::Up);
    // The first Enter ran the callback, which disabled the button. This one finds it still focused
    // but disabled, and does nothing.
    w.keyPressed(Key::Enter, Shift::Up);
    EXPECT_EQ(installs, 1);
    w.keyPressed(Key::Tab, Shift::Up);  // moves on from where it was
    // Install is now disabled and Run has been from the start, which leaves the check box as the
    // only stop.
    EXPECT_EQ(w.focus(), WidgetId::AutoLaunch);
}

TEST(Keyboard, AnOpenDialogTakesEveryKeyAndEachCloseKeyClosesOne) {
    MainWindow w = withContent();
    int installs = 0;
    w.install.onTapped = [&] { ++installs; };
    w.keyPressed(Key::Tab, Shift::Up);
    // Puts the focus on Install before the dialogs open, so a key that got past them would raise
    // installs.
    w.keyPressed(Key::Tab, Shift::Up);
    w.showErrorDialog(Error::failure("first"));
    w.showErrorDialog(Error::failure("second"));
    w.showErrorDialog(Error::failure("third"));
    w.keyPressed(Key::Tab, Shift::Up);
    EXPECT_EQ(w.focus(), WidgetId::Install);
    // Closes the newest dialog, "Third", and is used up by that: the focused button behind it does
    // not see the key.
    w.keyPressed(Key::Enter, Shift::Up);
    EXPECT_EQ(w.dialogs(), (std::vector<std::string>{"First", "Second"}));
    w.keyPressed(Key::Escape, Shift::Up);
    w.keyPressed(Key::Space, Shift::Up);
    EXPECT_TRUE(w.dialogs().empty());
    EXPECT_EQ(installs, 0);
    // The focus has outlasted the dialogs, so the same key now reaches Install.
    w.keyPressed(Key::Enter, Shift::Up);
    EXPECT_EQ(installs, 1);
}

TEST(Keyboard, WindowWithoutContentHasNothingToFocus) {
    MainWindow w;  // the data directory was not found
    w.keyPressed(Key::Tab, Shift::Up);
    EXPECT_FALSE(w.focus().has_value());
}

TEST(Pointer, ActivatesOnlyWhenPressedAndReleasedOverTheSameEnabledWidget) {
    MainWindow w = withContent();
    int installs = 0, runs = 0;
    w.install.onTapped = [&] { ++installs; };
    w.run.onTapped = [&] { ++runs; };
    HitAreas areas;
    // Install spans x from 10 to 110 and Run from 120 to 220, so x = 20 hits the first and x = 130
    // the second.
    areas[WidgetId::Install] = Rect{10, 10, 100, 30};
    areas[WidgetId::Run] = Rect{120, 10, 100, 30};
    areas[WidgetId::AutoLaunch] = Rect{10, 50, 200, 20};

    w.pointerPressed({20, 20}, areas);
    w.pointerReleased({20, 20}, areas);
    EXPECT_EQ(installs, 1);
    w.pointerPressed({20, 20}, areas);  // dragged off before release
    w.pointerReleased({130, 20}, areas);
    EXPECT_EQ(installs, 1);
    w.pointerPressed({130, 20}, areas);  // Run starts disabled
    w.pointerReleased({130, 20}, areas);
    EXPECT_EQ(runs, 0);
    w.pointerPressed({20, 60}, areas);
    w.pointerReleased({20, 60}, areas);
    EXPECT_TRUE(w.autoLaunch.checked());
}

TEST(Pointer, DialogBlocksTheWidgetsBehindIt) {
    MainWindow w = withContent();
    int installs = 0;
    w.install.onTapped = [&] { ++installs; };
    HitAreas areas;
    areas[WidgetId::Install] = Rect{10, 10, 100, 30};
    areas.dialogOk = Rect{300, 300, 80, 30};
    w.showErrorDialog(Error::failure("a"));
    w.showErrorDialog(Error::failure("b"));
    // This click lands on Install, outside the dialog's button. It must neither activate Install
    // nor close a dialog, as the final check still finds one of the two open after a single click
    // on OK.
    w.pointerPressed({20, 20}, areas);
    w.pointerReleased({20, 20}, areas);
    EXPECT_EQ(installs, 0);
    w.pointerMoved({310, 310}, areas);
    EXPECT_EQ(w.hovered(), Target::dialogOk());
    w.pointerPressed({310, 310}, areas);
    w.pointerReleased({310, 310}, areas);
    // One click closes one dialog, the newest, and the older one stays with its upper-cased text.
    EXPECT_EQ(w.dialogs(), std::vector<std::string>{"A"});
}

}  // namespace
}  // namespace tw::shell
