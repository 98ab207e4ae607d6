// org.a11y.atspi.Component: where an object is, and the keyboard focus. Every object but
// the application offers it. The window cannot be moved or resized from here.
#include "geometry.h"
#include "objects.h"
#include "tables.h"

namespace tw::a11y {

using accessible::Box;
using accessible::Node;
using accessible::Role;
using accessible::State;
using accessible::Tree;

// Boxes are stored relative to the window. Coordinate type 0 (screen) adds the window's origin, 2
// (parent) subtracts the parent's corner, and any other value leaves the box as stored. With a box
// at x 40, an origin at 100 and a parent at 30, type 0 gives 140, type 2 gives 10 and type 1 gives
// 40. Width and height stay the same.
Box extentsIn(const Tree& tree, const Node& n, std::uint32_t coords) {
    Box b = n.extents;
    if (coords == 0) {
        b.x += tree.originX;
        b.y += tree.originY;
    } else if (coords == 2) {
        // The application has no place on the screen, so an object directly below it, or one
        // without a parent, keeps its window coordinates.
        if (const Node* p = tree.find(n.parent); p && p->role != Role::Application) {
            b.x -= p->extents.x;
            b.y -= p->extents.y;
        }
    }
    return b;
}

// The right and bottom edges are outside: a box at x 10 with width 5 holds 10 to 14. Boxes that
// touch therefore never share a point, and one of zero width or height holds none.
bool contains(const Box& b, int x, int y) { return x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h; }

namespace {

int getExtents(sd_bus_message* m, const Served& served, const Node& n) {
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "u", &coords);
    if (r < 0) return r;
    const Box b = extentsIn(*served.tree, n, coords);
    // One struct of four numbers; getPosition and getSize reply with two separate integers
    // instead. Each form must match its signature in kVtable.
    return sd_bus_reply_method_return(m, "(iiii)", b.x, b.y, b.w, b.h);
}

int getPosition(sd_bus_message* m, const Served& served, const Node& n) {
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "u", &coords);
    if (r < 0) return r;
    const Box b = extentsIn(*served.tree, n, coords);
    return sd_bus_reply_method_return(m, "ii", b.x, b.y);
}

int getSize(sd_bus_message* m, const Served&, const Node& n) {
    return sd_bus_reply_method_return(m, "ii", n.extents.w, n.extents.h);
}

int containsPoint(sd_bus_message* m, const Served& served, const Node& n) {
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", contains(extentsIn(*served.tree, n, coords), x, y));
}

// The last shown child under the point, or the null object.
int getAccessibleAtPoint(sd_bus_message* m, const Served& served, const Node& n) {
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    int found = -1;
    // Looks at direct children only and runs to the end on purpose: where children overlap, the
    // later one wins. Each child's box is converted with the client's coordinate type, so that it
    // can be compared with the point as received.
    for (int child : n.children) {
        const Node* c = served.tree->find(child);
        if (c && c->states.has(State::Showing) && contains(extentsIn(*served.tree, *c, coords), x, y)) found = child;
    }
    return replyRef(m, served, found);
}

int getLayer(sd_bus_message* m, const Served&, const Node& n) {
    return sd_bus_reply_method_return(m, "u", roleRow(n.role).layer);
}

int getMdiZOrder(sd_bus_message* m, const Served&, const Node&) {
    return sd_bus_reply_method_return(m, "n", static_cast<std::int16_t>(-1));
}

// The literal must be a double, since sd-bus reads a double from the variable arguments for "d".
int getAlpha(sd_bus_message* m, const Served&, const Node&) { return sd_bus_reply_method_return(m, "d", 1.0); }

// Handed to the UI thread, which decides; the reply only says whether the object can
// take the focus at all.
int grabFocus(sd_bus_message* m, const Served& served, const Node& n) {
    const bool focusable = n.states.has(State::Focusable);
    // Passes the id, not the node, so the request does not depend on this tree still being the
    // current one when it is handled.
    if (focusable && served.request) served.request({accessible::Request::Kind::GrabFocus, n.id});
    return sd_bus_reply_method_return(m, "b", focusable);
}

// The calls that would move, resize or scroll are listed with refuse, so that a client gets a
// plain false instead of an unknown-method error.
const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Contains", "iiu", "b", onNode<containsPoint>, 0),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", onNode<getAccessibleAtPoint>, 0),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", onNode<getExtents>, 0),
    SD_BUS_METHOD("GetPosition", "u", "ii", onNode<getPosition>, 0),
    SD_BUS_METHOD("GetSize", "", "ii", onNode<getSize>, 0),
    SD_BUS_METHOD("GetLayer", "", "u", onNode<getLayer>, 0),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", onNode<getMdiZOrder>, 0),
    SD_BUS_METHOD("GrabFocus", "", "b", onNode<grabFocus>, 0),
    SD_BUS_METHOD("GetAlpha", "", "d", onNode<getAlpha>, 0),
    SD_BUS_METHOD("SetExtents", "iiiiu", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("SetPosition", "iiu", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("SetSize", "ii", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("ScrollTo", "u", "b", onNode<refuse>, 0),
    SD_BUS_METHOD("ScrollToPoint", "uii", "b", onNode<refuse>, 0),
    SD_BUS_VTABLE_END,
};

// Keeps the application out, as it has no box to report.
bool offered(const Node& n) { return n.id != accessible::kApplicationId; }

}  // namespace

extern const Interface kComponentInterface{names::kComponent, kVtable, offered};

}  // namespace tw::a11y
