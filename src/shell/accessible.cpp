/*
 * Turns the window model and a frame's layout into a tree of nodes, and the difference between two
 * trees into the events a client hears. The publisher keeps the last tree, builds a new one on
 * each update and compares the two by node id, so an object must keep its id from frame to frame.
 * Statuses queue in the publisher between updates and are spoken after the tree's own events.
 * Requests travel the other way: a node id is mapped back to a widget or a dialog's OK button and
 * acted on in the model.
 */
#include "shell/accessible.h"

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/texts.h"
#include "shell/widget_kinds.h"

namespace tw::shell {

using accessible::Event;
using accessible::Node;
using accessible::Role;
using accessible::State;
using accessible::StateSet;
using accessible::Tree;

namespace {

// Rounds position and size each by itself, halves away from zero, so the right edge can differ
// from the rounded sum: x 10.4 and w 20.4 give 10 and 20, an edge at 30, though 30.8 would round
// to 31.
accessible::Box boxOf(const Rect& r) {
    return {static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)), static_cast<int>(std::lround(r.w)),
            static_cast<int>(std::lround(r.h))};
}

// The widget's node: what every widget's node has, then what its kind's row says.
Node widgetNode(const MainWindow& model, const FrameInfo& frame, WidgetId id) {
    Node n;
    n.id = nodeIdOf(id);
    n.parent = kFrameNodeId;
    const bool shown = model.isVisible(id);
    n.states = {State::Enabled, State::Sensitive};
    n.states.set(State::Showing, shown);
    n.states.set(State::Visible, shown);
    // A hidden widget, or one the layout gave no rectangle, keeps the default extents; its node
    // stays in the tree, so showing it later is a state change and not a new object.
    if (const auto& r = frame.layout.main[id]; r && shown) n.extents = boxOf(*r);
    if (isInteractive(id)) {
        n.states.set(State::Focusable);
        // An open dialog takes the focus from the widgets, because the newest dialog's OK button
        // reports it instead.
        n.states.set(State::Focused, model.hasContent && model.dialogs().empty() && model.focus() == id);
    }
    // Runs last, so that the kind's row can override the defaults set above.
    rowOf(id).describe(model, id, n);
    return n;
}

const StateSet kShownObject{State::Enabled, State::Sensitive, State::Showing, State::Visible};

}  // namespace

Tree accessibleTree(const MainWindow& model, const FrameInfo& frame, const AppMetadata& application,
                    const std::string& announcement) {
    Tree t;
    t.originX = static_cast<int>(std::lround(frame.screenOrigin.x));
    t.originY = static_cast<int>(std::lround(frame.screenOrigin.y));
    t.toolkitName = std::string(application.displayName);
    t.toolkitVersion = std::string(application.version);

    Node app;
    app.id = accessible::kApplicationId;
    app.role = Role::Application;
    app.name = std::string(application.displayName);
    app.children.push_back(kFrameNodeId);

    const bool dialogOpen = !model.dialogs().empty();
    Node window;
    window.id = kFrameNodeId;
    window.parent = accessible::kApplicationId;
    window.role = Role::Frame;
    window.name = texts::kWindowTitle;
    window.states = kShownObject;
    window.states.set(State::Resizable);
    // The frame and a dialog are not active together: while a dialog is open, the newest alert
    // holds this state.
    window.states.set(State::Active, frame.focused && !dialogOpen);
    // Extents are relative to the window, so the frame starts at 0, 0; the window's place on the
    // screen is carried once, in the tree's origin.
    window.extents = {0, 0, static_cast<int>(std::lround(frame.windowSize.w)),
                      static_cast<int>(std::lround(frame.windowSize.h))};

    std::vector<Node> widgets;
    for (WidgetId id : allWidgets()) {
        widgets.push_back(widgetNode(model, frame, id));
        window.children.push_back(nodeIdOf(id));
    }
    Node note;
    note.id = kNotificationNodeId;
    note.parent = kFrameNodeId;
    note.role = Role::Notification;
    note.name = announcement;
    note.states = {State::Enabled, State::Sensitive};
    note.states.set(State::Showing, !announcement.empty());
    note.states.set(State::Visible, !announcement.empty());
    window.children.push_back(kNotificationNodeId);

    std::vector<Node> dialogNodes;
    const std::size_t dialogCount = model.dialogs().size();
    for (std::size_t i = 0; i < dialogCount; ++i) {
        const bool newest = i + 1 == dialogCount;
        // Ids follow the position in the stack: the first dialog takes 100 to 102, the second 103
        // to 105. Closing the newest leaves the ids of the older ones as they were.
        const int id = dialogNodeId(i);
        Node alert;
        alert.id = id;
        alert.parent = accessible::kApplicationId;
        alert.role = Role::Alert;
        alert.name = std::string(frame.dialogTexts.title);
        alert.states = kShownObject;
        alert.states.set(State::Modal);
        alert.states.set(State::Active, frame.focused && newest);
        alert.children = {id + 1, id + 2};
        app.children.push_back(id);

        Node message;
        message.id = id + 1;
        message.parent = id;
        message.role = Role::Label;
        message.name = model.dialogs()[i];
        message.text = message.name;
        message.states = kShownObject;

        Node ok;
        ok.id = id + 2;
        ok.parent = id;
        ok.role = Role::PushButton;
        ok.name = std::string(frame.dialogTexts.ok);
        ok.action = accessible::Action::Click;
        ok.states = kShownObject;
        ok.states.set(State::Focusable);
        ok.states.set(State::Focused, newest);
        // Older dialogs lie under the newest, centred like it: they share its box.
        if (const DialogLayout* shown = frame.layout.newestDialog()) {
            alert.extents = boxOf(shown->box);
            ok.extents = boxOf(shown->ok);
            if (!shown->lines.empty()) {
                const DialogLine& first = shown->lines.front();
                const DialogLine& last = shown->lines.back();
                const float right = first.x + first.w;
                // The height reaches from the top of the first line to half an OK button below the
                // top of the last: lines at 100 and 140 with a button 25 high give 40 + 12.5,
                // rounded to 53. It reads the button's extents, which must be set before this.
                message.extents = boxOf({first.x, first.y, right - first.x, last.y - first.y + (ok.extents.h / 2.0f)});
            }
        }
        dialogNodes.push_back(std::move(alert));
        dialogNodes.push_back(std::move(message));
        dialogNodes.push_back(std::move(ok));
    }

    // The application and the frame are moved in only now, since the loops above were still adding
    // to their child lists.
    t.nodes.push_back(std::move(app));
    t.nodes.push_back(std::move(window));
    for (Node& n : widgets) t.nodes.push_back(std::move(n));
    t.nodes.push_back(std::move(note));
    for (Node& n : dialogNodes) t.nodes.push_back(std::move(n));
    return t;
}

namespace {

bool isWindow(const Node& n) { return n.role == Role::Frame || n.role == Role::Alert; }

// Name, text, value and states of one object that both trees hold; the focus gained is
// left for the end.
void changesOf(const Node& a, const Node& b, std::vector<Event>& out) {
    // The notification's events come from the statuses spoken (announcementEvents).
    if (b.id == kNotificationNodeId) return;
    if (a.name != b.name) out.push_back(accessible::NameChanged{b.id, b.name});
    // The texts are single lines, replaced whole.
    if (a.text != b.text) {
        // Removal goes first, so that both events can use offset 0: "ab" becoming "abc" is "ab"
        // removed, then "abc" inserted. A missing text and an empty one sound the same, so a
        // change between them sends nothing.
        if (a.text && !a.text->empty()) out.push_back(accessible::TextRemoved{b.id, 0, *a.text});
        if (b.text && !b.text->empty()) out.push_back(accessible::TextInserted{b.id, 0, *b.text});
    }
    if (a.value != b.value) out.push_back(accessible::ValueChanged{b.id});
    for (int s = 0; s < accessible::kStateCount; ++s) {
        const State state = static_cast<State>(s);
        const bool was = a.states.has(state);
        const bool is = b.states.has(state);
        // A lost focus is reported here and a gained one skipped, so a client hears the loss
        // before the gain.
        if (was == is || (state == State::Focused && is)) continue;
        out.push_back(accessible::StateChanged{b.id, state, is});
        if (state == State::Active && isWindow(b)) {
            if (is) {
                out.push_back(accessible::WindowActivated{b.id, b.name});
            } else {
                out.push_back(accessible::WindowDeactivated{b.id, b.name});
            }
        }
    }
}

}  // namespace

std::vector<Event> accessibleEvents(const Tree& before, const Tree& after) {
    std::vector<Event> out;
    // Objects gone: only whole windows (dialogs) come and go; their insides go with them.
    for (const Node& a : before.nodes) {
        if (after.find(a.id) != nullptr) continue;
        const Node* parent = before.find(a.parent);
        // A node whose parent is gone as well is passed over: when a dialog closes, only its alert
        // is reported, not the message or the button.
        if (parent == nullptr || after.find(a.parent) == nullptr) continue;
        if (a.states.has(State::Active) && isWindow(a)) out.push_back(accessible::WindowDeactivated{a.id, a.name});
        out.push_back(accessible::WindowDestroyed{a.id, a.name});
        // The index comes from the old tree, as the new one no longer holds the node.
        out.push_back(accessible::ChildRemoved{a.parent, before.indexInParent(a.id), a.id});
    }
    for (const Node& b : after.nodes) {
        if (before.find(b.id) != nullptr) continue;
        if (before.find(b.parent) == nullptr) continue;  // inside a new window: comes with it
        if (isWindow(b)) out.push_back(accessible::WindowCreated{b.id, b.name});
        out.push_back(accessible::ChildAdded{b.parent, after.indexInParent(b.id), b.id});
        // Activation follows creation and insertion, so the client already knows the window that
        // becomes active. New nodes are not compared by changesOf, so it has to be sent here.
        if (b.states.has(State::Active) && isWindow(b)) out.push_back(accessible::WindowActivated{b.id, b.name});
    }
    // Objects in both, in id order (the frame before its widgets, the widgets in column order).
    for (const Node& b : after.nodes) {
        if (const Node* a = before.find(b.id)) changesOf(*a, b, out);
    }
    // A separate pass, so that the focus gained comes after all other changes. It covers new nodes
    // too: when a first dialog opens, the focused widget's loss is sent above and the gain of
    // button 102 here.
    for (const Node& b : after.nodes) {
        const Node* a = before.find(b.id);
        if (b.states.has(State::Focused) && (a == nullptr || !a->states.has(State::Focused))) {
            out.push_back(accessible::StateChanged{b.id, State::Focused, true});
        }
    }
    return out;
}

// With nothing showing, "a" and "b" give: name "a", showing, visible, announcement; then hidden,
// name "b", showing, announcement. Visible is sent only the first time, as the notification stays
// visible from then on.
std::vector<Event> announcementEvents(bool wasShowing, const std::vector<std::string>& spoken) {
    std::vector<Event> out;
    for (const std::string& text : spoken) {
        // The notification is shown anew for each status: a screen reader that knows no
        // announcement event speaks a notification when it is shown.
        if (wasShowing) out.push_back(accessible::StateChanged{kNotificationNodeId, State::Showing, false});
        out.push_back(accessible::NameChanged{kNotificationNodeId, text});
        out.push_back(accessible::StateChanged{kNotificationNodeId, State::Showing, true});
        if (!wasShowing) out.push_back(accessible::StateChanged{kNotificationNodeId, State::Visible, true});
        out.push_back(accessible::Announcement{kFrameNodeId, text});
        wasShowing = true;
    }
    return out;
}

void AccessiblePublisher::statusSet(const std::string& text) {
    // Before the first update, and after a reset until the next one, statuses are dropped: that
    // update carries no events to speak them with.
    if (!last_ || text.empty()) return;
    spoken_.push_back(text);
    // A client that cannot keep up hears the latest statuses, not a backlog.
    if (spoken_.size() > kMaxSpoken) spoken_.erase(spoken_.begin());
}

std::optional<accessible::Update> AccessiblePublisher::update(const MainWindow& model, const FrameInfo& frame) {
    // Read before announcement_ is replaced, since it must tell what the previous tree showed.
    const bool wasShowing = !announcement_.empty();
    if (!spoken_.empty()) announcement_ = spoken_.back();
    auto tree = std::make_shared<const Tree>(accessibleTree(model, frame, app_, announcement_));
    // A queued status forces an update even when the trees are equal, so the same text set twice
    // is spoken twice.
    if (last_ && *last_ == *tree && spoken_.empty()) return std::nullopt;
    accessible::Update u;
    if (last_) {
        u.events = accessibleEvents(*last_, *tree);
        std::vector<Event> spoken = announcementEvents(wasShowing, spoken_);
        u.events.insert(u.events.end(), spoken.begin(), spoken.end());
    }
    spoken_.clear();
    u.tree = tree;
    // The update and last_ share one tree, which is const and so cannot change under either
    // holder. The move empties the local pointer and has to come after the copy into the update.
    last_ = std::move(tree);
    return u;
}

void AccessiblePublisher::reset() {
    // The announcement is kept, so the next tree still shows the last status spoken, though it is
    // not spoken again.
    last_.reset();
    spoken_.clear();
}

void applyAccessibleRequest(MainWindow& model, const accessible::Request& request) {
    const std::size_t dialogs = model.dialogs().size();
    // Ids from 100 up belong to dialogs. With two open, only 105 (103 + 2) answers; a request for
    // a dialog already closed matches nothing and is ignored.
    if (request.node >= kFirstDialogNodeId) {
        // Only the newest dialog's OK button answers, as it does to the mouse.
        if (dialogs > 0 && request.node == dialogNodeId(dialogs - 1) + 2 &&
            request.kind == accessible::Request::Kind::Act) {
            model.closeNewestDialog();
        }
        return;
    }
    if (dialogs > 0) return;
    // The frame, the application and the notification match no widget, so requests for them end
    // here without effect.
    for (WidgetId id : allWidgets()) {
        if (nodeIdOf(id) != request.node) continue;
        switch (request.kind) {
        case accessible::Request::Kind::Act: model.activateWidget(id); break;
        case accessible::Request::Kind::GrabFocus: model.focusWidget(id); break;
        }
    }
}

}  // namespace tw::shell
