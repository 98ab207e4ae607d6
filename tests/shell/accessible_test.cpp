/*
 * Builds accessibility trees from a main window in known states and checks what a screen reader
 * would get from them. Most tests follow one path: a MainWindow and a FrameInfo go into
 * accessibleTree, two such trees go into accessibleEvents, and the events are compared as text
 * through describe. The publisher test covers the layer above, which keeps the last tree and
 * queues spoken statuses between updates. The request test runs the other way, from a client's
 * request into the window. The window carries its state from call to call, so the order of changes
 * within a test decides which events are expected.
 */
#include "shell/accessible.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/texts.h"

namespace tw::shell {
namespace {

using accessible::Announcement;
using accessible::ChildAdded;
using accessible::ChildRemoved;
using accessible::Event;
using accessible::NameChanged;
using accessible::Role;
using accessible::State;
using accessible::TextInserted;
using accessible::TextRemoved;
using accessible::Tree;
using accessible::ValueChanged;
using accessible::WindowActivated;
using accessible::WindowCreated;
using accessible::WindowDeactivated;
using accessible::WindowDestroyed;

// Root of the tree: the frame is its child 0, and an open dialog is added beside the frame as
// child 1, not below it.
constexpr int kApp = accessible::kApplicationId;
// Nodes of a dialog have consecutive ids: the alert itself, then its message at +1 and its button
// at +2. The tests reach the parts by these offsets.
constexpr int kAlert = kFirstDialogNodeId;

// The display name comes back as the name of the application node, while the frame has a title of
// its own.
AppMetadata appMetadata() {
    AppMetadata meta;
    meta.displayName = "Tarnwhistle";
    meta.version = "1.0.0";
    return meta;
}
const AppMetadata kAppMetadata = appMetadata();

// `active` says whether the window has the focus, which decides the frame's Active state while no
// dialog is open. The first dialog text becomes the alert's name, so the tests that open a dialog
// expect "Fehler" there.
FrameInfo frameOf(bool active = true) {
    FrameInfo f;
    f.screenOrigin = {10, 20};
    f.windowSize = {800, 400};
    f.focused = active;
    f.dialogTexts = {"Fehler", "OK"};
    return f;
}

// The window as start-up leaves it with a runtime and a launcher present, the focus on
// the Install button.
MainWindow idleWindow() {
    MainWindow m;
    m.hasContent = true;
    // Run is disabled in a fresh window. Without this line the step that disables both buttons
    // would get no events for Run.
    m.run.enabled = true;
    // A fresh window has no focus, so two presses are needed: the first lands on the check box,
    // the second on Install.
    m.keyPressed(Key::Tab, Shift::Up);  // check box
    m.keyPressed(Key::Tab, Shift::Up);  // Install
    return m;
}

// Returns the variant rather than the struct, so that it can stand beside other kinds of event in
// one list. `gained` is true when the node takes on the state and false when it loses it.
Event state(int node, State s, bool gained) { return accessible::StateChanged{node, s, gained}; }

// One line per event, so that a failure shows which one differs.
struct Describe {
    // Together the three helpers give lines such as "text+@5 0 '42%'": kind and node, then offset,
    // then quoted text.
    static std::string at(const char* kind, int node) { return std::string(kind) + "@" + std::to_string(node); }
    static std::string quoted(const std::string& text) { return " '" + text + "'"; }
    static std::string number(int n) { return " " + std::to_string(n); }

    // The state prints as its enum number, so node 7 losing the state with value 3 reads "state@7
    // 3 -".
    std::string operator()(const accessible::StateChanged& e) const {
        return at("state", e.node) + number(static_cast<int>(e.state)) + (e.gained ? " +" : " -");
    }
    std::string operator()(const NameChanged& e) const { return at("name", e.node) + quoted(e.name); }
    std::string operator()(const ValueChanged& e) const { return at("value", e.node); }
    std::string operator()(const TextInserted& e) const { return at("text+", e.node) + number(e.offset) + quoted(e.text); }
    std::string operator()(const TextRemoved& e) const { return at("text-", e.node) + number(e.offset) + quoted(e.text); }
    std::string operator()(const ChildAdded& e) const { return at("child+", e.node) + number(e.index) + number(e.child); }
    std::string operator()(const ChildRemoved& e) const { return at("child-", e.node) + number(e.index) + number(e.child); }
    std::string operator()(const WindowCreated& e) const { return at("create", e.node) + quoted(e.name); }
    std::string operator()(const WindowDestroyed& e) const { return at("destroy", e.node) + quoted(e.name); }
    std::string operator()(const WindowActivated& e) const { return at("activate", e.node) + quoted(e.name); }
    std::string operator()(const WindowDeactivated& e) const { return at("deactivate", e.node) + quoted(e.name); }
    std::string operator()(const Announcement& e) const { return at("announce", e.node) + quoted(e.text); }
};
// std::visit needs a call operator for each alternative of Event, so a new kind of event does not
// compile here until Describe can print it.
std::string describe(const Event& event) { return std::visit(Describe{}, event); }
// Keeps the order of the events, so comparing two results checks the sequence as well as the
// content.
std::vector<std::string> describe(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(describe(e));
    return out;
}

TEST(AccessibleTree, HoldsOneFrameWithTheColumnInOrder) {
    const MainWindow m = idleWindow();
    const Tree t = accessibleTree(m, frameOf(), kAppMetadata, "");
    const accessible::Node* app = t.find(kApp);
    // The ASSERT form leaves the test on a null node, before the lines below dereference it.
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->role, Role::Application);
    EXPECT_EQ(app->name, "Tarnwhistle");
    EXPECT_EQ(app->children, std::vector<int>{kFrameNodeId});

    const accessible::Node* frame = t.find(kFrameNodeId);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->role, Role::Frame);
    EXPECT_EQ(frame->name, "Velmoran Tarnwhistle");
    EXPECT_TRUE(frame->states.has(State::Active));

    struct Want {
        Role role;
        std::string name;
        // nullopt means that the node has no text at all, which is not the same as an empty text.
        // The separator and the buttons have none, whereas the label and the status carry the same
        // string as name and text.
        std::optional<std::string> text;
        accessible::Action action;
    };
    // The rows are in the order of the frame's children. Of the two progress bars the first is the
    // determinate one, with "0%" as its text even while hidden; the indeterminate one has neither
    // name nor text.
    const Want want[] = {
        {Role::Label, texts::kWindowTitle, texts::kWindowTitle, accessible::Action::None},
        {Role::Separator, "", std::nullopt, accessible::Action::None},
        {Role::StatusBar, "Ready to install", "Ready to install", accessible::Action::None},
        {Role::ProgressBar, "", "0%", accessible::Action::None},
        {Role::ProgressBar, "", std::nullopt, accessible::Action::None},
        {Role::CheckBox, "Run launcher after install", std::nullopt, accessible::Action::Toggle},
        {Role::PushButton, "Install/ Update", std::nullopt, accessible::Action::Click},
        {Role::PushButton, "Run Launcher", std::nullopt, accessible::Action::Click},
        {Role::Label, texts::kNote, texts::kNote, accessible::Action::None},
        {Role::Notification, "", std::nullopt, accessible::Action::None},
    };
    // Must stop the test on a mismatch, because the loop indexes the children by the length of the
    // table.
    ASSERT_EQ(frame->children.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const accessible::Node* n = t.find(frame->children[i]);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->parent, kFrameNodeId);
        // indexInParent has to be the inverse of the children list: child i of the frame must
        // report i.
        EXPECT_EQ(t.indexInParent(n->id), static_cast<int>(i));
        EXPECT_EQ(n->role, want[i].role);
        EXPECT_EQ(n->name, want[i].name);
        EXPECT_EQ(n->text, want[i].text);
        EXPECT_EQ(n->action, want[i].action);
    }
    // Hidden widgets stay in the tree without showing and visible.
    for (WidgetId id : {WidgetId::Determinate, WidgetId::Indeterminate}) {
        const accessible::Node* bar = t.find(nodeIdOf(id));
        EXPECT_FALSE(bar->states.has(State::Showing));
        EXPECT_FALSE(bar->states.has(State::Visible));
    }
    EXPECT_FALSE(t.find(kNotificationNodeId)->states.has(State::Showing));
    EXPECT_TRUE(t.find(nodeIdOf(WidgetId::Install))->states.has(State::Focused));
    EXPECT_TRUE(t.find(nodeIdOf(WidgetId::Status))->states.has(State::Showing));
}

// A dialog can open before the window has any content. The widgets then still have nodes, which is
// why find is expected to give one for each id, but none is showing or focused.
TEST(AccessibleTree, WindowWithoutContentShowsNoWidgetAndNoFocus) {
    MainWindow m;
    m.showErrorDialog(Error::failure("$HOME is not defined"));
    const Tree t = accessibleTree(m, frameOf(), kAppMetadata, "");
    for (WidgetId id : allWidgets()) {
        EXPECT_FALSE(t.find(nodeIdOf(id))->states.has(State::Showing)) << widgetName(id);
        EXPECT_FALSE(t.find(nodeIdOf(id))->states.has(State::Focused)) << widgetName(id);
    }
    const accessible::Node* alert = t.find(kAlert);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->role, Role::Alert);
    EXPECT_EQ(alert->name, "Fehler");
    EXPECT_TRUE(alert->states.has(State::Modal));
    EXPECT_EQ(t.find(kAlert + 1)->text, "$HOME is not defined");
    // The focus belongs to the dialog's button while the dialog is open, and no widget of the
    // window holds it.
    EXPECT_TRUE(t.find(kAlert + 2)->states.has(State::Focused));
}

// Each step starts from the window the step before left and lists the events a client
// must get, in order.
TEST(AccessibleEvents, FollowTheWindowFromStateToState) {
    struct Step {
        const char* name;
        std::function<void(MainWindow&)> change;
        std::vector<Event> want;
    };
    // A node id is derived from the widget alone, not from the state of the window, so one set of
    // ids serves the trees of all steps.
    const int install = nodeIdOf(WidgetId::Install);
    const int run = nodeIdOf(WidgetId::Run);
    const int status = nodeIdOf(WidgetId::Status);
    const int det = nodeIdOf(WidgetId::Determinate);
    const int busy = nodeIdOf(WidgetId::Indeterminate);
    const int check = nodeIdOf(WidgetId::AutoLaunch);
    // The progress steps rest on the percentage being cut, not rounded: 0.4299 gives "42%", where
    // rounding would give 43. 0.425 then gives "42%" again, so the trees are equal and no event
    // follows. The first of these steps also swaps the bars: the determinate one starts showing
    // and the busy one loses Busy, Showing and Visible.
    const Step steps[] = {
        {"idle: nothing", [](MainWindow&) {}, {}},
        {"busy",
         [](MainWindow& m) {
             // Name and text of the status are the same string, so this one call gives three
             // events: the new name, the removal of the whole old text at offset 0, and the
             // insertion of the whole new one.
             m.setStatus(texts::kUploadingJava);
             m.showBusy();
         },
         {NameChanged{status, texts::kUploadingJava}, TextRemoved{status, 0, "Ready to install"},
          TextInserted{status, 0, texts::kUploadingJava}, state(busy, State::Busy, true),
          state(busy, State::Showing, true), state(busy, State::Visible, true)}},
        {"42 %",
         [](MainWindow& m) { m.setProgress(0.4299); },
         {TextRemoved{det, 0, "0%"}, TextInserted{det, 0, "42%"}, ValueChanged{det}, state(det, State::Showing, true),
          state(det, State::Visible, true),
          state(busy, State::Busy, false), state(busy, State::Showing, false), state(busy, State::Visible, false)}},
        {"same percentage: nothing", [](MainWindow& m) { m.setProgress(0.425); }, {}},
        {"buttons disabled",
         [](MainWindow& m) {
             // Install has the focus here and keeps it while disabled, so this step expects no
             // Focused event. The focus leaves it when the dialog opens and comes back when the
             // dialog closes, with the button still disabled. Each button loses both Enabled and
             // Sensitive.
             m.install.enabled = false;
             m.run.enabled = false;
         },
         {state(install, State::Enabled, false), state(install, State::Sensitive, false),
          state(run, State::Enabled, false), state(run, State::Sensitive, false)}},
        {"check box from code", [](MainWindow& m) { m.autoLaunch.setChecked(true); },
         {state(check, State::Checked, true)}},
        {"dialog open",
         [](MainWindow& m) { m.showErrorDialog(Error::failure("failed to download Launcher.jar: 404")); },
         {WindowCreated{kAlert, "Fehler"}, ChildAdded{kApp, 1, kAlert}, WindowActivated{kAlert, "Fehler"},
          state(kFrameNodeId, State::Active, false), WindowDeactivated{kFrameNodeId, "Velmoran Tarnwhistle"},
          state(install, State::Focused, false),
          state(kAlert + 2, State::Focused, true)}},
        {"dialog closed",
         [](MainWindow& m) { m.closeNewestDialog(); },
         {WindowDeactivated{kAlert, "Fehler"}, WindowDestroyed{kAlert, "Fehler"}, ChildRemoved{kApp, 1, kAlert},
          state(kFrameNodeId, State::Active, true), WindowActivated{kFrameNodeId, "Velmoran Tarnwhistle"},
          state(install, State::Focused, true)}},
        {"buttons enabled, bars hidden",
         [](MainWindow& m) {
             // Only the determinate bar gives events, since the busy one has been hidden since the
             // 42 % step. Its text stays "42%", so no text event is expected. Run stays disabled
             // and gives none either.
             m.hideProgress();
             m.install.enabled = true;
         },
         {state(det, State::Showing, false), state(det, State::Visible, false), state(install, State::Enabled, true),
          state(install, State::Sensitive, true)}},
        {"focus moves with Tab",
         [](MainWindow& m) { m.keyPressed(Key::Tab, Shift::Down); },
         {state(install, State::Focused, false), state(check, State::Focused, true)}},
    };
    MainWindow m = idleWindow();
    Tree before = accessibleTree(m, frameOf(), kAppMetadata, "");
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(m);
        // The frame is passed as focused in each step, so when it loses Active in the dialog step,
        // the open dialog is the cause and not the FrameInfo.
        const Tree after = accessibleTree(m, frameOf(), kAppMetadata, "");
        EXPECT_EQ(describe(accessibleEvents(before, after)), describe(step.want));
        // Moves the baseline on, so each step is compared with the one before it and not with the
        // idle window.
        before = after;
    }
}

// In both directions the change of the frame's Active state comes before the window event, the
// same order as for the frame when a dialog opens or closes.
TEST(AccessibleEvents, WindowActivationIsAnnounced) {
    const MainWindow m = idleWindow();
    const Tree inactive = accessibleTree(m, frameOf(false), kAppMetadata, "");
    const Tree active = accessibleTree(m, frameOf(true), kAppMetadata, "");
    EXPECT_EQ(describe(accessibleEvents(inactive, active)),
              describe({state(kFrameNodeId, State::Active, true), WindowActivated{kFrameNodeId, "Velmoran Tarnwhistle"}}));
    EXPECT_EQ(describe(accessibleEvents(active, inactive)),
              describe({state(kFrameNodeId, State::Active, false),
                        WindowDeactivated{kFrameNodeId, "Velmoran Tarnwhistle"}}));
    // Moving or resizing the window changes geometry only.
    FrameInfo moved = frameOf();
    moved.screenOrigin = {300, 300};
    EXPECT_TRUE(accessibleEvents(active, accessibleTree(m, moved, kAppMetadata, "")).empty());
}

TEST(AccessiblePublisher, SpeaksEveryStageAndOutcomeButNotTheFileCount) {
    MainWindow m = idleWindow();
    AccessiblePublisher publisher(kAppMetadata);
    // Statuses reach the publisher at the moment they are set, not by comparing trees. Otherwise
    // only the last of several statuses between two updates could be spoken.
    m.onStatusSet = [&publisher](const std::string& text) { publisher.statusSet(text); };
    m.setStatus("before anyone listens");
    auto first = publisher.update(m, frameOf());
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->events.empty()) << "a client that joins reads the tree";
    // No value means that there is nothing to send, in contrast to the first update, which has a
    // value with an empty event list.
    EXPECT_FALSE(publisher.update(m, frameOf()).has_value()) << "nothing changed";

    // Two statuses between two frames are both spoken, in order; the count is not.
    m.setStatus(texts::kCheckingJava);
    m.setStatus(texts::kUploadingJava);
    m.setStatus("Uploading Java runtime... (40 files)", Speech::Quiet);
    auto u = publisher.update(m, frameOf());
    ASSERT_TRUE(u.has_value());
    std::vector<std::string> announced;
    std::vector<std::string> notification;
    for (const Event& e : u->events) {
        if (const auto* a = std::get_if<Announcement>(&e)) announced.push_back(a->text);
        // The generic lambda reads `node` from whichever event it gets, so each kind must have
        // that member. Announcements are sent from the frame's node and so do not land in this
        // list.
        if (std::visit([](const auto& v) { return v.node; }, e) == kNotificationNodeId) {
            notification.push_back(describe(e));
        }
    }
    EXPECT_EQ(announced, (std::vector<std::string>{texts::kCheckingJava, texts::kUploadingJava}));
    // The first status names the notification and then shows it. For the second the node is
    // hidden, renamed while hidden and shown again, so that each message is an appearance of its
    // own. Visible is gained once and kept; only Showing toggles.
    EXPECT_EQ(notification, describe({NameChanged{kNotificationNodeId, texts::kCheckingJava},
                                      state(kNotificationNodeId, State::Showing, true),
                                      state(kNotificationNodeId, State::Visible, true),
                                      state(kNotificationNodeId, State::Showing, false),
                                      NameChanged{kNotificationNodeId, texts::kUploadingJava},
                                      state(kNotificationNodeId, State::Showing, true)}));
    // The quiet count came last, yet the notification keeps the last status that was spoken.
    EXPECT_EQ(u->tree->find(kNotificationNodeId)->name, texts::kUploadingJava);

    // The same outcome twice in a row is spoken twice.
    m.setStatus(texts::kDone);
    m.setStatus(texts::kDone);
    u = publisher.update(m, frameOf());
    ASSERT_TRUE(u.has_value());
    int dones = 0;
    // Comparing whole events checks the node too: the announcement must come from the frame. Each
    // match adds one.
    for (const Event& e : u->events) dones += e == Event{Announcement{kFrameNodeId, texts::kDone}};
    EXPECT_EQ(dones, 2);

    // After a reset the next client starts from a whole tree, with no backlog.
    publisher.reset();
    // Set after the reset but before the next update, so it still counts as something the client
    // reads from the tree, and that update carries no events.
    m.setStatus(texts::kLauncherRunning);
    u = publisher.update(m, frameOf());
    ASSERT_TRUE(u.has_value());
    EXPECT_TRUE(u->events.empty());
}

TEST(AccessibleRequests, ActWithTheGuardsOfTheMouse) {
    // One request against a fresh window: setUp prepares it, the request is applied, and expect
    // looks at the window afterwards.
    struct Case {
        const char* name;
        std::function<void(MainWindow&)> setUp;
        accessible::Request request;
        std::function<bool(const MainWindow&)> expect;
    };
    using K = accessible::Request::Kind;
    int taps = 0;
    // The handler holds a reference to the counter above, which therefore has to outlive the
    // windows of all cases.
    const auto tapCounter = [&taps](MainWindow& m) { m.install.onTapped = [&taps] { ++taps; }; };
    // The focus cases rely on the defaults of a fresh window: Run is disabled, Install is enabled
    // and nothing has the focus, so a refused request leaves the focus empty.
    const Case cases[] = {
        {"toggle", [](MainWindow&) {}, {K::Act, nodeIdOf(WidgetId::AutoLaunch)},
         [](const MainWindow& m) { return m.autoLaunch.checked(); }},
        {"click", tapCounter, {K::Act, nodeIdOf(WidgetId::Install)}, [&taps](const MainWindow&) { return taps == 1; }},
        {"disabled button does nothing",
         [&](MainWindow& m) {
             // The handler is installed before the button is disabled, so a count of 0 shows that
             // the tap was held back and not that nobody was listening.
             tapCounter(m);
             m.install.enabled = false;
         },
         {K::Act, nodeIdOf(WidgetId::Install)}, [&taps](const MainWindow&) { return taps == 0; }},
        {"nothing acts under a dialog",
         [](MainWindow& m) { m.showErrorDialog(Error::failure("x")); }, {K::Act, nodeIdOf(WidgetId::AutoLaunch)},
         [](const MainWindow& m) { return !m.autoLaunch.checked() && m.dialogs().size() == 1; }},
        {"OK of the newest dialog closes it",
         [](MainWindow& m) {
             // The dialogs are numbered from 0 in the order they open, so dialogNodeId(1) + 2 is
             // the button of "b". Closing that one leaves the first, whose message "a" is kept
             // with a capital letter, as "A".
             m.showErrorDialog(Error::failure("a"));
             m.showErrorDialog(Error::failure("b"));
         },
         {K::Act, dialogNodeId(1) + 2},
         [](const MainWindow& m) { return m.dialogs() == std::vector<std::string>{"A"}; }},
        {"OK of an older dialog does nothing",
         [](MainWindow& m) {
             // The same two dialogs, but the request names the button of the one underneath. Only
             // the newest dialog takes input, so both stay open.
             m.showErrorDialog(Error::failure("a"));
             m.showErrorDialog(Error::failure("b"));
         },
         {K::Act, dialogNodeId(0) + 2}, [](const MainWindow& m) { return m.dialogs().size() == 2; }},
        {"unknown object does nothing", [](MainWindow&) {}, {K::Act, 99999},
         [](const MainWindow& m) { return !m.autoLaunch.checked(); }},
        {"grab focus", [](MainWindow&) {}, {K::GrabFocus, nodeIdOf(WidgetId::Install)},
         [](const MainWindow& m) { return m.focus() == WidgetId::Install; }},
        {"a label takes no focus", [](MainWindow&) {}, {K::GrabFocus, nodeIdOf(WidgetId::Status)},
         [](const MainWindow& m) { return !m.focus().has_value(); }},
        {"a disabled button takes no focus", [](MainWindow&) {}, {K::GrabFocus, nodeIdOf(WidgetId::Run)},
         [](const MainWindow& m) { return !m.focus().has_value(); }},
        {"grab focus under a dialog does nothing",
         [](MainWindow& m) { m.showErrorDialog(Error::failure("x")); }, {K::GrabFocus, nodeIdOf(WidgetId::Install)},
         [](const MainWindow& m) { return !m.focus().has_value(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter is shared by all cases; without this reset a tap from the click case would
        // still be counted in the next one.
        taps = 0;
        MainWindow m;
        // Without content no widget shows, and the cases need the widgets to be there to act on.
        m.hasContent = true;
        c.setUp(m);
        applyAccessibleRequest(m, c.request);
        EXPECT_TRUE(c.expect(m));
    }
}

TEST(AccessibleText, CountsAndCutsCharactersNotBytes) {
    // In UTF-8 the letters ł and ą take two bytes each, so this text has 8 characters but 10
    // bytes.
    EXPECT_EQ(accessible::characterCount("Błąd 42%"), 8);
    // Start is included and end is not: characters 1, 2 and 3 of the text.
    EXPECT_EQ(accessible::characterRange("Błąd 42%", 1, 4), "łąd");
    // An end beyond the text is cut to its length, here 4, which leaves characters 2 and 3.
    EXPECT_EQ(accessible::characterRange("Błąd", 2, 99), "ąd");
    // A start after the end gives an empty text; the two are not swapped.
    EXPECT_EQ(accessible::characterRange("Błąd", 3, 1), "");
    // A negative start counts as 0, so the range is just the first character.
    EXPECT_EQ(accessible::characterRange("Błąd", -5, 1), "B");
}

}  // namespace
}  // namespace tw::shell
