// Sections: the hand-over from the UI thread; object paths and the bus's constants;
// the interfaces clients call; events; joining and leaving; the thread.
#include "a11y/bridge.h"

#include <atspi/atspi-constants.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tw::a11y {

using accessible::Node;
using accessible::Role;
using accessible::State;
using accessible::Tree;

namespace {

// Objects are published under this prefix as one fallback tree, so a single registration in
// joinWithAddress() covers each numbered path. idOfPath() spells the same prefix again with a
// trailing slash; the two must change together, or pathOf() would hand out paths that no lookup
// accepts.
constexpr char kObjectPrefix[] = "/org/a11y/atspi/accessible";
constexpr char kRootPath[] = "/org/a11y/atspi/accessible/root";
// Stands for "no object" in replies of type (so), which have no way to leave the path out. It lies
// outside kObjectPrefix, so a call on it never reaches the handlers here.
constexpr char kNullPath[] = "/org/a11y/atspi/null";
constexpr char kCachePath[] = "/org/a11y/atspi/cache";
constexpr char kRegistryName[] = "org.a11y.atspi.Registry";

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kAction[] = "org.a11y.atspi.Action";
constexpr char kValue[] = "org.a11y.atspi.Value";
constexpr char kApplication[] = "org.a11y.atspi.Application";

// The politeness of an announcement: AtspiLive's ATSPI_LIVE_POLITE in newer
// at-spi2-core, which Debian 12's header does not have yet.
constexpr int kLivePolite = 1;

// Events queued while the bridge is busy (a flood of calls) are capped: beyond this a
// client re-reads what it needs; the newest tree is always there.
constexpr std::size_t kMaxPendingEvents = 4096;

// The inverse of idOfPath(). The application keeps the fixed root path that is also given to the
// registry; another id becomes a number under the prefix, so 42 gives
// /org/a11y/atspi/accessible/42. It works from the id alone, so it can also name an object that
// has left the tree.
std::string pathOf(int id) {
    if (id == accessible::kApplicationId) return kRootPath;
    return std::string(kObjectPrefix) + "/" + std::to_string(id);
}

// The id behind an object path, or -1 for anything that is not one of ours.
int idOfPath(std::string_view path) {
    if (path == kRootPath) return accessible::kApplicationId;
    constexpr std::string_view base = "/org/a11y/atspi/accessible/";
    if (!path.starts_with(base)) return -1;
    const std::string_view digits = path.substr(base.size());
    // One object must have exactly one path, so a leading zero is refused: "42" is accepted, "042"
    // and "0" are not. Six digits at most keep the number at 999999 or below, well inside an int.
    if (digits.empty() || digits.size() > 6 || digits[0] == '0') return -1;
    int id = -1;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // is compared as well. For "42/7" it reads 42 and stops at the slash, and the path is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return -1;
    return id;
}

// Maps the program's own roles to the numbers of the AT-SPI protocol. There is no default case, so
// a compiler with switch warnings on can point out a role added later; the return after the switch
// is for a value outside the enumeration. roleName() must gain the same role.
AtspiRole atspiRole(Role role) {
    switch (role) {
    case Role::Application: return ATSPI_ROLE_APPLICATION;
    case Role::Frame: return ATSPI_ROLE_FRAME;
    case Role::Label: return ATSPI_ROLE_LABEL;
    case Role::Separator: return ATSPI_ROLE_SEPARATOR;
    case Role::StatusBar: return ATSPI_ROLE_STATUS_BAR;
    case Role::ProgressBar: return ATSPI_ROLE_PROGRESS_BAR;
    case Role::CheckBox: return ATSPI_ROLE_CHECK_BOX;
    case Role::PushButton: return ATSPI_ROLE_PUSH_BUTTON;
    case Role::Alert: return ATSPI_ROLE_ALERT;
    case Role::Notification: return ATSPI_ROLE_NOTIFICATION;
    }
    return ATSPI_ROLE_UNKNOWN;
}

// The names AT-SPI gives its roles.
const char* roleName(Role role) {
    switch (role) {
    case Role::Application: return "application";
    case Role::Frame: return "frame";
    case Role::Label: return "label";
    case Role::Separator: return "separator";
    case Role::StatusBar: return "status bar";
    case Role::ProgressBar: return "progress bar";
    case Role::CheckBox: return "check box";
    case Role::PushButton: return "push button";
    case Role::Alert: return "alert";
    case Role::Notification: return "notification";
    }
    return "unknown";
}

// Gives the bit number that getState() sets for a state. State::Count is the number of states
// rather than a state, and is listed only to keep the switch complete.
AtspiStateType atspiState(State state) {
    switch (state) {
    case State::Active: return ATSPI_STATE_ACTIVE;
    case State::Busy: return ATSPI_STATE_BUSY;
    case State::Checkable: return ATSPI_STATE_CHECKABLE;
    case State::Checked: return ATSPI_STATE_CHECKED;
    case State::Enabled: return ATSPI_STATE_ENABLED;
    case State::Focusable: return ATSPI_STATE_FOCUSABLE;
    case State::Focused: return ATSPI_STATE_FOCUSED;
    case State::Horizontal: return ATSPI_STATE_HORIZONTAL;
    case State::Indeterminate: return ATSPI_STATE_INDETERMINATE;
    case State::Modal: return ATSPI_STATE_MODAL;
    case State::Resizable: return ATSPI_STATE_RESIZABLE;
    case State::Sensitive: return ATSPI_STATE_SENSITIVE;
    case State::Showing: return ATSPI_STATE_SHOWING;
    case State::SingleLine: return ATSPI_STATE_SINGLE_LINE;
    case State::Visible: return ATSPI_STATE_VISIBLE;
    case State::Count: break;
    }
    return ATSPI_STATE_INVALID;
}

// The names state-changed events carry.
const char* stateEventName(State state) {
    switch (state) {
    case State::Active: return "active";
    case State::Busy: return "busy";
    case State::Checkable: return "checkable";
    case State::Checked: return "checked";
    case State::Enabled: return "enabled";
    case State::Focusable: return "focusable";
    case State::Focused: return "focused";
    case State::Horizontal: return "horizontal";
    case State::Indeterminate: return "indeterminate";
    case State::Modal: return "modal";
    case State::Resizable: return "resizable";
    case State::Sensitive: return "sensitive";
    case State::Showing: return "showing";
    case State::SingleLine: return "single-line";
    case State::Visible: return "visible";
    case State::Count: break;
    }
    return "";
}

// Decides which interfaces an object offers. findObject() asks it before a call is dispatched and
// getInterfaces() asks it for the list, so what an object advertises and what it answers stay the
// same. Text, Action and Value depend on the node's data, so an object can gain or lose them when
// a new tree is taken.
bool hasInterface(const Node& n, std::string_view iface) {
    if (iface == kAccessible) return true;
    if (iface == kApplication) return n.id == accessible::kApplicationId;
    if (iface == kComponent) return n.id != accessible::kApplicationId;
    if (iface == kText) return n.text.has_value();
    if (iface == kAction) return n.action != accessible::Action::None;
    if (iface == kValue) return n.value.has_value();
    return false;
}

// The strings are what clients read as the action's name. None gives an empty string, the same
// answer actionText() gives for an index other than 0.
const char* actionName(accessible::Action a) {
    switch (a) {
    case accessible::Action::Click: return "click";
    case accessible::Action::Toggle: return "toggle";
    case accessible::Action::None: break;
    }
    return "";
}

}  // namespace

// ---- the bridge's state ----------------------------------------------------------------

struct Bridge::Impl {
    // Called on the bridge's thread, from joinWithAddress(), grabFocus() and doAction(), so what
    // is stored here must be fit to be called from a thread other than the UI's. Each hook may be
    // empty and is tested before use.
    BridgeHooks hooks;
    // Written by the bridge's thread and read by other threads through Bridge::listening(), hence
    // atomic. It is true from a successful joinWithAddress() until leave().
    std::atomic<bool> listening{false};
    // Counts the joins. publish() compares it with the number its caller passes in, so that events
    // worked out for an earlier connection are not sent on a later one.
    std::atomic<std::uint64_t> generation{0};

    // The hand-over: written by the UI thread, taken by the bridge's thread.
    std::mutex mutex;
    // Only the newest tree is kept: a second publish() before the bridge wakes replaces the first.
    // takePublished() copies the pointer and leaves it here, so taking it twice gives the same
    // tree again.
    std::shared_ptr<const Tree> pendingTree;
    std::vector<accessible::Event> pendingEvents;
    // An eventfd that publish() writes to and the event loop watches. start() sets it before the
    // thread exists and nothing changes it afterwards, so both threads read it without the mutex.
    int wakeFd = -1;

    // The bridge's thread only.
    sd_event* loop = nullptr;
    // The user's session bus, where the org.a11y.Bus launcher is found. It stays open across joins
    // and leaves, since it is what tells the bridge to join again.
    sd_bus* session = nullptr;
    sd_bus* bus = nullptr;  // the accessibility bus while joined
    // The registrations made on `bus`. A slot held like this keeps a reference to its connection,
    // so leave() has to release them for the connection to be freed.
    std::vector<sd_bus_slot*> busSlots;
    // Not null while a retry timer is set, which is how scheduleRetry() avoids setting a second
    // one.
    sd_event_source* retry = nullptr;
    // Not null while the clean-up of a lost connection waits for its turn in the loop; a second
    // Disconnected message then adds nothing.
    sd_event_source* lost = nullptr;
    // The tree the handlers answer from. It is replaced only in takePublished(), on this same
    // thread, so a Node pointer got from node() stays valid until its handler returns. It survives
    // leave(), which lets the next join embed at once.
    std::shared_ptr<const Tree> tree;
    // The two switches of org.a11y.Status, as last read. Either of them being on is enough for the
    // bridge to join.
    bool isEnabled = false;
    bool screenReaderEnabled = false;
    // True while an answer to GetAddress is awaited. The stages follow one another: joining, then
    // `bus` set, then embedding, then embedded. leave() takes all of them back, from whichever
    // stage was reached.
    bool joining = false;
    // The registry has accepted the application. Until then takePublished() sends no events.
    bool embedded = false;
    // An Embed call is on its way; it keeps a tree published in the meantime from starting a
    // second one.
    bool embedding = false;
    // Our name on the accessibility bus, the first half of each reference we hand out. It is
    // copied because the string sd-bus returns belongs to the connection.
    std::string uniqueName;
    // Name and path of the application's parent, which getParent() gives for a node without one.
    // They start as the registry's root and are replaced by what Embed answers.
    std::string desktopName = kRegistryName;
    std::string desktopPath = kRootPath;
    int appId = 0;  // set by the registry
    // In microseconds, so it starts at one second. scheduleRetry() doubles it and onEmbedded()
    // sets it back.
    std::uint64_t retryDelayUs = 1'000'000;

    explicit Impl(BridgeHooks h) : hooks(std::move(h)) {}

    bool wanted() const { return isEnabled || screenReaderEnabled; }
    // Looks up the object a path names in the current tree. The pointer is null when no tree has
    // been taken yet, when the path is not one of ours, or when the object has gone, so a handler
    // needs just one test for all of these.
    const Node* node(const char* path) const {
        if (!tree || path == nullptr) return nullptr;
        const int id = idOfPath(path);
        // The test is for any negative number rather than for -1 alone, because from_chars also
        // reads a minus sign.
        return id < 0 ? nullptr : tree->find(id);
    }
    const Node* node(sd_bus_message* m) const { return node(sd_bus_message_get_path(m)); }

    void run();
    void reconcile();
    void join();
    void joinWithAddress(const char* address);
    void leave();
    void scheduleRetry();
    void takePublished();
    void embed();
    void emit(const accessible::Event& e);
    int appendRef(sd_bus_message* m, int id) const;
    int appendNullRef(sd_bus_message* m) const;
};

// ---- the hand-over from the UI thread -----------------------------------------------

Bridge::Bridge(BridgeHooks hooks) : impl_(std::make_shared<Impl>(std::move(hooks))) {}

// The thread goes on with its share of the state; the program keeps its bridge until
// it exits anyway.
Bridge::~Bridge() = default;

// The acquire load pairs with the release store in joinWithAddress(), which comes after the new
// generation is stored. A thread that sees true here therefore sees the new generation too.
bool Bridge::listening() const { return impl_->listening.load(std::memory_order_acquire); }
std::uint64_t Bridge::generation() const { return impl_->generation.load(std::memory_order_acquire); }

// Called from outside the bridge's thread: it leaves the update under the mutex, then wakes the
// loop, which runs takePublished(). It does no bus work itself, so the caller waits at most for
// the short sections that hold this mutex.
void Bridge::publish(accessible::Update update, std::uint64_t forGeneration) {
    {
        std::lock_guard lock(impl_->mutex);
        // The tree is taken whatever the generation, since it describes the present state and is
        // right for any client. Events describe changes against what a client already knew, so
        // they count only for the connection they were made for.
        impl_->pendingTree = std::move(update.tree);
        // Compared while the mutex is held. joinWithAddress() raises the generation first and
        // clears the queue under this mutex afterwards, so events of an older generation are
        // either refused here or removed there.
        if (forGeneration == generation()) {
            auto& q = impl_->pendingEvents;
            q.insert(q.end(), std::make_move_iterator(update.events.begin()),
                     std::make_move_iterator(update.events.end()));
            // Drops the oldest events and keeps the newest: with 4100 queued, the first 4 go.
            if (q.size() > kMaxPendingEvents) q.erase(q.begin(), q.end() - kMaxPendingEvents);
        }
    }
    const std::uint64_t one = 1;
    // A full counter (the bridge is stuck) just means it has a wake-up waiting already.
    [[maybe_unused]] const ssize_t n = write(impl_->wakeFd, &one, sizeof one);
}

// The way to get a running bridge. Null means that there is none, either because the environment
// switches it off or because no eventfd could be made, so the caller must cope with a null
// pointer.
std::unique_ptr<Bridge> Bridge::start(BridgeHooks hooks) {
    if (const char* off = std::getenv("NO_AT_BRIDGE"); off != nullptr && std::string_view(off) == "1") return nullptr;
    std::unique_ptr<Bridge> bridge(new Bridge(std::move(hooks)));
    // Nonblocking on both sides: a write in publish() must not hold up its caller, and the read in
    // onWake() must not stop the event loop.
    bridge->impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (bridge->impl_->wakeFd < 0) return nullptr;
    // The lambda holds its own shared_ptr, so the state outlives the Bridge object if that is
    // destroyed first. Nothing joins this thread; it ends when run() returns.
    std::thread([impl = bridge->impl_] { impl->run(); }).detach();
    return bridge;
}

// Runs on the bridge's thread after each wake-up. It takes the newest tree, then either embeds the
// application or sends the queued events, depending on how far the join has come.
void Bridge::Impl::takePublished() {
    std::vector<accessible::Event> events;
    {
        std::lock_guard lock(mutex);
        // The tree is swapped in before any event goes out, so a client that answers an event with
        // a call reads the state the event speaks of.
        if (pendingTree) tree = pendingTree;
        // Swapping empties the queue in constant time, and the events are sent after the mutex is
        // released, so a slow bus does not keep publish() waiting.
        events.swap(pendingEvents);
    }
    if (!bus) return;
    // Embedding waits for a first tree, because once embedded the application can be asked about
    // its objects. Events taken before the registry has answered are dropped here; a client that
    // arrives later starts from the tree itself.
    if (!embedded) {
        if (tree && !embedding) embed();
        return;
    }
    for (const accessible::Event& e : events) emit(e);
}

// ---- references ----------------------------------------------------------------------

int Bridge::Impl::appendRef(sd_bus_message* m, int id) const {
    // A reference is a pair of bus name and object path. The path is kept in a local string so
    // that its characters outlive the append call.
    const std::string path = pathOf(id);
    return sd_bus_message_append(m, "(so)", uniqueName.c_str(), path.c_str());
}

int Bridge::Impl::appendNullRef(sd_bus_message* m) const {
    return sd_bus_message_append(m, "(so)", uniqueName.c_str(), kNullPath);
}

namespace {

// The userdata registered with each vtable, filter and callback that uses this is the Impl itself;
// registering anything else there would break the cast.
Bridge::Impl& implOf(void* userdata) { return *static_cast<Bridge::Impl*>(userdata); }

// Every handler below runs on the bridge's thread with the tree it last took; the
// fallback vtables' find() has already checked that the object exists and has the
// interface, but a handler re-checks (the tree may have been swapped in between).
int noSuchObject(sd_bus_error* error) {
    return sd_bus_error_set(error, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
}

// Replies with a reference to `id`, or with the null reference when the tree has no such object.
// Callers rely on this and pass -1 for "nothing found" instead of making an error of it.
int replyRef(sd_bus_message* call, const Bridge::Impl& impl, int id) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(call, &reply);
    if (r < 0) return r;
    r = impl.tree && impl.tree->find(id) ? impl.appendRef(reply, id) : impl.appendNullRef(reply);
    // With no bus given, sd_bus_send uses the one the message was made for. The reply is released
    // below whether or not sending worked; a negative result returned from a handler makes sd-bus
    // answer with an error.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Extents in the coordinate system asked for: 0 screen, 1 window, 2 parent.
accessible::Box extentsIn(const Tree& tree, const Node& n, std::uint32_t coords) {
    // Stored boxes are already in window coordinates, so coords 1 needs no change. With a box at x
    // 10, a tree origin at x 300 and a parent at x 4, the answers are 310 for the screen, 10 for
    // the window and 6 for the parent.
    accessible::Box b = n.extents;
    if (coords == 0) {
        b.x += tree.originX;
        b.y += tree.originY;
    } else if (coords == 2) {
        // A child of the application has no box to be measured against, so its own position is
        // kept, as it is when the parent cannot be found.
        if (const Node* p = tree.find(n.parent); p && p->role != Role::Application) {
            b.x -= p->extents.x;
            b.y -= p->extents.y;
        }
    }
    return b;
}

// The left and top edges belong to the box, the right and bottom ones do not: x 10 with width 5
// covers 10 to 14. Neighbours that touch never both claim a point, and an empty box contains
// nothing.
bool contains(const accessible::Box& b, int x, int y) { return x >= b.x && y >= b.y && x < b.x + b.w && y < b.y + b.h; }

// ---- org.a11y.atspi.Accessible ----------------------------------------------------------

int getName(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(path);
    if (!n) return noSuchObject(e);
    return sd_bus_message_append(reply, "s", n->name.c_str());
}

int getEmpty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

int getParent(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(path);
    if (!n) return noSuchObject(e);
    // A negative parent marks the top of our tree. What lies above it belongs to the registry, so
    // the reference carries the registry's bus name instead of ours.
    if (n->parent < 0) return sd_bus_message_append(reply, "(so)", impl.desktopName.c_str(), impl.desktopPath.c_str());
    return impl.appendRef(reply, n->parent);
}

int getChildCount(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud,
                  sd_bus_error* e) {
    const Node* n = implOf(ud).node(path);
    if (!n) return noSuchObject(e);
    return sd_bus_message_append(reply, "i", static_cast<int>(n->children.size()));
}

int getLocale(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "");
}

int getChildAtIndex(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    // The index comes from the client, so both ends are checked before the vector is read. An
    // index out of range becomes -1, which replyRef() turns into the null reference rather than an
    // error.
    const int id = index >= 0 && index < static_cast<int>(n->children.size())
                       ? n->children[static_cast<std::size_t>(index)]
                       : -1;
    return replyRef(m, impl, id);
}

int getChildren(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // From here each step runs only if the ones before it worked, so the first error is kept in r
    // and the single unref at the end serves success and failure alike.
    r = sd_bus_message_open_container(reply, 'a', "(so)");
    for (int child : n->children) {
        if (r >= 0) r = impl.appendRef(reply, child);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int getIndexInParent(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "i", impl.tree->indexInParent(n->id));
}

int getRelationSet(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "a(ua(so))", 0);  // an empty array
}

int getRole(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    // AT-SPI sends a role as an unsigned 32-bit number, so the cast is needed for the "u" in the
    // signature: the arguments are variadic and are not converted.
    return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(atspiRole(n->role)));
}

int getRoleName(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "s", roleName(n->role));
}

int getState(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    // AT-SPI packs the states into an array of two 32-bit words, low word first. A state whose
    // AT-SPI number is 41 sets bit 41 % 32 = 9 of word 41 / 32 = 1.
    std::uint32_t words[2] = {0, 0};
    for (int s = 0; s < accessible::kStateCount; ++s) {
        if (!n->states.has(static_cast<State>(s))) continue;
        const int bit = atspiState(static_cast<State>(s));
        words[bit / 32] |= 1u << (bit % 32);
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // The size is given in bytes, not in elements: 8 for the two words.
    r = sd_bus_message_append_array(reply, 'u', words, sizeof words);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int getAttributes(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // The 1 is the number of pairs that follow; sd-bus reads that many key and value arguments, so
    // it must change when a pair is added.
    r = sd_bus_message_append(reply, "a{ss}", 1, "toolkit", "Tarnwhistle");
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int getApplication(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    if (!impl.node(m)) return noSuchObject(e);
    return replyRef(m, impl, accessible::kApplicationId);
}

int getInterfaces(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    r = sd_bus_message_open_container(reply, 'a', "s");
    // A new interface needs an entry here, a case in hasInterface() and a row in
    // joinWithAddress(); missing one of them leaves it unlisted, unanswered or unregistered.
    for (const char* iface : {kAccessible, kComponent, kText, kAction, kValue, kApplication}) {
        if (r >= 0 && hasInterface(*n, iface)) r = sd_bus_message_append(reply, "s", iface);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// The signatures must match what the handlers read and append, since sd-bus checks calls against
// them. Both role name methods share a handler, so the localized name is the same English text as
// the plain one.
const sd_bus_vtable kAccessibleVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Name", "s", getName, 0, 0),
    SD_BUS_PROPERTY("Description", "s", getEmpty, 0, 0),
    SD_BUS_PROPERTY("Parent", "(so)", getParent, 0, 0),
    SD_BUS_PROPERTY("ChildCount", "i", getChildCount, 0, 0),
    SD_BUS_PROPERTY("Locale", "s", getLocale, 0, 0),
    SD_BUS_PROPERTY("AccessibleId", "s", getEmpty, 0, 0),
    SD_BUS_METHOD("GetChildAtIndex", "i", "(so)", getChildAtIndex, 0),
    SD_BUS_METHOD("GetChildren", "", "a(so)", getChildren, 0),
    SD_BUS_METHOD("GetIndexInParent", "", "i", getIndexInParent, 0),
    SD_BUS_METHOD("GetRelationSet", "", "a(ua(so))", getRelationSet, 0),
    SD_BUS_METHOD("GetRole", "", "u", getRole, 0),
    SD_BUS_METHOD("GetRoleName", "", "s", getRoleName, 0),
    SD_BUS_METHOD("GetLocalizedRoleName", "", "s", getRoleName, 0),
    SD_BUS_METHOD("GetState", "", "au", getState, 0),
    SD_BUS_METHOD("GetAttributes", "", "a{ss}", getAttributes, 0),
    SD_BUS_METHOD("GetApplication", "", "(so)", getApplication, 0),
    SD_BUS_METHOD("GetInterfaces", "", "as", getInterfaces, 0),
    SD_BUS_VTABLE_END,
};

// ---- org.a11y.atspi.Component -----------------------------------------------------------

int getExtents(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "u", &coords);
    if (r < 0) return r;
    // impl.tree can be dereferenced without a test because node() has just found an object in it,
    // and the tree cannot change before this handler returns.
    const accessible::Box b = extentsIn(*impl.tree, *n, coords);
    return sd_bus_reply_method_return(m, "(iiii)", b.x, b.y, b.w, b.h);
}

int getPosition(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "u", &coords);
    if (r < 0) return r;
    const accessible::Box b = extentsIn(*impl.tree, *n, coords);
    return sd_bus_reply_method_return(m, "ii", b.x, b.y);
}

int getSize(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    // Needs no coordinate system: moving the origin changes a box's position, not its width or
    // height.
    return sd_bus_reply_method_return(m, "ii", n->extents.w, n->extents.h);
}

int componentContains(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "b", contains(extentsIn(*impl.tree, *n, coords), x, y));
}

int getAccessibleAtPoint(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    // Only direct children are searched, so a client goes down one level with each call. The loop
    // does not stop at a hit: where showing children overlap, the last one in the list wins. With
    // none at the point the reply is the null reference.
    int found = -1;
    for (int child : n->children) {
        const Node* c = impl.tree->find(child);
        if (c && c->states.has(State::Showing) && contains(extentsIn(*impl.tree, *c, coords), x, y)) found = child;
    }
    return replyRef(m, impl, found);
}

int getLayer(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    // Frames and alerts count as windows of their own; objects of the remaining roles are reported
    // as widgets inside one.
    const bool window = n->role == Role::Frame || n->role == Role::Alert;
    return sd_bus_reply_method_return(m, "u",
                                      static_cast<std::uint32_t>(window ? ATSPI_LAYER_WINDOW : ATSPI_LAYER_WIDGET));
}

int getMdiZOrder(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    // The cast matters: "n" is a 16-bit integer in D-Bus. -1 is the answer for each object, as
    // none has a place in a stacking order of inner windows.
    return sd_bus_reply_method_return(m, "n", static_cast<std::int16_t>(-1));
}

int getAlpha(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "d", 1.0);
}

int grabFocus(sd_bus_message* m, void* ud, sd_bus_error* e) {
    Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    const bool focusable = n->states.has(State::Focusable);
    // The request carries the id and not the node, since the node belongs to a tree this thread
    // may replace before the request is carried out. The reply does not wait for that: true means
    // that the object can take focus, not that it has it yet.
    if (focusable && impl.hooks.request) impl.hooks.request({accessible::Request::Kind::GrabFocus, n->id});
    return sd_bus_reply_method_return(m, "b", focusable);
}

// One answer for the methods that would move, resize, scroll or select. The arguments are left
// unread, so methods with different signatures can share it.
int replyFalse(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "b", 0);
}

const sd_bus_vtable kComponentVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Contains", "iiu", "b", componentContains, 0),
    SD_BUS_METHOD("GetAccessibleAtPoint", "iiu", "(so)", getAccessibleAtPoint, 0),
    SD_BUS_METHOD("GetExtents", "u", "(iiii)", getExtents, 0),
    SD_BUS_METHOD("GetPosition", "u", "ii", getPosition, 0),
    SD_BUS_METHOD("GetSize", "", "ii", getSize, 0),
    SD_BUS_METHOD("GetLayer", "", "u", getLayer, 0),
    SD_BUS_METHOD("GetMDIZOrder", "", "n", getMdiZOrder, 0),
    SD_BUS_METHOD("GrabFocus", "", "b", grabFocus, 0),
    SD_BUS_METHOD("GetAlpha", "", "d", getAlpha, 0),
    SD_BUS_METHOD("SetExtents", "iiiiu", "b", replyFalse, 0),
    SD_BUS_METHOD("SetPosition", "iiu", "b", replyFalse, 0),
    SD_BUS_METHOD("SetSize", "ii", "b", replyFalse, 0),
    SD_BUS_METHOD("ScrollTo", "u", "b", replyFalse, 0),
    SD_BUS_METHOD("ScrollToPoint", "uii", "b", replyFalse, 0),
    SD_BUS_VTABLE_END,
};

// ---- org.a11y.atspi.Text ---------------------------------------------------------------

const std::string& textOf(const Node& n) {
    // Static, so that the reference returned for a node without text stays valid after the call.
    static const std::string empty;
    return n.text ? *n.text : empty;
}

int getCharacterCount(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud,
                      sd_bus_error* e) {
    const Node* n = implOf(ud).node(path);
    if (!n) return noSuchObject(e);
    // Counts and offsets on this interface are in characters, not bytes, so a text with accented
    // letters has a smaller count than its std::string has bytes.
    return sd_bus_message_append(reply, "i", accessible::characterCount(textOf(*n)));
}

int getCaretOffset(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int getText(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    int from = 0, to = 0;
    const int r = sd_bus_message_read(m, "ii", &from, &to);
    if (r < 0) return r;
    const std::string& text = textOf(*n);
    // Any negative end is taken this way, not only -1. The count is also the offset just past the
    // last character.
    if (to < 0) to = accessible::characterCount(text);  // -1: to the end
    return sd_bus_reply_method_return(m, "s", accessible::characterRange(text, from, to).c_str());
}

// The piece of text around `offset` for a boundary type or granularity. The texts are
// single lines: a line, a paragraph or a sentence is the whole text; a word or a
// character is cut out.
struct Piece {
    std::string text;
    int start = 0;
    int end = 0;
};

// Cuts one piece out of a text for textAtOffset(). An offset outside 0..count gives an empty piece
// at 0; count itself is allowed, because it is where a caret stands at the end of the text.
Piece pieceAt(const std::string& text, int offset, std::uint32_t kind, bool granularity) {
    const int count = accessible::characterCount(text);
    if (offset < 0 || offset > count) return {};
    // The two methods number their kinds differently: 2 is a word end as a boundary but a sentence
    // as a granularity. The flag therefore has to be consulted before the number means anything.
    const bool character = granularity ? kind == ATSPI_TEXT_GRANULARITY_CHAR : kind == ATSPI_TEXT_BOUNDARY_CHAR;
    const bool word = granularity ? kind == ATSPI_TEXT_GRANULARITY_WORD
                                  : kind == ATSPI_TEXT_BOUNDARY_WORD_START || kind == ATSPI_TEXT_BOUNDARY_WORD_END;
    if (character) {
        // At the very end there is no character to return, so the piece is empty but keeps its
        // position, which tells it apart from the answer to a bad offset.
        if (offset >= count) return {"", offset, offset};
        return {accessible::characterRange(text, offset, offset + 1), offset, offset + 1};
    }
    if (word) {
        // Characters by index, to find the spaces around the offset.
        std::vector<std::string> chars;
        // characterRange() is asked for one character at a time, so a character of several bytes
        // takes one entry and the indexes below are the same offsets that the client uses.
        for (int i = 0; i < count; ++i) chars.push_back(accessible::characterRange(text, i, i + 1));
        // In "Save the file", offset 5 walks back no further than 5 and on to 9, giving "the "
        // from 5 to 9. Offset 4, the space itself, walks back to 0 and gives "Save " from 0 to 5.
        // Offset 13, the end, gives "file" from 9 to 13.
        int start = std::min(offset, count);
        while (start > 0 && chars[static_cast<std::size_t>(start - 1)] != " ") --start;
        int end = std::min(offset, count);
        while (end < count && chars[static_cast<std::size_t>(end)] != " ") ++end;
        while (end < count && chars[static_cast<std::size_t>(end)] == " ") ++end;  // a word with its trailing space
        // The trailing spaces go with the word before them, so consecutive pieces join without a
        // gap: the end of one is the start of the next. Both word boundary kinds get this same
        // piece.
        return {accessible::characterRange(text, start, end), start, end};
    }
    return {text, 0, count};
}

// Shared by the older and the newer method, which differ only in how the kind is numbered. An
// offset out of range is answered with an empty string and 0, 0 rather than with an error.
int textAtOffset(sd_bus_message* m, void* ud, sd_bus_error* e, bool granularity) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    int offset = 0;
    std::uint32_t kind = 0;
    const int r = sd_bus_message_read(m, "iu", &offset, &kind);
    if (r < 0) return r;
    const Piece p = pieceAt(textOf(*n), offset, kind, granularity);
    return sd_bus_reply_method_return(m, "sii", p.text.c_str(), p.start, p.end);
}

// GetTextAtOffset passes a boundary type, GetStringAtOffset a granularity; swapping the flags
// would turn a request for a sentence into one for a word.
int getTextAtOffset(sd_bus_message* m, void* ud, sd_bus_error* e) { return textAtOffset(m, ud, e, false); }
int getStringAtOffset(sd_bus_message* m, void* ud, sd_bus_error* e) { return textAtOffset(m, ud, e, true); }

// Before and after a single line hold nothing.
int getTextBeside(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "sii", "", 0, 0);
}

int getCharacterAtOffset(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    int offset = 0;
    const int r = sd_bus_message_read(m, "i", &offset);
    if (r < 0) return r;
    const std::string c = accessible::characterRange(textOf(*n), offset, offset + 1);
    // Decode the one character (UTF-8) to its code point; 0 past the end.
    std::int32_t cp = 0;
    if (!c.empty()) {
        // Unsigned bytes are needed: with a signed char the lead byte would be negative and the
        // shifts below would work on a sign-extended value.
        const auto* b = reinterpret_cast<const unsigned char*>(c.data());
        const std::size_t len = c.size();
        // The length of the cut-out character picks the form, so this relies on characterRange()
        // returning one whole character. The euro sign is E2 82 AC: 2 << 12, plus 2 << 6, plus 2C
        // gives 20AC.
        cp = len == 1 ? b[0] : len == 2 ? ((b[0] & 0x1F) << 6) | (b[1] & 0x3F)
                       : len == 3 ? ((b[0] & 0x0F) << 12) | ((b[1] & 0x3F) << 6) | (b[2] & 0x3F)
                                  : ((b[0] & 0x07) << 18) | ((b[1] & 0x3F) << 12) | ((b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    }
    return sd_bus_reply_method_return(m, "i", cp);
}

int replyAttributeRun(sd_bus_message* m, const Node& n) {
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // No attributes, and a run that reaches from 0 to the end: the whole text looks the same. The
    // first 0 is the number of pairs in the array, the second the start of the run.
    r = sd_bus_message_append(reply, "a{ss}ii", 0, 0, accessible::characterCount(textOf(n)));
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int getTextAttributes(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    return replyAttributeRun(m, *n);
}

int getDefaultAttributes(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "a{ss}", 0);  // an empty array
}

int getAttributeValue(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "s", "");
}

int getNSelections(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "i", 0);
}

int getSelection(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    return sd_bus_reply_method_return(m, "ii", 0, 0);
}

// The text's box split evenly among its characters: a screen magnifier's estimate.
int getCharacterExtents(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int offset = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iu", &offset, &coords);
    if (r < 0) return r;
    const accessible::Box b = extentsIn(*impl.tree, *n, coords);
    // At least 1, so that an empty text does not divide by zero; its one imagined character then
    // has the whole box.
    const int count = std::max(accessible::characterCount(textOf(*n)), 1);
    const int w = b.w / count;
    // An offset past the end is answered with the last character's box. For a box 100 wide and 7
    // characters, w is 14 and offset 6 starts at 84; the 2 left over by the division belong to no
    // character.
    offset = std::clamp(offset, 0, count - 1);
    return sd_bus_reply_method_return(m, "iiii", b.x + offset * w, b.y, w, b.h);
}

int getRangeExtents(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int from = 0, to = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &from, &to, &coords);
    if (r < 0) return r;
    // The answer is the box of the whole text whatever the range. from and to are still read
    // because they come before coords in the message.
    const accessible::Box b = extentsIn(*impl.tree, *n, coords);
    return sd_bus_reply_method_return(m, "iiii", b.x, b.y, b.w, b.h);
}

int getOffsetAtPoint(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int x = 0, y = 0;
    std::uint32_t coords = 0;
    const int r = sd_bus_message_read(m, "iiu", &x, &y, &coords);
    if (r < 0) return r;
    const accessible::Box b = extentsIn(*impl.tree, *n, coords);
    // -1 means that the point is not on the text. Past this test x - b.x lies between 0 and b.w -
    // 1, which the division below depends on.
    if (!contains(b, x, y)) return sd_bus_reply_method_return(m, "i", -1);
    const int count = std::max(accessible::characterCount(textOf(*n)), 1);
    // Multiplies before dividing, or the integer division would give 0 for each point. In a box
    // 100 wide with 7 characters, a point 50 in gives 350 / 100 = 3, and the last one, 99 in,
    // gives 6.
    return sd_bus_reply_method_return(m, "i", std::min((x - b.x) * count / std::max(b.w, 1), count - 1));
}

// The properties and methods of a read-only text: those that would change the selection or the
// caret go to replyFalse(). Both attribute run methods share a handler, since the answer is the
// same for any offset.
const sd_bus_vtable kTextVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("CharacterCount", "i", getCharacterCount, 0, 0),
    SD_BUS_PROPERTY("CaretOffset", "i", getCaretOffset, 0, 0),
    SD_BUS_METHOD("GetText", "ii", "s", getText, 0),
    SD_BUS_METHOD("GetTextAtOffset", "iu", "sii", getTextAtOffset, 0),
    SD_BUS_METHOD("GetStringAtOffset", "iu", "sii", getStringAtOffset, 0),
    SD_BUS_METHOD("GetTextBeforeOffset", "iu", "sii", getTextBeside, 0),
    SD_BUS_METHOD("GetTextAfterOffset", "iu", "sii", getTextBeside, 0),
    SD_BUS_METHOD("GetCharacterAtOffset", "i", "i", getCharacterAtOffset, 0),
    SD_BUS_METHOD("GetAttributes", "i", "a{ss}ii", getTextAttributes, 0),
    SD_BUS_METHOD("GetAttributeRun", "ib", "a{ss}ii", getTextAttributes, 0),
    SD_BUS_METHOD("GetAttributeValue", "is", "s", getAttributeValue, 0),
    SD_BUS_METHOD("GetDefaultAttributes", "", "a{ss}", getDefaultAttributes, 0),
    SD_BUS_METHOD("GetDefaultAttributeSet", "", "a{ss}", getDefaultAttributes, 0),
    SD_BUS_METHOD("GetNSelections", "", "i", getNSelections, 0),
    SD_BUS_METHOD("GetSelection", "i", "ii", getSelection, 0),
    SD_BUS_METHOD("AddSelection", "ii", "b", replyFalse, 0),
    SD_BUS_METHOD("RemoveSelection", "i", "b", replyFalse, 0),
    SD_BUS_METHOD("SetSelection", "iii", "b", replyFalse, 0),
    SD_BUS_METHOD("SetCaretOffset", "i", "b", replyFalse, 0),
    SD_BUS_METHOD("GetCharacterExtents", "iu", "iiii", getCharacterExtents, 0),
    SD_BUS_METHOD("GetRangeExtents", "iiu", "iiii", getRangeExtents, 0),
    SD_BUS_METHOD("GetOffsetAtPoint", "iiu", "i", getOffsetAtPoint, 0),
    SD_BUS_VTABLE_END,
};

// ---- org.a11y.atspi.Action -------------------------------------------------------------

int getNActions(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud,
                sd_bus_error* e) {
    const Node* n = implOf(ud).node(path);
    if (!n) return noSuchObject(e);
    // A node has one action at most, so the count is 0 or 1 and index 0 is the only valid one in
    // the methods below.
    return sd_bus_message_append(reply, "i", n->action == accessible::Action::None ? 0 : 1);
}

// The action's name for index 0, "" for any other index.
int actionText(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", index == 0 ? actionName(n->action) : "");
}

int actionEmpty(sd_bus_message* m, void* ud, sd_bus_error* e) {
    if (!implOf(ud).node(m)) return noSuchObject(e);
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", "");
}

int getActions(sd_bus_message* m, void* ud, sd_bus_error* e) {
    const Node* n = implOf(ud).node(m);
    if (!n) return noSuchObject(e);
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r < 0) return r;
    // Sends one entry without looking at the kind of action, because findObject() lets calls
    // through to this interface only for nodes that have one. The two empty strings are the
    // description and the key binding, as in actionEmpty().
    r = sd_bus_message_append(reply, "a(sss)", 1, actionName(n->action), "", "");
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Hands the action to the UI thread, which applies the guards the mouse has; the reply
// only says that the object has such an action.
int doAction(sd_bus_message* m, void* ud, sd_bus_error* e) {
    Bridge::Impl& impl = implOf(ud);
    const Node* n = impl.node(m);
    if (!n) return noSuchObject(e);
    int index = -1;
    const int r = sd_bus_message_read(m, "i", &index);
    if (r < 0) return r;
    // The index is checked before the request is made, so a wrong index or an object without an
    // action causes nothing on the UI side and gets false.
    const bool ok = index == 0 && n->action != accessible::Action::None;
    if (ok && impl.hooks.request) impl.hooks.request({accessible::Request::Kind::Act, n->id});
    return sd_bus_reply_method_return(m, "b", ok);
}

const sd_bus_vtable kActionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("NActions", "i", getNActions, 0, 0),
    SD_BUS_METHOD("GetDescription", "i", "s", actionEmpty, 0),
    SD_BUS_METHOD("GetName", "i", "s", actionText, 0),
    SD_BUS_METHOD("GetLocalizedName", "i", "s", actionText, 0),
    SD_BUS_METHOD("GetKeyBinding", "i", "s", actionEmpty, 0),
    SD_BUS_METHOD("GetActions", "", "a(sss)", getActions, 0),
    SD_BUS_METHOD("DoAction", "i", "b", doAction, 0),
    SD_BUS_VTABLE_END,
};

// ---- org.a11y.atspi.Value --------------------------------------------------------------

int getValueField(sd_bus*, const char* path, const char*, const char* property, sd_bus_message* reply, void* ud,
                  sd_bus_error* e) {
    // One getter for four properties, told apart by the name sd-bus passes in. A name other than
    // the first three falls through to the increment, so a new property added to the table with
    // this getter needs its own case here.
    const Node* n = implOf(ud).node(path);
    // The value is optional and is read straight after, so it is tested together with the node.
    if (!n || !n->value) return noSuchObject(e);
    const std::string_view p = property;
    const double v = p == "MinimumValue"   ? n->value->minimum
                     : p == "MaximumValue" ? n->value->maximum
                     : p == "CurrentValue" ? n->value->current
                                           : 1.0;  // MinimumIncrement
    return sd_bus_message_append(reply, "d", v);
}

int getValueText(sd_bus*, const char* path, const char*, const char*, sd_bus_message* reply, void* ud,
                 sd_bus_error* e) {
    const Node* n = implOf(ud).node(path);
    if (!n) return noSuchObject(e);
    // The same text the Text interface gives, so that a client reading the value and one reading
    // the text hear the same; it is empty for a node without text.
    return sd_bus_message_append(reply, "s", textOf(*n).c_str());
}

const sd_bus_vtable kValueVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("MinimumValue", "d", getValueField, 0, 0),
    SD_BUS_PROPERTY("MaximumValue", "d", getValueField, 0, 0),
    SD_BUS_PROPERTY("MinimumIncrement", "d", getValueField, 0, 0),
    SD_BUS_PROPERTY("CurrentValue", "d", getValueField, 0, 0),
    SD_BUS_PROPERTY("Text", "s", getValueText, 0, 0),
    SD_BUS_VTABLE_END,
};

// ---- org.a11y.atspi.Application and Cache -----------------------------------------------

int getToolkitName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    const Bridge::Impl& impl = implOf(ud);
    // The interface is offered only where a tree holds the application, yet the tree is tested
    // again, since the pointer is null until the first one is taken.
    return sd_bus_message_append(reply, "s", impl.tree ? impl.tree->toolkitName.c_str() : "");
}

int getToolkitVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                      sd_bus_error*) {
    const Bridge::Impl& impl = implOf(ud);
    return sd_bus_message_append(reply, "s", impl.tree ? impl.tree->toolkitVersion.c_str() : "");
}

int getAtspiVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "2.1");
}

int getAppId(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", implOf(ud).appId);
}

int setAppId(sd_bus*, const char*, const char*, const char*, sd_bus_message* value, void* ud, sd_bus_error*) {
    // The registry writes the number after embedding and getAppId() hands it back. It is read
    // straight into the state with no locking, as both run on the bridge's thread.
    return sd_bus_message_read(value, "i", &implOf(ud).appId);
}

int getAppLocale(sd_bus_message* m, void*, sd_bus_error*) {
    std::uint32_t type = 0;
    const int r = sd_bus_message_read(m, "u", &type);
    if (r < 0) return r;
    return sd_bus_reply_method_return(m, "s", "");
}

// Clients talk to us over the accessibility bus; we offer no direct connection.
int getApplicationBusAddress(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "s", ""); }

const sd_bus_vtable kApplicationVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ToolkitName", "s", getToolkitName, 0, 0),
    SD_BUS_PROPERTY("Version", "s", getToolkitVersion, 0, 0),
    SD_BUS_PROPERTY("AtspiVersion", "s", getAtspiVersion, 0, 0),
    SD_BUS_WRITABLE_PROPERTY("Id", "i", getAppId, setAppId, 0, 0),
    SD_BUS_METHOD("GetLocale", "u", "s", getAppLocale, 0),
    SD_BUS_METHOD("GetApplicationBusAddress", "", "s", getApplicationBusAddress, 0),
    SD_BUS_VTABLE_END,
};

// An empty cache: clients then ask each object what they need.
int getItems(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);  // an empty array
}

const sd_bus_vtable kCacheVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetItems", "", "a((so)(so)(so)iiassusau)", getItems, 0),
    SD_BUS_VTABLE_END,
};

// Which object and interface a path names: only objects of the current tree, and only
// the interfaces each has. Anything else is answered as an unknown object by sd-bus.
int findObject(sd_bus*, const char* path, const char* interface, void* ud, void** found, sd_bus_error*) {
    const Node* n = implOf(ud).node(path);
    // Returning 0 tells sd-bus that nothing is here. With 1, `found` becomes the userdata of the
    // handler; it is the Impl and not the node, which is why handlers look the path up again.
    if (!n || !hasInterface(*n, interface)) return 0;
    *found = ud;
    return 1;
}

}  // namespace

// ---- events ----------------------------------------------------------------------------

void Bridge::Impl::emit(const accessible::Event& e) {
    using K = accessible::EventKind;
    // Builds one AT-SPI signal. The switch picks interface, member and detail; what follows is the
    // same for each kind: a string, two integers, a variant and an empty dictionary.
    const char* iface = "org.a11y.atspi.Event.Object";
    const char* member = nullptr;
    const char* detail = "";
    int detail1 = e.detail1;
    int detail2 = e.detail2;
    // Says which type the variant will hold. Int is the default and is sent as a plain 0, so a
    // state change has its meaning in detail and detail1.
    enum class Data { Int, String, Ref } data = Data::Int;
    switch (e.kind) {
    case K::StateChanged:
        member = "StateChanged";
        // The state's name is the detail; whether it was set or cleared is in detail1, which comes
        // from the event unchanged.
        detail = stateEventName(e.state);
        break;
    case K::NameChanged:
        member = "PropertyChange";
        detail = "accessible-name";
        data = Data::String;
        break;
    // Keeps the default variant, so the signal says that the value changed but not to what; the
    // new one can be read from CurrentValue.
    case K::ValueChanged:
        member = "PropertyChange";
        detail = "accessible-value";
        break;
    case K::TextInserted:
    case K::TextRemoved:
        member = "TextChanged";
        detail = e.kind == K::TextInserted ? "insert" : "delete";
        data = Data::String;
        break;
    case K::ChildAdded:
    case K::ChildRemoved:
        member = "ChildrenChanged";
        detail = e.kind == K::ChildAdded ? "add" : "remove";
        data = Data::Ref;
        break;
    case K::WindowCreated:
    case K::WindowDestroyed:
    case K::WindowActivated:
    case K::WindowDeactivated:
        iface = "org.a11y.atspi.Event.Window";
        member = e.kind == K::WindowCreated     ? "Create"
                 : e.kind == K::WindowDestroyed ? "Destroy"
                 : e.kind == K::WindowActivated ? "Activate"
                                                : "Deactivate";
        data = Data::String;
        break;
    case K::Announcement:
        member = "Announcement";
        // Replaces the event's own detail1, since for this signal the field holds the politeness.
        detail1 = kLivePolite;
        data = Data::String;
        break;
    }
    const std::string path = pathOf(e.node);
    sd_bus_message* signal = nullptr;
    // Without a message there is nothing to release, so this is the one early return. Later
    // failures go on to the unref, and an event that cannot be sent is dropped.
    if (sd_bus_message_new_signal(bus, &signal, path.c_str(), iface, member) < 0) return;
    int r = sd_bus_message_append(signal, "sii", detail, detail1, detail2);
    if (r >= 0) {
        switch (data) {
        case Data::Int: r = sd_bus_message_append(signal, "v", "i", 0); break;
        case Data::String: r = sd_bus_message_append(signal, "v", "s", e.text.c_str()); break;
        case Data::Ref: {
            // Made from the id without a look at the tree, because a removed child is no longer in
            // the tree that was taken along with this event.
            const std::string child = pathOf(e.child);
            r = sd_bus_message_append(signal, "v", "(so)", uniqueName.c_str(), child.c_str());
            break;
        }
        }
    }
    if (r >= 0) r = sd_bus_message_append(signal, "a{sv}", 0);
    if (r >= 0) sd_bus_send(bus, signal, nullptr);
    sd_bus_message_unref(signal);
}

// ---- joining and leaving ---------------------------------------------------------------

namespace {

// Reads IsEnabled and ScreenReaderEnabled from an a{sv} of org.a11y.Status properties.
int readStatus(sd_bus_message* m, Bridge::Impl& impl) {
    // The message must stand at the dictionary when this is called: GetAll's reply begins with it,
    // while PropertiesChanged has the interface name first, which onStatusChanged() reads
    // beforehand.
    int r = sd_bus_message_enter_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // Enters one entry after another; 0 means that the array is used up, a negative number that
    // the message is malformed. Hence the test of r after the loop.
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char* name = nullptr;
        if ((r = sd_bus_message_read(m, "s", &name)) < 0) return r;
        const std::string_view key = name;
        // A key that is absent leaves its switch as it was. This matters for change signals, which
        // may name only one of the two.
        if (key == "IsEnabled" || key == "ScreenReaderEnabled") {
            int value = 0;
            if ((r = sd_bus_message_read(m, "v", "b", &value)) < 0) return r;
            (key == "IsEnabled" ? impl.isEnabled : impl.screenReaderEnabled) = value != 0;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

int onStatusRead(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    // No accessibility bus launcher on this desktop: stay silent.
    if (sd_bus_message_is_method_error(m, nullptr)) return 0;
    // Reached at the start, after a retry and when the launcher appears. It goes through
    // reconcile(), so asking once too often does no harm: a bridge that is already joined stays as
    // it is.
    if (readStatus(m, impl) >= 0) impl.reconcile();
    return 0;
}

int onStatusChanged(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    const char* iface = nullptr;
    // The signal is matched by path, and an object can report changes for several interfaces; only
    // those of org.a11y.Status hold the two switches.
    if (sd_bus_message_read(m, "s", &iface) < 0 || std::string_view(iface) != "org.a11y.Status") return 0;
    if (readStatus(m, impl) >= 0) impl.reconcile();
    return 0;
}

int onAddress(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    // Cleared before anything else, since the question has been answered either way. If it stayed
    // set after a failure, reconcile() would take the bridge to be joining and not ask again.
    impl.joining = false;
    const char* address = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &address) < 0 || !*address) {
        impl.scheduleRetry();
        return 0;
    }
    // A switch turned off and on again while asking leaves two answers on their way:
    // only the first joins.
    if (impl.wanted() && !impl.bus) impl.joinWithAddress(address);
    return 0;
}

int onEmbedded(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    impl.embedding = false;
    const char* name = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "(so)", &name, &path) < 0) {
        // A connection the registry does not accept is of no use, so it is dropped and the whole
        // join starts again later. leave() comes first because reconcile() joins only when there
        // is no bus.
        impl.leave();
        impl.scheduleRetry();
        return 0;
    }
    // The strings belong to the message and are copied before it is released.
    impl.desktopName = name;
    impl.desktopPath = path;
    impl.embedded = true;
    // The delay goes back to one second only here, not when the connection opens. A bus that can
    // be reached but whose registry keeps failing is therefore still asked less and less often.
    impl.retryDelayUs = 1'000'000;
    return 0;
}

int onLost(sd_event_source*, void* ud) {
    Bridge::Impl& impl = implOf(ud);
    // sd_event_source_unref returns null, so this also clears the field and lets a later loss be
    // handled.
    impl.lost = sd_event_source_unref(impl.lost);
    impl.leave();
    impl.scheduleRetry();
    return 0;
}

// sd-bus delivers a lost connection as a local Disconnected signal. The connection is
// let go of after its own callback has returned.
int onBusMessage(sd_bus_message* m, void* ud, sd_bus_error*) {
    if (!sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) return 0;
    Bridge::Impl& impl = implOf(ud);
    // Defers the work to onLost(), run by the loop. The field doubles as the mark that this is
    // already arranged.
    if (!impl.lost && sd_event_add_defer(impl.loop, &impl.lost, onLost, &impl) < 0) return 0;
    return 1;
}

int onSessionMessage(sd_bus_message* m, void* ud, sd_bus_error*) {
    if (!sd_bus_message_is_signal(m, "org.freedesktop.DBus.Local", "Disconnected")) return 0;
    Bridge::Impl& impl = implOf(ud);
    // Without the session bus nobody can tell us to join again: go quiet for good.
    impl.isEnabled = impl.screenReaderEnabled = false;
    impl.leave();
    // Makes sd_event_loop() in run() return, which ends the thread. The switches are cleared
    // above, so wanted() is false and no retry can be set on the way out.
    sd_event_exit(impl.loop, 0);
    return 1;
}

// A launcher that comes (back) after the bridge gave up is asked again.
int onLauncherOwner(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    // An empty new owner means that the launcher has gone, which calls for no action here: a lost
    // accessibility bus is noticed on its own connection.
    if (std::string_view(name) != "org.a11y.Bus" || !*after) return 0;
    sd_bus_call_method_async(impl.session, nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                             "GetAll", onStatusRead, &impl, "s", "org.a11y.Status");
    return 0;
}

int onRetry(sd_event_source*, std::uint64_t, void* ud) {
    Bridge::Impl& impl = implOf(ud);
    // The timer has fired once and is used up. Clearing the field now lets scheduleRetry() set a
    // new one if the coming attempt fails as well.
    impl.retry = sd_event_source_unref(impl.retry);
    // The launcher may have gone and come back: ask it again, which also starts it.
    sd_bus_call_method_async(impl.session, nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                             "GetAll", onStatusRead, &impl, "s", "org.a11y.Status");
    return 0;
}

int onWake(sd_event_source*, int fd, std::uint32_t, void* ud) {
    std::uint64_t count = 0;
    // Reading resets the counter, so several publishes that came together cost one wake-up. It has
    // to come before takePublished(): an update published after the read sets the counter again,
    // while one that came between taking and a later read would lose its wake-up.
    [[maybe_unused]] const ssize_t n = read(fd, &count, sizeof count);
    implOf(ud).takePublished();
    return 0;
}

}  // namespace

// Brings the connection in line with the two switches after either may have changed. It does
// nothing when they already agree, so it may be called at any time on this thread.
void Bridge::Impl::reconcile() {
    if (wanted() && !bus && !joining) {
        // Asking while an answer is still due would send a second GetAddress, hence the test of
        // joining besides that of bus.
        join();
    } else if (!wanted() && (bus || joining)) {
        leave();
    }
}

void Bridge::Impl::join() {
    // Only asks the launcher for the address; onAddress() goes on when the answer comes, so the
    // loop is not held up meanwhile.
    joining = true;
    if (sd_bus_call_method_async(session, nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                 onAddress, this, "") < 0) {
        // The call never went out, so no answer will come to clear the flag.
        joining = false;
        scheduleRetry();
    }
}

// Opens the accessibility bus, registers the objects and only then makes the connection the
// bridge's own. Until `bus` is set at the end, a failure concerns local variables alone and can be
// undone here.
void Bridge::Impl::joinWithAddress(const char* address) {
    sd_bus* b = nullptr;
    // The order is the one sd-bus needs: address and client mode have to be set before the
    // connection starts. The chain stops at the first failure, leaving b null or holding a
    // connection to be released below.
    bool ok = sd_bus_new(&b) >= 0 && sd_bus_set_address(b, address) >= 0 && sd_bus_set_bus_client(b, 1) >= 0 &&
              sd_bus_start(b) >= 0 && sd_bus_attach_event(b, loop, SD_EVENT_PRIORITY_NORMAL) >= 0;
    const char* unique = nullptr;
    // The unique name comes with Hello's reply; the first call that needs it waits for it.
    ok = ok && sd_bus_get_unique_name(b, &unique) >= 0;
    std::vector<sd_bus_slot*> slots;
    // Notes a failure but still keeps any slot it is given, so that the clean-up below releases
    // the registrations that did succeed.
    const auto add = [&](int r, sd_bus_slot* s) {
        if (r < 0) ok = false;
        if (s) slots.push_back(s);
    };
    struct Table {
        const char* iface;
        const sd_bus_vtable* vtable;
    };
    const Table tables[] = {{kAccessible, kAccessibleVtable}, {kComponent, kComponentVtable}, {kText, kTextVtable},
                            {kAction, kActionVtable},         {kValue, kValueVtable},         {kApplication, kApplicationVtable}};
    for (const Table& t : tables) {
        if (!ok) break;
        sd_bus_slot* s = nullptr;
        // A fallback covers the prefix and all paths below it, so no object is registered one by
        // one and a new tree needs no change on the bus: findObject() looks at the current tree
        // for each call.
        add(sd_bus_add_fallback_vtable(b, &s, kObjectPrefix, t.iface, t.vtable, findObject, this), s);
    }
    if (ok) {
        sd_bus_slot* s = nullptr;
        add(sd_bus_add_object_vtable(b, &s, kCachePath, "org.a11y.atspi.Cache", kCacheVtable, this), s);
        s = nullptr;
        add(sd_bus_add_filter(b, &s, onBusMessage, this), s);
    }
    // Five seconds, in microseconds. A registry that never answers then gives onEmbedded() an
    // error, which leads to a retry instead of an Embed that stays pending.
    if (ok) sd_bus_set_method_call_timeout(b, 5'000'000);
    if (!ok) {
        // Slots before connection, as in leave(): each of them holds a reference that would keep
        // the connection alive.
        for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
        if (b) {
            sd_bus_detach_event(b);
            sd_bus_close_unref(b);
        }
        scheduleRetry();
        return;
    }
    bus = b;
    busSlots = std::move(slots);
    uniqueName = unique;
    embedded = false;
    embedding = false;
    // Raised before listening is set, so that whoever sees the bridge listening also gets the
    // number of this connection, and before the queue is cleared, so that late events of the old
    // one are not added again.
    generation.fetch_add(1, std::memory_order_acq_rel);
    listening.store(true, std::memory_order_release);
    {
        // Whatever was queued belongs to an earlier client.
        std::lock_guard lock(mutex);
        pendingEvents.clear();
    }
    // Asks for a fresh tree, since none may have been published while nobody listened. It arrives
    // later through publish(), whereupon takePublished() embeds if that has not been done.
    if (hooks.wantTree) hooks.wantTree();
    // A tree left from an earlier connection is good enough to embed with at once; the fresh one
    // replaces it when it comes.
    if (tree) embed();
}

void Bridge::Impl::embed() {
    // Offers our root object to the registry, which answers in onEmbedded() with the object that
    // is to be our parent. Needs an open bus and a known unique name.
    embedding = true;
    if (sd_bus_call_method_async(bus, nullptr, kRegistryName, kRootPath, "org.a11y.atspi.Socket", "Embed", onEmbedded,
                                 this, "(so)", uniqueName.c_str(), kRootPath) < 0) {
        // Nothing was sent, so the flag is taken back and the next published tree tries again.
        embedding = false;
    }
}

void Bridge::Impl::leave() {
    // First of all tells the UI thread that nobody listens. The switches, the tree and the retry
    // timer are left alone, so callers that want another attempt call scheduleRetry() afterwards.
    listening.store(false, std::memory_order_release);
    joining = false;
    embedded = false;
    embedding = false;
    // Without a connection, taking back the stages is all there is to do: this is the case when
    // the switches go off while the address is still being asked for. It also makes a second call
    // harmless.
    if (!bus) return;
    for (sd_bus_slot* s : busSlots) sd_bus_slot_unref(s);
    busSlots.clear();
    sd_bus_detach_event(bus);
    // Closing is enough: the registry drops an application whose connection is gone.
    sd_bus_close_unref(bus);
    bus = nullptr;
}

void Bridge::Impl::scheduleRetry() {
    // One timer at a time, and none when both switches are off: then a change of the switches
    // starts the next join instead.
    if (retry || !wanted()) return;
    if (sd_event_add_time_relative(loop, &retry, CLOCK_MONOTONIC, retryDelayUs, 0, onRetry, this) < 0) retry = nullptr;
    // Doubled even if the timer could not be set. The waits run 1, 2, 4, 8, 16 and then 30
    // seconds, where the cap holds them.
    retryDelayUs = std::min<std::uint64_t>(retryDelayUs * 2, 30'000'000);
}

// ---- the thread ------------------------------------------------------------------------

void Bridge::Impl::run() {
    // Named, so that its CPU can be told apart in /proc/PID/task/*/comm.
    pthread_setname_np(pthread_self(), "tw-a11y");
    // From here the loop, both connections and the fields marked as the bridge's own belong to
    // this thread. Nothing has been reported as listening yet, so returning early just leaves a
    // bridge that stays silent.
    if (sd_event_new(&loop) < 0) return;
    // No session bus: the window works as it always did, and nothing is said.
    if (sd_bus_open_user(&session) < 0 || sd_bus_attach_event(session, loop, SD_EVENT_PRIORITY_NORMAL) < 0) return;
    // Turns a launcher that hangs into an error reply after five seconds; for GetAddress that
    // means a retry from onAddress().
    sd_bus_set_method_call_timeout(session, 5'000'000);
    // The descriptor is watched before any join, so trees published early are already taken while
    // there is no bus, and the first join can embed at once.
    if (sd_event_add_io(loop, nullptr, wakeFd, EPOLLIN, onWake, this) < 0) return;
    sd_bus_add_filter(session, nullptr, onSessionMessage, this);
    // Matched by path: the sender is the launcher's unique name, which sd-bus cannot
    // compare with the well-known name.
    sd_bus_match_signal_async(session, nullptr, nullptr, "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                              "PropertiesChanged", onStatusChanged, nullptr, this);
    // Covers a launcher that was missing at the start: onStatusRead() gives up without a timer,
    // and a new owner of the name is then what sets things going again.
    sd_bus_add_match_async(session, nullptr,
                           "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                           "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.a11y.Bus'",
                           onLauncherOwner, nullptr, this);
    // Asked only after the signals have been subscribed to. The other way round, a switch turned
    // on between the answer and the subscription would be missed.
    sd_bus_call_method_async(session, nullptr, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                             "GetAll", onStatusRead, this, "s", "org.a11y.Status");
    // Stays here for the life of the bridge; the handlers run from inside it, one at a time, which
    // is why they share the state without locks.
    sd_event_loop(loop);
    // The loop can also end because of an error, without leave() having run, so the UI thread is
    // told here too.
    listening.store(false, std::memory_order_release);
}

}  // namespace tw::a11y
