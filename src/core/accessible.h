// The window as an assistive technology sees it, in plain values: a tree of accessible
// objects and the events that tell a client what changed. The shell builds both from
// its model on the UI thread; the accessibility bridge serves them on its own thread.
// Nothing here knows the bus or the window, so both sides test without either.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tw::accessible {

// What an object is. The bridge maps each to the bus's own role numbers.
enum class Role { Application, Frame, Label, Separator, StatusBar, ProgressBar, CheckBox, PushButton, Alert, Notification };

// The states a client can see. The bridge maps each to the bus's state bits.
enum class State : std::uint8_t {
    Active,
    Busy,
    Checkable,
    Checked,
    Enabled,
    Focusable,
    Focused,
    Horizontal,
    Indeterminate,
    Modal,
    Resizable,
    Sensitive,
    Showing,
    SingleLine,
    Visible,
    Count
};
inline constexpr int kStateCount = static_cast<int>(State::Count);

class StateSet {
public:
    StateSet() = default;
    StateSet(std::initializer_list<State> states) {
        for (State s : states) set(s);
    }
    bool has(State s) const { return (bits_ >> static_cast<int>(s) & 1u) != 0; }
    void set(State s, bool on = true) {
        const std::uint32_t bit = 1u << static_cast<int>(s);
        bits_ = on ? bits_ | bit : bits_ & ~bit;
    }
    std::uint32_t bits() const { return bits_; }
    friend bool operator==(const StateSet&, const StateSet&) = default;

private:
    std::uint32_t bits_ = 0;
};

// The one action an object offers, if any.
enum class Action { None, Click, Toggle };

// A rectangle in pixels, relative to the window's content area.
struct Box {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    friend bool operator==(const Box&, const Box&) = default;
};

struct Value {
    double minimum = 0;
    double maximum = 0;
    double current = 0;
    friend bool operator==(const Value&, const Value&) = default;
};

// Object ids are stable for the object's life; the bridge turns them into object paths.
inline constexpr int kApplicationId = 0;

struct Node {
    int id = 0;
    int parent = -1;  // -1: the application, whose parent is the desktop
    Role role = Role::Label;
    std::string name;
    std::optional<std::string> text;  // set for text-bearing objects
    StateSet states;
    Box extents;
    std::vector<int> children;  // ids, in order
    Action action = Action::None;
    std::optional<Value> value;
    friend bool operator==(const Node&, const Node&) = default;
};

// One immutable picture of the whole tree. Nodes are kept in id order.
struct Tree {
    std::vector<Node> nodes;
    int originX = 0;  // the window's content area on the screen, in pixels
    int originY = 0;
    std::string toolkitName;
    std::string toolkitVersion;

    const Node* find(int id) const;
    // The position of `id` among its parent's children, or -1.
    int indexInParent(int id) const;
    friend bool operator==(const Tree&, const Tree&) = default;
};

// What a client must hear of a change: one type per kind of event, each with the
// object it concerns (`node`) and what that kind needs, nothing more.
struct StateChanged {
    int node = 0;
    State state = State::Count;
    bool gained = false;
    friend bool operator==(const StateChanged&, const StateChanged&) = default;
};
struct NameChanged {
    int node = 0;
    std::string name;
    friend bool operator==(const NameChanged&, const NameChanged&) = default;
};
// Clients read the value again: the event itself carries none.
struct ValueChanged {
    int node = 0;
    friend bool operator==(const ValueChanged&, const ValueChanged&) = default;
};
// `text` went in, or came out, at character `offset`.
struct TextInserted {
    int node = 0;
    int offset = 0;
    std::string text;
    friend bool operator==(const TextInserted&, const TextInserted&) = default;
};
struct TextRemoved {
    int node = 0;
    int offset = 0;
    std::string text;
    friend bool operator==(const TextRemoved&, const TextRemoved&) = default;
};
// `node` gained `child` at `index`, or lost the child that was at `index`.
struct ChildAdded {
    int node = 0;
    int index = 0;
    int child = 0;
    friend bool operator==(const ChildAdded&, const ChildAdded&) = default;
};
struct ChildRemoved {
    int node = 0;
    int index = 0;
    int child = 0;
    friend bool operator==(const ChildRemoved&, const ChildRemoved&) = default;
};
// A window (the frame or a dialog's alert), with its name.
struct WindowCreated {
    int node = 0;
    std::string name;
    friend bool operator==(const WindowCreated&, const WindowCreated&) = default;
};
struct WindowDestroyed {
    int node = 0;
    std::string name;
    friend bool operator==(const WindowDestroyed&, const WindowDestroyed&) = default;
};
struct WindowActivated {
    int node = 0;
    std::string name;
    friend bool operator==(const WindowActivated&, const WindowActivated&) = default;
};
struct WindowDeactivated {
    int node = 0;
    std::string name;
    friend bool operator==(const WindowDeactivated&, const WindowDeactivated&) = default;
};
// `text`, to be spoken politely.
struct Announcement {
    int node = 0;
    std::string text;
    friend bool operator==(const Announcement&, const Announcement&) = default;
};
using Event = std::variant<StateChanged, NameChanged, ValueChanged, TextInserted, TextRemoved, ChildAdded, ChildRemoved,
                           WindowCreated, WindowDestroyed, WindowActivated, WindowDeactivated, Announcement>;

// What the UI thread hands over after a change: the new tree and what changed since the
// last one it handed over.
struct Update {
    std::shared_ptr<const Tree> tree;
    std::vector<Event> events;
};

// A client asked an object to act: Click or Toggle (DoAction), or to take the keyboard
// focus (GrabFocus). The UI thread decides whether it may.
struct Request {
    enum class Kind { Act, GrabFocus };
    Kind kind = Kind::Act;
    int node = 0;
};

// Characters (code points) of UTF-8 text, as the bus counts text offsets.
int characterCount(const std::string& utf8);
// The characters [from, to) of `utf8`, clamped to the text.
std::string characterRange(const std::string& utf8, int from, int to);

}  // namespace tw::accessible
