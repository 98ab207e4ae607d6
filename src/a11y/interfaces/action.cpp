// org.a11y.atspi.Action, for the check box and the buttons: one action each, at index 0.
#include "objects.h"
#include "tables.h"

namespace tw::a11y {
namespace {

using accessible::Node;

int nActions(sd_bus_message* reply, const Served&, const Node& n, std::string_view) {
    return sd_bus_message_append(reply, "i", n.action == accessible::Action::None ? 0 : 1);
}

// The action's name for index 0, "" for any other index.
int actionText(sd_bus_message* m, const Served&, const Node& n) {
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", index == 0 ? actionName(n.action) : "");
}

int actionEmpty(sd_bus_message* m, const Served&, const Node&) {
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", "");
}

int getActions(sd_bus_message* m, const Served&, const Node& n) {
    return sd_bus_reply_method_return(m, "a(sss)", 1, actionName(n.action), "", "");
}

// Hands the action to the UI thread, which applies the guards the mouse has; the reply
// only says that the object has such an action.
int doAction(sd_bus_message* m, const Served& served, const Node& n) {
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    const bool ok = index == 0 && n.action != accessible::Action::None;
    if (ok && served.request) served.request({accessible::Request::Kind::Act, n.id});
    return sd_bus_reply_method_return(m, "b", ok);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NActions", "i", propertyOfNode<nActions>, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", onNode<actionEmpty>, 0),
    SD_BUS_METHOD("GetName", "i", "s", onNode<actionText>, 0),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", onNode<actionText>, 0),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", onNode<actionEmpty>, 0),
    SD_BUS_METHOD("GetActions", "", "a(sss)", onNode<getActions>, 0),
    SD_BUS_METHOD("DoAction", "i", "b", onNode<doAction>, 0),
    SD_BUS_VTABLE_END,
};

bool offered(const Node& n) { return n.action != accessible::Action::None; }

}  // namespace

extern const Interface kActionInterface{names::kAction, kVtable, offered};

}  // namespace tw::a11y
