// The bridge against a private dbus-daemon that plays both buses: a stand-in for the
// accessibility bus launcher (org.a11y.Bus with org.a11y.Status) and for the registry
// (Socket.Embed), and a client that calls the bridge's objects while the test publishes
// trees from another thread. Under ThreadSanitizer this covers the hand-over between
// the UI thread and the bridge's thread.
#include "a11y/bridge.h"

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tw::a11y {
namespace {

using namespace std::chrono_literals;
using accessible::Node;
using accessible::Role;
using accessible::State;

using test::PrivateBus;

// Returns a started connection that the caller must release, or nullptr with nothing left to
// release. Being a bus client makes sd-bus say Hello on start, which gives the connection its
// unique name.
sd_bus* connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

// A thread that serves one connection until the object goes.
class Served {
public:
    // bus_ is null when the connection fails. The owners look at bus() before they register
    // anything or call serve().
    explicit Served(const std::string& address) : bus_(connect(address)) {}
    ~Served() {
        // The order is fixed: raise the flag, join the thread, then close the connection. An
        // sd_bus must not be used by two threads at once, so it is closed only when the serving
        // thread is gone.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_flush_close_unref(bus_);
    }
    sd_bus* bus() const { return bus_; }
    // To be called last, after objects and names are registered on bus(): from here until the
    // destructor the connection belongs to the new thread.
    void serve() {
        thread_ = std::thread([this] {
            while (!stop_) {
                // A positive result means something was handled and more may be queued, so it
                // waits only when there is nothing left to do.
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                // The limit is in microseconds: after at most 50 ms without traffic the loop looks
                // at stop_ again, which bounds how long the destructor blocks.
                sd_bus_wait(bus_, 50'000);
            }
        });
    }

private:
    sd_bus* bus_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The accessibility bus launcher's part, on the session bus: org.a11y.Bus.GetAddress
// and org.a11y.Status.
struct FakeLauncher {
    std::string sessionAddress;
    // Guards a11yAddress, which the test thread replaces while the serving thread answers from it.
    std::mutex mutex;
    std::string a11yAddress;
    std::atomic<bool> enabled{false};
    std::atomic<bool> screenReader{false};
    Served served;

    // Runs on the serving thread and reads the address at the moment of the call, so a change made
    // by setA11yAddress shows in the next answer.
    static int getAddress(sd_bus_message* m, void* ud, sd_bus_error*) {
        auto& self = *static_cast<FakeLauncher*>(ud);
        std::lock_guard lock(self.mutex);
        return sd_bus_reply_method_return(m, "s", self.a11yAddress.c_str());
    }
    static int getEnabled(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                          sd_bus_error*) {
        // sd-bus reads a "b" argument as an int, hence the cast from the atomic bool.
        return sd_bus_message_append(reply, "b", static_cast<int>(static_cast<FakeLauncher*>(ud)->enabled.load()));
    }
    static int getScreenReader(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* ud,
                               sd_bus_error*) {
        return sd_bus_message_append(reply, "b",
                                     static_cast<int>(static_cast<FakeLauncher*>(ud)->screenReader.load()));
    }

    // Passing screenReaderOn makes the flag true before the name appears on the bus, so no change
    // signal ever announces it.
    FakeLauncher(const std::string& session, const std::string& a11y, bool screenReaderOn = false)
        : sessionAddress(session), a11yAddress(a11y), screenReader(screenReaderOn), served(session) {
        // Static because sd-bus keeps a pointer to the table instead of copying it. The same holds
        // for the other tables here.
        static const sd_bus_vtable busVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetAddress", "", "s", getAddress, 0),
            SD_BUS_VTABLE_END,
        };
        static const sd_bus_vtable statusVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_PROPERTY("IsEnabled", "b", getEnabled, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_PROPERTY("ScreenReaderEnabled", "b", getScreenReader, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = served.bus();
        if (bus == nullptr) return;
        sd_bus_add_object_vtable(bus, nullptr, "/org/a11y/bus", "org.a11y.Bus", busVtable, this);
        sd_bus_add_object_vtable(bus, nullptr, "/org/a11y/bus", "org.a11y.Status", statusVtable, this);
        // The name is requested only after both interfaces are in place, so whoever sees it appear
        // finds the objects behind it.
        sd_bus_request_name(bus, "org.a11y.Bus", 0);
        served.serve();
    }
    // Sends no signal: the bridge learns of the new address only by calling GetAddress again.
    void setA11yAddress(const std::string& address) {
        std::lock_guard lock(mutex);
        a11yAddress = address;
    }
    // Runs on the test thread: only the flag is shared; the signal goes out on a
    // connection of its own.
    void setEnabled(bool on, const char* property = "IsEnabled") {
        (std::string_view(property) == "IsEnabled" ? enabled : screenReader) = on;
        sd_bus* other = connect(sessionAddress);
        ASSERT_NE(other, nullptr);
        sd_bus_message* m = nullptr;
        ASSERT_GE(sd_bus_message_new_signal(other, &m, "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged"),
                  0);
        // The 1 counts the entries of a{sv}: one property name, then its variant type and value.
        // The closing 0 is the empty list of invalidated properties. The flag is already stored,
        // so reading the property back agrees with the signal.
        sd_bus_message_append(m, "sa{sv}as", "org.a11y.Status", 1, property, "b", static_cast<int>(on), 0);
        sd_bus_send(other, m, nullptr);
        sd_bus_message_unref(m);
        // Sending may only have queued the message, so the connection is flushed before it closes.
        sd_bus_flush_close_unref(other);
    }
};

// The registry's part, on the accessibility bus: Socket.Embed.
struct FakeRegistry {
    std::mutex mutex;
    std::string embedded;  // the bus name that embedded its root
    Served served;

    static int embed(sd_bus_message* m, void* ud, sd_bus_error*) {
        auto& self = *static_cast<FakeRegistry*>(ud);
        const char* name = nullptr;
        const char* path = nullptr;
        int r = sd_bus_message_read(m, "(so)", &name, &path);
        if (r < 0) return r;
        {
            std::lock_guard lock(self.mutex);
            // The string that was read belongs to the message m, so it is copied to outlive this
            // call.
            self.embedded = name;
        }
        // The answer names the registry's own connection and root object. This callback runs on
        // the serving thread, so using the connection here is allowed.
        const char* unique = nullptr;
        sd_bus_get_unique_name(self.served.bus(), &unique);
        return sd_bus_reply_method_return(m, "(so)", unique, "/org/a11y/atspi/accessible/root");
    }

    explicit FakeRegistry(const std::string& address) : served(address) {
        static const sd_bus_vtable socketVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("Embed", "(so)", "(so)", embed, 0),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = served.bus();
        if (bus == nullptr) return;
        sd_bus_add_object_vtable(bus, nullptr, "/org/a11y/atspi/accessible/root", "org.a11y.atspi.Socket",
                                 socketVtable, this);
        sd_bus_request_name(bus, "org.a11y.atspi.Registry", 0);
        served.serve();
    }
    // Returns a copy made under the lock; it is empty until somebody has called Embed.
    std::string embeddedName() {
        std::lock_guard lock(mutex);
        return embedded;
    }
};

// Polls f every 10 ms and returns as soon as it holds, so a generous limit costs time only when a
// test fails. f may run many times and must bear that.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    return f();
}

// An application, its frame and one button named after `n`.
std::shared_ptr<const accessible::Tree> treeOf(int n) {
    // Each id equals the node's position in nodes, and parent and children name each other: 0
    // holds 1, and 1 holds 2. The object paths used by the tests end in these ids.
    auto t = std::make_shared<accessible::Tree>();
    Node app;
    app.id = 0;
    app.role = Role::Application;
    app.name = "Tarnwhistle";
    app.children = {1};
    Node frame;
    frame.id = 1;
    frame.role = Role::Frame;
    frame.parent = 0;
    frame.name = "Velmoran Tarnwhistle";
    frame.children = {2};
    Node button;
    button.id = 2;
    button.parent = 1;
    button.role = Role::PushButton;
    // The number tells the published trees apart, as in "Install 0" and "Install 1".
    button.name = "Install " + std::to_string(n);
    button.action = accessible::Action::Click;
    button.states = {State::Enabled, State::Sensitive, State::Showing, State::Visible, State::Focusable};
    button.extents = {10, 20, 100, 30};
    t->nodes = {app, frame, button};
    // The window's place on the screen, kept apart from the extents above; the GetExtents check
    // adds the two.
    t->originX = 5;
    t->originY = 7;
    return t;
}

TEST(A11yBridge, JoinsServesHandsOverAndLeaves) {
    test::TempDir dir;
    PrivateBus daemon(dir.path());
    ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
    FakeLauncher desktop(daemon.address(), daemon.address());
    FakeRegistry registry(daemon.address());
    ASSERT_NE(desktop.served.bus(), nullptr);
    ASSERT_NE(registry.served.bus(), nullptr);
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
    unsetenv("NO_AT_BRIDGE");

    std::atomic<int> wanted{0};
    std::mutex requestsMutex;
    std::vector<accessible::Request> requests;
    BridgeHooks hooks;
    hooks.wantTree = [&wanted] { ++wanted; };
    hooks.request = [&](const accessible::Request& r) {
        std::lock_guard lock(requestsMutex);
        requests.push_back(r);
    };
    auto bridge = Bridge::start(std::move(hooks));
    ASSERT_NE(bridge, nullptr);

    // IsEnabled false: the bridge stays off the bus.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(bridge->listening());
    EXPECT_EQ(wanted.load(), 0);

    desktop.setEnabled(true);
    ASSERT_TRUE(eventually([&] { return bridge->listening(); })) << "did not join";
    ASSERT_TRUE(eventually([&] { return wanted.load() > 0; })) << "asked for no tree";
    const std::uint64_t generation = bridge->generation();
    bridge->publish({treeOf(0), {}}, generation);
    ASSERT_TRUE(eventually([&] { return !registry.embeddedName().empty(); })) << "did not embed";
    const std::string app = registry.embeddedName();

    sd_bus* client = connect(daemon.address());
    ASSERT_NE(client, nullptr);
    sd_bus_set_method_call_timeout(client, 5'000'000);
    std::atomic<int> nameEvents{0};
    sd_bus_slot* match = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  client, &match, nullptr, "/org/a11y/atspi/accessible/2", "org.a11y.atspi.Event.Object",
                  "PropertyChange",
                  [](sd_bus_message*, void* ud, sd_bus_error*) {
                      ++*static_cast<std::atomic<int>*>(ud);
                      return 0;
                  },
                  &nameEvents),
              0);

    // Trees published from another thread while the client reads: every answer comes
    // from one whole tree.
    std::atomic<bool> publishing{true};
    std::thread publisher([&] {
        for (int n = 1; publishing; ++n) {
            const accessible::Event e = accessible::NameChanged{2, "Install " + std::to_string(n)};
            bridge->publish({treeOf(n), {e}}, generation);
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int i = 0; i < 200; ++i) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call_method(client, app.c_str(), "/org/a11y/atspi/accessible/root",
                                     "org.a11y.atspi.Accessible", "GetChildren", &error, &reply, ""),
                  0)
            << error.message;
        ASSERT_GE(sd_bus_message_enter_container(reply, 'a', "(so)"), 0);
        const char* name = nullptr;
        const char* path = nullptr;
        ASSERT_GT(sd_bus_message_read(reply, "(so)", &name, &path), 0);
        EXPECT_STREQ(path, "/org/a11y/atspi/accessible/1");
        sd_bus_message_unref(reply);

        char* text = nullptr;
        ASSERT_GE(sd_bus_get_property_string(client, app.c_str(), "/org/a11y/atspi/accessible/2",
                                             "org.a11y.atspi.Accessible", "Name", &error, &text),
                  0);
        EXPECT_EQ(std::string(text).rfind("Install ", 0), 0u);
        std::free(text);
        sd_bus_process(client, nullptr);
    }
    publishing = false;
    publisher.join();
    EXPECT_TRUE(eventually([&] {
        while (sd_bus_process(client, nullptr) > 0) {
        }
        return nameEvents.load() > 0;
    })) << "no name-change events arrived";

    // Screen coordinates add the window's place; a bad path is an unknown object; an
    // action is handed over with its object.
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        ASSERT_GE(sd_bus_call_method(client, app.c_str(), "/org/a11y/atspi/accessible/2", "org.a11y.atspi.Component",
                                     "GetExtents", &error, &reply, "u", 0u),
                  0);
        int x = 0, y = 0, w = 0, h = 0;
        ASSERT_GE(sd_bus_message_read(reply, "(iiii)", &x, &y, &w, &h), 0);
        EXPECT_EQ((std::vector<int>{x, y, w, h}), (std::vector<int>{15, 27, 100, 30}));
        sd_bus_message_unref(reply);

        EXPECT_LT(sd_bus_call_method(client, app.c_str(), "/org/a11y/atspi/accessible/3", "org.a11y.atspi.Accessible",
                                     "GetRole", &error, nullptr, ""),
                  0);
        sd_bus_error_free(&error);
        EXPECT_LT(sd_bus_call_method(client, app.c_str(), "/org/a11y/atspi/accessible/1", "org.a11y.atspi.Action",
                                     "DoAction", &error, nullptr, "i", 0),
                  0)
            << "the frame has no action";
        sd_bus_error_free(&error);
        ASSERT_GE(sd_bus_call_method(client, app.c_str(), "/org/a11y/atspi/accessible/2", "org.a11y.atspi.Action",
                                     "DoAction", &error, &reply, "i", 0),
                  0);
        sd_bus_message_unref(reply);
        std::lock_guard lock(requestsMutex);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].node, 2);
        EXPECT_EQ(requests[0].kind, accessible::Request::Kind::Act);
    }

    // IsEnabled false: the bridge leaves, and its connection goes.
    desktop.setEnabled(false);
    EXPECT_TRUE(eventually([&] { return !bridge->listening(); })) << "did not leave";
    EXPECT_TRUE(eventually([&] {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int has = 1;
        if (sd_bus_call_method(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", app.c_str()) >= 0) {
            sd_bus_message_read(reply, "b", &has);
            sd_bus_message_unref(reply);
        }
        return has == 0;
    })) << "the bridge's connection stayed";

    // And joins again, as a new generation.
    desktop.setEnabled(true);
    EXPECT_TRUE(eventually([&] { return bridge->listening(); })) << "did not join again";
    EXPECT_GT(bridge->generation(), generation);
    desktop.setEnabled(false);
    EXPECT_TRUE(eventually([&] { return !bridge->listening(); }));
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(client);
}

// The accessibility bus goes away and another comes: the bridge leaves, asks the
// launcher again and joins the new one.
TEST(A11yBridge, JoinsAgainWhenTheAccessibilityBusComesBack) {
    test::TempDir dir;
    PrivateBus session(dir.path());
    auto first = std::make_unique<PrivateBus>(dir.path());
    ASSERT_FALSE(session.address().empty());
    ASSERT_FALSE(first->address().empty());
    FakeLauncher launcher(session.address(), first->address());
    auto registry = std::make_unique<FakeRegistry>(first->address());
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address().c_str(), 1);
    auto bridge = Bridge::start({});
    ASSERT_NE(bridge, nullptr);
    launcher.setEnabled(true);
    ASSERT_TRUE(eventually([&] { return bridge->listening(); }));
    bridge->publish({treeOf(0), {}}, bridge->generation());
    ASSERT_TRUE(eventually([&] { return !registry->embeddedName().empty(); }));
    const std::uint64_t generation = bridge->generation();

    registry.reset();
    first.reset();  // the daemon is killed
    ASSERT_TRUE(eventually([&] { return !bridge->listening(); })) << "still on a dead bus";
    PrivateBus second(dir.path());
    ASSERT_FALSE(second.address().empty());
    FakeRegistry secondRegistry(second.address());
    launcher.setA11yAddress(second.address());
    ASSERT_TRUE(eventually([&] { return bridge->listening(); }, 20s)) << "did not come back";
    EXPECT_GT(bridge->generation(), generation);
    // The UI thread publishes for the new generation; the bridge embeds anew.
    bridge->publish({treeOf(1), {}}, bridge->generation());
    EXPECT_TRUE(eventually([&] { return !secondRegistry.embeddedName().empty(); }));
    launcher.setEnabled(false);
    EXPECT_TRUE(eventually([&] { return !bridge->listening(); }));
}

// ScreenReaderEnabled alone is enough; a launcher that starts after the bridge gave up
// on it is asked again.
TEST(A11yBridge, FollowsScreenReaderEnabledAndALauncherThatComesLate) {
    test::TempDir dir;
    PrivateBus daemon(dir.path());
    ASSERT_FALSE(daemon.address().empty());
    setenv("DBUS_SESSION_BUS_ADDRESS", daemon.address().c_str(), 1);
    auto bridge = Bridge::start({});
    ASSERT_NE(bridge, nullptr);
    std::this_thread::sleep_for(300ms);  // no launcher yet: the bridge's first question fails
    FakeRegistry registry(daemon.address());
    FakeLauncher launcher(daemon.address(), daemon.address(), true);  // on when it appears
    EXPECT_TRUE(eventually([&] { return bridge->listening(); })) << "did not ask the new launcher";
    launcher.setEnabled(false, "ScreenReaderEnabled");
    EXPECT_TRUE(eventually([&] { return !bridge->listening(); }));
    launcher.setEnabled(true, "ScreenReaderEnabled");
    EXPECT_TRUE(eventually([&] { return bridge->listening(); }));
    launcher.setEnabled(false, "ScreenReaderEnabled");
    EXPECT_TRUE(eventually([&] { return !bridge->listening(); }));
}

TEST(A11yBridge, NoAtBridgeTurnsItOff) {
    setenv("NO_AT_BRIDGE", "1", 1);
    EXPECT_EQ(Bridge::start({}), nullptr);
    // Removed again for later tests in the same process. The check above is an EXPECT, which does
    // not return on failure, so this line is reached either way.
    unsetenv("NO_AT_BRIDGE");
}

}  // namespace
}  // namespace tw::a11y
