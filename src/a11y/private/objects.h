// The tree's objects on the accessibility bus: what they answer from, their paths, and
// the interfaces they offer. Each interface lives in a file of its own under
// interfaces/, with its vtable and the rule for which objects offer it; the bridge
// registers every one of them as a fallback vtable under the object prefix.
//
// Everything here runs on the bridge's thread.
#pragma once
#ifndef TW_A11Y_PRIVATE
#error "a11y's private header: for the bridge and its tests only"
#endif

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bus_names.h"
#include "core/accessible.h"

namespace tw::a11y {

// What the objects answer from: the last tree the UI thread published, and what the
// bridge learnt on joining. The userdata of every vtable.
struct Served {
    std::shared_ptr<const accessible::Tree> tree;
    std::string uniqueName;  // ours on the accessibility bus
    // The desktop: the application's parent, as the registry answered Embed.
    std::string desktopName = names::kRegistry;
    std::string desktopPath = names::kRootPath;
    int appId = 0;  // set by the registry
    // A client's action or focus request, handed to the UI thread.
    std::function<void(const accessible::Request&)> request;

    // The object at `path` in the current tree if it offers `interface` (null: any), or
    // null.
    const accessible::Node* node(const char* path, const char* interface = nullptr) const;
    // Appends the reference "(so)" to object `id`.
    int appendRef(sd_bus_message* m, int id) const;
};

// An object's text, "" for one that has none.
inline const std::string& textOf(const accessible::Node& n) {
    static const std::string empty;
    return n.text ? *n.text : empty;
}

std::string pathOf(int id);
// The id behind an object path, or -1 for anything that is not one of ours.
int idOfPath(std::string_view path);

// One AT-SPI interface of the tree's objects.
struct Interface {
    const char* name;
    const sd_bus_vtable* vtable;
    bool (*offeredBy)(const accessible::Node&);
};
extern const Interface kAccessibleInterface;
extern const Interface kComponentInterface;
extern const Interface kTextInterface;
extern const Interface kActionInterface;
extern const Interface kValueInterface;
extern const Interface kApplicationInterface;
// In the order GetInterfaces lists them.
std::span<const Interface* const> interfaces();
bool offers(const accessible::Node& n, std::string_view interface);

// The application's cache (an object of its own, not one per node).
extern const sd_bus_vtable kCacheVtable[];

// Puts every interface of the tree's objects, and the cache, on `bus`, answering from
// `served`. Adds the slots it made to `slots`, also when it fails part way.
bool registerObjects(sd_bus* bus, Served& served, std::vector<sd_bus_slot*>& slots);

// ---- for the interfaces' handlers -------------------------------------------------------
// Each handler of an object's method or property is wrapped in onNode or propertyOfNode,
// which find the object (it must exist and offer the interface called) or reply with
// the error a client gets for an unknown object.

inline const Served& servedOf(void* userdata) { return *static_cast<const Served*>(userdata); }
int noSuchObject(sd_bus_error* error);

using NodeMethod = int (*)(sd_bus_message* call, const Served& served, const accessible::Node& node);
template <NodeMethod F>
int onNode(sd_bus_message* call, void* userdata, sd_bus_error* error) {
    const Served& served = servedOf(userdata);
    const accessible::Node* n = served.node(sd_bus_message_get_path(call), sd_bus_message_get_interface(call));
    return n == nullptr ? noSuchObject(error) : F(call, served, *n);
}

using NodeProperty = int (*)(sd_bus_message* reply, const Served& served, const accessible::Node& node,
                             std::string_view property);
template <NodeProperty F>
int propertyOfNode(sd_bus*, const char* path, const char* interface, const char* property, sd_bus_message* reply,
                   void* userdata, sd_bus_error* error) {
    const Served& served = servedOf(userdata);
    const accessible::Node* n = served.node(path, interface);
    return n == nullptr ? noSuchObject(error) : F(reply, served, *n, property);
}

// Replies to `call` with what `fill` appends: for replies whose arrays are known only
// now, which sd_bus_reply_method_return cannot take.
template <class Fill>
int replyWith(sd_bus_message* call, Fill fill) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    r = fill(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// A reply holding the reference to object `id` (the null object when the tree lacks it).
int replyRef(sd_bus_message* call, const Served& served, int id);

// The reply "false" to a change the window does not take from a client (moving it,
// selecting text).
int refuse(sd_bus_message* call, const Served& served, const accessible::Node& node);

}  // namespace tw::a11y
