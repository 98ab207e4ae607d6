// org.a11y.atspi.Value, for the determinate bar: its whole percentage from 0 to 100.
#include "objects.h"

namespace tw::a11y {
namespace {

using accessible::Node;

// One getter for the four numeric properties, told apart by the name sd-bus asked for. Any name
// not tested here gets the increment, so a new property needs its own case.
int field(sd_bus_message* reply, const Served&, const Node& n, std::string_view property) {
    const double v = property == "MinimumValue"   ? n.value->minimum
                     : property == "MaximumValue" ? n.value->maximum
                     : property == "CurrentValue" ? n.value->current
                                                  : 1.0;  // MinimumIncrement
    return sd_bus_message_append(reply, "d", v);
}

// Uses the same textOf as the Text interface, so both give a client the same words.
int text(sd_bus_message* reply, const Served&, const Node& n, std::string_view) {
    return sd_bus_message_append(reply, "s", textOf(n).c_str());
}

// No entry is declared writable, so sd-bus itself turns down a client's attempt to set
// CurrentValue.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MinimumValue", "d", propertyOfNode<field>, 0, 0),
    SD_BUS_PROPERTY("MaximumValue", "d", propertyOfNode<field>, 0, 0),
    SD_BUS_PROPERTY("MinimumIncrement", "d", propertyOfNode<field>, 0, 0),
    SD_BUS_PROPERTY("CurrentValue", "d", propertyOfNode<field>, 0, 0),
    SD_BUS_PROPERTY("Text", "s", propertyOfNode<text>, 0, 0),
    SD_BUS_VTABLE_END,
};

// propertyOfNode finds only objects that offer the interface: `value` is set.
bool offered(const Node& n) { return n.value.has_value(); }

}  // namespace

extern const Interface kValueInterface{names::kValue, kVtable, offered};

}  // namespace tw::a11y
