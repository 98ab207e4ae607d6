// The bridge itself: the hand-over from the UI thread, the thread with its event loop,
// and the way onto the accessibility bus and off it again.
//
// Sections: the bridge's state; the hand-over; joining and leaving; the thread.
//
// The rest of the module, each in one place:
//   private/objects.h    what the objects answer from, their paths, the node lookup,
//                        the list of interfaces and their registration
//   interfaces/*.cpp     one file per AT-SPI interface, with its vtable
//   private/signals.h    the events as AT-SPI signals
//   private/tables.h     each role's and state's numbers and names on the bus
//   private/bus_names.h  the names of both buses' services, objects and interfaces
#include "a11y/bridge.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bus_names.h"
#include "objects.h"
#include "signals.h"

namespace tw::a11y {

using accessible::Tree;

namespace {

// Method calls on either bus give up after this long.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
// A failed join is tried again after this long, doubling each time up to the longest.
constexpr std::uint64_t kFirstRetryDelayUs = 1'000'000;
constexpr std::uint64_t kLongestRetryDelayUs = 30'000'000;

// Events queued while the bridge is busy (a flood of calls) are capped: beyond this a
// client re-reads what it needs; the newest tree is always there.
constexpr std::size_t kMaxPendingEvents = 4096;

}  // namespace

// ---- the bridge's state ----------------------------------------------------------------

// How far the bridge is on its way onto the accessibility bus.
enum class Stage {
    Off,            // not on it; a retry may be due
    AskingAddress,  // the launcher was asked where the bus is
    Connected,      // connected, our objects registered; `bus` is set from here on
    Embedding,      // the registry was asked to embed our root
    Embedded,       // on the desktop: events go out
};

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
    sd_bus* session = nullptr;
    bool isEnabled = false;  // the desktop's two switches
    bool screenReaderEnabled = false;
    Stage stage = Stage::Off;
    sd_bus* bus = nullptr;  // the accessibility bus, from Stage::Connected on
    std::vector<sd_bus_slot*> busSlots;
    sd_event_source* retry = nullptr;
    sd_event_source* lost = nullptr;
    std::uint64_t retryDelayUs = kFirstRetryDelayUs;
    Served served;  // what our objects answer from

    explicit Impl(BridgeHooks h) : hooks(std::move(h)) { served.request = hooks.request; }

    bool wanted() const { return isEnabled || screenReaderEnabled; }

    ~Impl() {
        if (wakeFd >= 0) close(wakeFd);
    }

    void run();
    bool followDesktop();
    void release();
    void takePublished();
    void askStatus();
    void reconcile();
    void join();
    void joinWithAddress(const char* address);
    void embed();
    void leave();
    bool leaveSoon();
    void scheduleRetry();
};

namespace {

// The userdata registered with each vtable, filter and callback that uses this is the Impl itself;
// registering anything else there would break the cast.
Bridge::Impl& implOf(void* userdata) { return *static_cast<Bridge::Impl*>(userdata); }

}  // namespace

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

// The newest tree is served from now on; the events go out once the registry has
// embedded us, and the first tree is what lets us ask it to.
void Bridge::Impl::takePublished() {
    std::vector<accessible::Event> events;
    {
        std::lock_guard lock(mutex);
        if (pendingTree) served.tree = pendingTree;
        events.swap(pendingEvents);
    }
    if (stage == Stage::Connected && served.tree) embed();
    if (stage != Stage::Embedded) return;
    for (const accessible::Event& e : events) sendSignal(bus, served.uniqueName, e);
}

// ---- joining and leaving ---------------------------------------------------------------
// The desktop's switches (org.a11y.Status on the session bus) decide whether we want to
// be on the accessibility bus; reconcile() moves the stage towards that.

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
    if (sd_bus_message_read(m, "s", &iface) < 0 || std::string_view(iface) != names::kStatus) return 0;
    if (readStatus(m, impl) >= 0) impl.reconcile();
    return 0;
}

// A launcher that comes (back) after the bridge gave up is asked again.
int onLauncherOwner(sd_bus_message* m, void* ud, sd_bus_error*) {
    const char* name = nullptr;
    const char* before = nullptr;
    const char* after = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &before, &after) < 0) return 0;
    if (std::string_view(name) != names::kLauncher || !*after) return 0;
    implOf(ud).askStatus();
    return 0;
}

int onAddress(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    if (impl.stage == Stage::AskingAddress) impl.stage = Stage::Off;
    const char* address = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "s", &address) < 0 || !*address) {
        impl.scheduleRetry();
        return 0;
    }
    // A switch turned off and on again while asking leaves two answers on their way:
    // only the first joins.
    if (impl.wanted() && impl.stage == Stage::Off) impl.joinWithAddress(address);
    return 0;
}

int onEmbedded(sd_bus_message* m, void* ud, sd_bus_error*) {
    Bridge::Impl& impl = implOf(ud);
    const char* name = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "(so)", &name, &path) < 0) {
        impl.leaveSoon();
        return 0;
    }
    impl.served.desktopName = name;
    impl.served.desktopPath = path;
    impl.stage = Stage::Embedded;
    impl.retryDelayUs = kFirstRetryDelayUs;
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

// sd-bus delivers a lost connection as a local Disconnected signal.
int onBusMessage(sd_bus_message* m, void* ud, sd_bus_error*) {
    if (!sd_bus_message_is_signal(m, names::kLocal, "Disconnected")) return 0;
    return implOf(ud).leaveSoon() ? 1 : 0;
}

int onSessionMessage(sd_bus_message* m, void* ud, sd_bus_error*) {
    if (!sd_bus_message_is_signal(m, names::kLocal, "Disconnected")) return 0;
    Bridge::Impl& impl = implOf(ud);
    // Without the session bus nobody can tell us to join again: go quiet for good.
    impl.isEnabled = impl.screenReaderEnabled = false;
    impl.leave();
    sd_event_exit(impl.loop, 0);
    return 1;
}

int onRetry(sd_event_source*, std::uint64_t, void* ud) {
    Bridge::Impl& impl = implOf(ud);
    impl.retry = sd_event_source_unref(impl.retry);
    // The launcher may have gone and come back: ask it again, which also starts it.
    impl.askStatus();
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

void Bridge::Impl::askStatus() {
    sd_bus_call_method_async(session, nullptr, names::kLauncher, names::kLauncherPath, names::kProperties, "GetAll",
                             onStatusRead, this, "s", names::kStatus);
}

void Bridge::Impl::reconcile() {
    if (wanted() && stage == Stage::Off) {
        join();
    } else if (!wanted() && stage != Stage::Off) {
        leave();
    }
}

void Bridge::Impl::join() {
    stage = Stage::AskingAddress;
    if (sd_bus_call_method_async(session, nullptr, names::kLauncher, names::kLauncherPath, names::kLauncher,
                                 "GetAddress", onAddress, this, "") < 0) {
        stage = Stage::Off;
        scheduleRetry();
    }
}

void Bridge::Impl::joinWithAddress(const char* address) {
    sd_bus* b = nullptr;
    bool ok = sd_bus_new(&b) >= 0 && sd_bus_set_address(b, address) >= 0 && sd_bus_set_bus_client(b, 1) >= 0 &&
              sd_bus_start(b) >= 0 && sd_bus_attach_event(b, loop, SD_EVENT_PRIORITY_NORMAL) >= 0;
    const char* unique = nullptr;
    // The unique name comes with Hello's reply; the first call that needs it waits for it.
    ok = ok && sd_bus_get_unique_name(b, &unique) >= 0;
    std::vector<sd_bus_slot*> slots;
    ok = ok && registerObjects(b, served, slots);
    if (ok) {
        sd_bus_slot* s = nullptr;
        ok = sd_bus_add_filter(b, &s, onBusMessage, this) >= 0;
        if (s) slots.push_back(s);
    }
    if (ok) sd_bus_set_method_call_timeout(b, kCallTimeoutUs);
    if (!ok) {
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
    served.uniqueName = unique;
    stage = Stage::Connected;
    generation.fetch_add(1, std::memory_order_acq_rel);
    listening.store(true, std::memory_order_release);
    {
        // Whatever was queued belongs to an earlier client.
        std::lock_guard lock(mutex);
        pendingEvents.clear();
    }
    if (hooks.wantTree) hooks.wantTree();
    if (served.tree) embed();
}

void Bridge::Impl::embed() {
    stage = Stage::Embedding;
    if (sd_bus_call_method_async(bus, nullptr, names::kRegistry, names::kRootPath, names::kSocket, "Embed", onEmbedded,
                                 this, "(so)", served.uniqueName.c_str(), names::kRootPath) < 0) {
        stage = Stage::Connected;
    }
}

void Bridge::Impl::leave() {
    listening.store(false, std::memory_order_release);
    stage = Stage::Off;
    if (!bus) return;
    for (sd_bus_slot* s : busSlots) sd_bus_slot_unref(s);
    busSlots.clear();
    sd_bus_detach_event(bus);
    // Closing is enough: the registry drops an application whose connection is gone.
    sd_bus_close_unref(bus);
    bus = nullptr;
}

// From a callback of the accessibility bus itself: the connection is let go of after
// that callback has returned.
bool Bridge::Impl::leaveSoon() {
    return lost != nullptr || sd_event_add_defer(loop, &lost, onLost, this) >= 0;
}

void Bridge::Impl::scheduleRetry() {
    if (retry || !wanted()) return;
    if (sd_event_add_time_relative(loop, &retry, CLOCK_MONOTONIC, retryDelayUs, 0, onRetry, this) < 0) retry = nullptr;
    retryDelayUs = std::min(retryDelayUs * 2, kLongestRetryDelayUs);
}

// ---- the thread ------------------------------------------------------------------------

void Bridge::Impl::run() {
    // Named, so that its CPU can be told apart in /proc/PID/task/*/comm.
    pthread_setname_np(pthread_self(), "tw-a11y");
    // No session bus: the window works as it always did, and nothing is said.
    if (sd_event_new(&loop) >= 0 && followDesktop()) sd_event_loop(loop);
    listening.store(false, std::memory_order_release);
    release();
}

bool Bridge::Impl::followDesktop() {
    if (sd_bus_open_user(&session) < 0 || sd_bus_attach_event(session, loop, SD_EVENT_PRIORITY_NORMAL) < 0) {
        return false;
    }
    sd_bus_set_method_call_timeout(session, kCallTimeoutUs);
    if (sd_event_add_io(loop, nullptr, wakeFd, EPOLLIN, onWake, this) < 0) return false;
    sd_bus_add_filter(session, nullptr, onSessionMessage, this);
    // Matched by path: the sender is the launcher's unique name, which sd-bus cannot
    // compare with the well-known name.
    sd_bus_match_signal_async(session, nullptr, nullptr, names::kLauncherPath, names::kProperties, "PropertiesChanged",
                              onStatusChanged, nullptr, this);
    const std::string launcherOwner =
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" +
        std::string(names::kLauncher) + "'";
    sd_bus_add_match_async(session, nullptr, launcherOwner.c_str(), onLauncherOwner, nullptr, this);
    askStatus();
    return true;
}

// The thread ends only when the session bus is gone (or was never there): nothing can
// ask it to join again. The hand-over stays, since the UI thread may still publish.
void Bridge::Impl::release() {
    leave();
    retry = sd_event_source_unref(retry);
    lost = sd_event_source_unref(lost);
    session = sd_bus_close_unref(session);
    loop = sd_event_unref(loop);
}

}  // namespace tw::a11y
