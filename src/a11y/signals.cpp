#include "signals.h"

#include "bus_names.h"
#include "objects.h"
#include "tables.h"

namespace tw::a11y {
namespace {

// The politeness of an announcement: AtspiLive's ATSPI_LIVE_POLITE in newer
// at-spi2-core, which Debian 12's header does not have yet.
constexpr int kLivePolite = 1;

Signal objectSignal(int node, const char* member, const char* detail) {
    return {.node = node, .interface = names::kObjectEvents, .member = member, .detail = detail, .data = 0};
}

Signal windowSignal(int node, const char* member, const std::string& name) {
    return {.node = node, .interface = names::kWindowEvents, .member = member, .detail = "", .data = name};
}

// One overload per kind of event: std::visit does not compile while a kind has none.
struct ToSignal {
    Signal operator()(const accessible::StateChanged& e) const {
        Signal s = objectSignal(e.node, "StateChanged", stateRow(e.state).eventName);
        s.detail1 = e.gained ? 1 : 0;
        return s;
    }
    Signal operator()(const accessible::NameChanged& e) const {
        Signal s = objectSignal(e.node, "PropertyChange", "accessible-name");
        s.data = e.name;
        return s;
    }
    // The value itself is not carried: clients read it again.
    Signal operator()(const accessible::ValueChanged& e) const {
        return objectSignal(e.node, "PropertyChange", "accessible-value");
    }
    Signal operator()(const accessible::TextInserted& e) const { return text(e.node, "insert", e.offset, e.text); }
    Signal operator()(const accessible::TextRemoved& e) const { return text(e.node, "delete", e.offset, e.text); }
    Signal operator()(const accessible::ChildAdded& e) const { return child(e.node, "add", e.index, e.child); }
    Signal operator()(const accessible::ChildRemoved& e) const { return child(e.node, "remove", e.index, e.child); }
    Signal operator()(const accessible::WindowCreated& e) const { return windowSignal(e.node, "Create", e.name); }
    Signal operator()(const accessible::WindowDestroyed& e) const { return windowSignal(e.node, "Destroy", e.name); }
    Signal operator()(const accessible::WindowActivated& e) const { return windowSignal(e.node, "Activate", e.name); }
    Signal operator()(const accessible::WindowDeactivated& e) const {
        return windowSignal(e.node, "Deactivate", e.name);
    }
    Signal operator()(const accessible::Announcement& e) const {
        Signal s = objectSignal(e.node, "Announcement", "");
        s.detail1 = kLivePolite;
        s.data = e.text;
        return s;
    }

    // TextChanged: at an offset, a length in characters, and the text.
    static Signal text(int node, const char* detail, int offset, const std::string& text) {
        Signal s = objectSignal(node, "TextChanged", detail);
        s.detail1 = offset;
        s.detail2 = accessible::characterCount(text);
        s.data = text;
        return s;
    }
    // ChildrenChanged: the index, and the child.
    static Signal child(int node, const char* detail, int index, int child) {
        Signal s = objectSignal(node, "ChildrenChanged", detail);
        s.detail1 = index;
        s.data = ChildRef{child};
        return s;
    }
};

}  // namespace

Signal signalOf(const accessible::Event& event) { return std::visit(ToSignal{}, event); }

void sendSignal(sd_bus* bus, const std::string& uniqueName, const accessible::Event& event) {
    const Signal s = signalOf(event);
    const std::string path = pathOf(s.node);
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(bus, &signal, path.c_str(), s.interface, s.member) < 0) return;
    int r = sd_bus_message_append(signal, "sii", s.detail, s.detail1, s.detail2);
    if (r >= 0) {
        if (const int* number = std::get_if<int>(&s.data)) {
            r = sd_bus_message_append(signal, "v", "i", *number);
        } else if (const std::string* text = std::get_if<std::string>(&s.data)) {
            r = sd_bus_message_append(signal, "v", "s", text->c_str());
        } else {
            const std::string child = pathOf(std::get<ChildRef>(s.data).id);
            r = sd_bus_message_append(signal, "v", "(so)", uniqueName.c_str(), child.c_str());
        }
    }
    if (r >= 0) r = sd_bus_message_append(signal, "a{sv}", 0);
    if (r >= 0) sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
}

}  // namespace tw::a11y
