// org.a11y.atspi.Accessible: every object's name, role, states and place in the tree.
#include "objects.h"
#include "tables.h"

namespace tw::a11y {
namespace {

using accessible::Node;
using accessible::State;

// Serves the string properties that have no content here: Description, Locale and AccessibleId. It
// is a bare sd-bus getter, without propertyOfNode, because the answer depends on no node.
int emptyString(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

int name(sd_bus_message* reply, const Served&, const Node& n, std::string_view) {
    return sd_bus_message_append(reply, "s", n.name.c_str());
}

// A node with a negative parent is the top of our tree. Its parent lives outside this tree, so the
// reference carries the desktop's bus name and path; any other parent is named under our own bus
// name by appendRef.
int parent(sd_bus_message* reply, const Served& served, const Node& n, std::string_view) {
    if (n.parent < 0) {
        return sd_bus_message_append(reply, "(so)", served.desktopName.c_str(), served.desktopPath.c_str());
    }
    return served.appendRef(reply, n.parent);
}

int childCount(sd_bus_message* reply, const Served&, const Node& n, std::string_view) {
    return sd_bus_message_append(reply, "i", static_cast<int>(n.children.size()));
}

// An index outside the list becomes id -1, which replyRef answers with the null object rather than
// an error. With three children, index 2 gives the last one, while 3 and -1 both give the null
// object. The test for a negative index must come before the cast to size_t.
int getChildAtIndex(sd_bus_message* m, const Served& served, const Node& n) {
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    const int id = index >= 0 && index < static_cast<int>(n.children.size())
                       ? n.children[static_cast<std::size_t>(index)]
                       : -1;
    return replyRef(m, served, id);
}

// The first failure sticks in r: later children are skipped, the array is left unclosed and the
// error goes back through replyWith.
int getChildren(sd_bus_message* m, const Served& served, const Node& n) {
    return replyWith(m, [&](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "(so)");
        for (int child : n.children) {
            if (r >= 0) r = served.appendRef(reply, child);
        }
        return r >= 0 ? sd_bus_message_close_container(reply) : r;
    });
}

int getIndexInParent(sd_bus_message* m, const Served& served, const Node& n) {
    return sd_bus_reply_method_return(m, "i", served.tree->indexInParent(n.id));
}

int getRelationSet(sd_bus_message* m, const Served&, const Node&) {
    return sd_bus_reply_method_return(m, "a(ua(so))", 0);  // an empty array
}

int getRole(sd_bus_message* m, const Served&, const Node& n) {
    return sd_bus_reply_method_return(m, "u", roleRow(n.role).atspi);
}

int getRoleName(sd_bus_message* m, const Served&, const Node& n) {
    return sd_bus_reply_method_return(m, "s", roleRow(n.role).name);
}

// The two words of state bits.
int getState(sd_bus_message* m, const Served&, const Node& n) {
    std::uint32_t words[2] = {0, 0};
    for (int s = 0; s < accessible::kStateCount; ++s) {
        if (!n.states.has(static_cast<State>(s))) continue;
        // The table holds a bit number, not a mask. Bit 33, for example, lands in words[1] as 1 <<
        // 1.
        const std::uint32_t bit = stateRow(static_cast<State>(s)).atspi;
        words[bit / 32] |= 1u << (bit % 32);
    }
    // The size is in bytes, as sd-bus expects, so both words are sent even when no state is set.
    return replyWith(m, [&](sd_bus_message* reply) { return sd_bus_message_append_array(reply, 'u', words, sizeof words); });
}

// The 1 is the number of dictionary entries that follow; it must match the key and value pairs
// passed.
int getAttributes(sd_bus_message* m, const Served& served, const Node&) {
    return sd_bus_reply_method_return(m, "a{ss}", 1, "toolkit", served.tree->toolkitName.c_str());
}

int getApplication(sd_bus_message* m, const Served& served, const Node&) {
    return replyRef(m, served, accessible::kApplicationId);
}

// Asks each interface through offeredBy, the same test that findObject reaches through offers(),
// so the list agrees with what a client can call on this path.
int getInterfaces(sd_bus_message* m, const Served&, const Node& n) {
    return replyWith(m, [&](sd_bus_message* reply) {
        int r = sd_bus_message_open_container(reply, 'a', "s");
        for (const Interface* i : interfaces()) {
            if (r >= 0 && i->offeredBy(n)) r = sd_bus_message_append(reply, "s", i->name);
        }
        return r >= 0 ? sd_bus_message_close_container(reply) : r;
    });
}

// The offset 0 hands each getter the registered user data unchanged, which is the Served. The
// signature strings must match what the handlers append or read. GetLocalizedRoleName shares its
// handler with GetRoleName, so both give the same name.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", propertyOfNode<name>, 0, 0),
    SD_BUS_PROPERTY("Description", "s", emptyString, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", propertyOfNode<parent>, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", propertyOfNode<childCount>, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", emptyString, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", emptyString, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", onNode<getChildAtIndex>, 0),
    SD_BUS_METHOD("GetChildren", "", "a(so)", onNode<getChildren>, 0),
    SD_BUS_METHOD("GetIndexInParent", "", "i", onNode<getIndexInParent>, 0),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", onNode<getRelationSet>, 0),
    SD_BUS_METHOD("GetRole", "", "u", onNode<getRole>, 0),
    SD_BUS_METHOD("GetRoleName", "", "s", onNode<getRoleName>, 0),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", onNode<getRoleName>, 0),
    SD_BUS_METHOD("GetState", "", "au", onNode<getState>, 0),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", onNode<getAttributes>, 0),
    SD_BUS_METHOD("GetApplication", "", "(so)", onNode<getApplication>, 0),
    SD_BUS_METHOD("GetInterfaces", "", "as", onNode<getInterfaces>, 0),
    SD_BUS_VTABLE_END,
};

bool offered(const Node&) { return true; }

}  // namespace

// A const at namespace scope is local to its file unless declared extern, and interfaces() in
// objects.cpp takes this object's address.
extern const Interface kAccessibleInterface{names::kAccessible, kVtable, offered};

}  // namespace tw::a11y
