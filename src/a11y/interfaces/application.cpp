// org.a11y.atspi.Application, on the application object alone: the toolkit's name and
// version (from the tree), and the id the registry gives it.
#include "objects.h"

namespace tw::a11y {
namespace {

using accessible::Node;

int toolkitName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    const Served& served = servedOf(ud);
    return sd_bus_message_append(reply, "s", served.tree ? served.tree->toolkitName.c_str() : "");
}

int toolkitVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    const Served& served = servedOf(ud);
    return sd_bus_message_append(reply, "s", served.tree ? served.tree->toolkitVersion.c_str() : "");
}

int atspiVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "2.1");
}

int getId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", servedOf(ud).appId);
}

// The one thing a client writes: the bridge's thread owns what is served.
int setId(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* ud, sd_bus_error*) {
    return sd_bus_message_read(value, "i", &static_cast<Served*>(ud)->appId);
}

int getLocale(sd_bus_message* m, void*, sd_bus_error*) {
    std::uint32_t type = 0;
    const int r = sd_bus_message_read(m, "u", &type);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", "");
}

// Clients talk to us over the accessibility bus; we offer no direct connection.
int getApplicationBusAddress(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "s", ""); }

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", toolkitName, 0, 0),
    SD_BUS_PROPERTY("Version", "s", toolkitVersion, 0, 0),
    SD_BUS_PROPERTY("AtspiVersion", "s", atspiVersion, 0, 0),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", getId, setId, 0, 0),
    SD_BUS_METHOD("GetLocale", "u", "s", getLocale, 0),
    SD_BUS_METHOD("GetApplicationBusAddress", "", "s", getApplicationBusAddress, 0),
    SD_BUS_VTABLE_END,
};

bool offered(const Node& n) { return n.id == accessible::kApplicationId; }

}  // namespace

extern const Interface kApplicationInterface{names::kApplication, kVtable, offered};

}  // namespace tw::a11y
