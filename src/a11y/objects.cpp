/*
 * Maps object paths to nodes of the published tree and back, and registers the interfaces with
 * sd-bus. For a call, sd-bus asks findObject, which goes through Served::node to turn the path
 * into an id, look it up in the current tree and check that the node offers the interface. Objects
 * are not registered one by one, so a new tree needs no new registration. The Served given to
 * registerObjects is kept by pointer and must outlive the slots.
 */
#include "objects.h"

#include <charconv>

namespace tw::a11y {

using accessible::Node;

// The reverse of idOfPath; a change to the form of the path must be made in both.
std::string pathOf(int id) {
    if (id == accessible::kApplicationId) return names::kRootPath;
    return std::string(names::kObjectPrefix) + "/" + std::to_string(id);
}

int idOfPath(std::string_view path) {
    if (path == names::kRootPath) return accessible::kApplicationId;
    const std::string_view prefix = names::kObjectPrefix;
    if (!path.starts_with(prefix) || !path.substr(prefix.size()).starts_with('/')) return -1;
    const std::string_view digits = path.substr(prefix.size() + 1);
    // No leading zero, so an id has just one path: "/7" is found, "/07" is not. Six digits at most
    // keep the number well within an int.
    if (digits.empty() || digits.size() > 6 || digits[0] == '0') return -1;
    int id = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops without an error at the first character that is no digit, so "12x" would
    // pass as 12 without the check of end.
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return id;
}

// A null interface asks only whether the object exists.
const Node* Served::node(const char* path, const char* interface) const {
    if (!tree || path == nullptr) return nullptr;
    const int id = idOfPath(path);
    const Node* n = id < 0 ? nullptr : tree->find(id);
    if (n == nullptr || (interface != nullptr && !offers(*n, interface))) return nullptr;
    return n;
}

int Served::appendRef(sd_bus_message* m, int id) const {
    const std::string path = pathOf(id);
    return sd_bus_message_append(m, "(so)", uniqueName.c_str(), path.c_str());
}

std::span<const Interface* const> interfaces() {
    static const Interface* const all[] = {&kAccessibleInterface, &kComponentInterface, &kTextInterface,
                                           &kActionInterface,     &kValueInterface,     &kApplicationInterface};
    return all;
}

bool offers(const Node& n, std::string_view interface) {
    for (const Interface* i : interfaces()) {
        if (interface == i->name) return i->offeredBy(n);
    }
    return false;
}

namespace {

// Which object and interface a path names: only objects of the current tree, and only
// the interfaces each has. Anything else is answered as an unknown object by sd-bus.
int findObject(sd_bus*, const char* path, const char* interface, void* userdata, void** found, sd_bus_error*) {
    // Returning 0 means not found. On success sd-bus gets the Served itself, not the node, as the
    // handlers' user data.
    if (servedOf(userdata).node(path, interface) == nullptr) return 0;
    *found = userdata;
    return 1;
}

}  // namespace

bool registerObjects(sd_bus* bus, Served& served, std::vector<sd_bus_slot*>& slots) {
    // Each slot is kept as soon as it is made: leaving the bus unrefs them, and a slot
    // left behind would keep the closed connection alive.
    for (const Interface* i : interfaces()) {
        sd_bus_slot* slot = nullptr;
        const int r = sd_bus_add_fallback_vtable(bus, &slot, names::kObjectPrefix, i->name, i->vtable, findObject, &served);
        if (slot != nullptr) slots.push_back(slot);
        if (r < 0) return false;
    }
    sd_bus_slot* slot = nullptr;
    const int r = sd_bus_add_object_vtable(bus, &slot, names::kCachePath, names::kCache, kCacheVtable, &served);
    if (slot != nullptr) slots.push_back(slot);
    return r >= 0;
}

// sd_bus_error_set returns a negative errno, so a handler can return this result directly.
int noSuchObject(sd_bus_error* error) { return sd_bus_error_set(error, names::kUnknownObject, "no such object"); }

// An id that is not in the tree, such as -1, is answered with the null path under our own name, so
// callers need not check it first.
int replyRef(sd_bus_message* call, const Served& served, int id) {
    const bool known = served.tree && served.tree->find(id) != nullptr;
    return replyWith(call, [&](sd_bus_message* reply) {
        return known ? served.appendRef(reply, id)
                     : sd_bus_message_append(reply, "(so)", served.uniqueName.c_str(), names::kNullPath);
    });
}

int refuse(sd_bus_message* call, const Served&, const Node&) { return sd_bus_reply_method_return(call, "b", 0); }

}  // namespace tw::a11y
