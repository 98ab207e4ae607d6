// One window per player and session, on a private dbus-daemon: the first start owns the
// name, later starts hand over their startup ids and end, a caller's platform data is
// read as GApplication writes it, and a missing or silent bus leaves every start alone.
// Under ThreadSanitizer this covers the claim's thread and the caller waiting for it.
#include "desktop/application_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace tw::desktop {
namespace {

using namespace std::chrono_literals;

constexpr char kId[] = "net.velmoran.tarnwhistle";

std::chrono::steady_clock::time_point inTenSeconds() { return std::chrono::steady_clock::now() + 10s; }

// The startup ids a first start was activated with, as its bus thread reports them.
class Activations {
public:
    ApplicationBus::OnActivate hook() {
        return [this](const std::string& id) {
            {
                std::lock_guard lock(mutex_);
                ids_.push_back(id);
            }
            changed_.notify_all();
        };
    }
    std::vector<std::string> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return ids_.size() >= count; });
        return ids_;
    }
    std::vector<std::string> now() {
        std::lock_guard lock(mutex_);
        return ids_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> ids_;
};

bool nameHasOwner(sd_bus* bus) {
    sd_bus_message* reply = nullptr;
    int owned = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", kId) >= 0) {
        (void)sd_bus_message_read(reply, "b", &owned);
    }
    sd_bus_message_unref(reply);
    return owned != 0;
}

TEST(ApplicationBus, TheFirstStartOwnsTheNameAndLaterStartsHandOverTheirStartupIds) {
    test::TempDir dir;
    test::PrivateBus daemon(dir.path());
    ASSERT_FALSE(daemon.address().empty());
    Activations first;
    auto owner = ApplicationBus::claim(kId, daemon.address(), "first-start_TIME1", first.hook());
    ASSERT_EQ(owner->role(inTenSeconds()), Role::First);

    const std::string ids[] = {"launcher-2-host-tarnwhistle_TIME99", ""};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id.empty() ? "without an id" : id);
        Activations later;
        EXPECT_EQ(ApplicationBus::claim(kId, daemon.address(), id, later.hook())->role(inTenSeconds()),
                  Role::HandedOver);
        EXPECT_TRUE(later.now().empty());
    }
    // The first start heard of both, in order, before either was told it had handed over.
    EXPECT_EQ(first.now(), (std::vector<std::string>{ids[0], ids[1]}));

    // The first start gone, the name goes with its connection: the next start owns it.
    owner.reset();
    sd_bus* watcher = daemon.connect();
    ASSERT_NE(watcher, nullptr);
    for (auto until = inTenSeconds(); nameHasOwner(watcher) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    sd_bus_flush_close_unref(watcher);
    EXPECT_EQ(ApplicationBus::claim(kId, daemon.address(), "", Activations().hook())->role(inTenSeconds()),
              Role::First);
}

// Without a bus that answers, every start runs on its own, as if there were none; it
// waits no longer than it was told to, and nothing is activated.
TEST(ApplicationBus, WithoutABusThatAnswersEveryStartIsAlone) {
    test::TempDir dir;
    // A socket that takes connections and never says a word.
    const std::string silentPath = dir / "silent";
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    silentPath.copy(where.sun_path, sizeof where.sun_path - 1);
    ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    // A name owned by a process that never answers a call (a start that hangs).
    test::PrivateBus daemon(dir.path());
    sd_bus* hung = daemon.connect();
    ASSERT_NE(hung, nullptr);
    ASSERT_GT(sd_bus_request_name(hung, kId, 0), 0);

    struct Case {
        const char* name;
        std::string address;
    } const cases[] = {
        {"no bus at all", ""},
        {"nothing at the address", "unix:path=" + (dir / "nothing")},
        {"not an address", "no such transport"},
        {"a bus that never answers", "unix:path=" + silentPath},
        {"an owner that never answers", daemon.address()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Activations seen;
        auto start = ApplicationBus::claim(kId, c.address, "id_TIME5", seen.hook());
        EXPECT_EQ(start->role(std::chrono::steady_clock::now() + 300ms), Role::Alone);
        // Asked again later, the answer stays: this start shows its own window now.
        EXPECT_EQ(start->role(std::chrono::steady_clock::now()), Role::Alone);
        EXPECT_TRUE(seen.now().empty());
    }
    sd_bus_flush_close_unref(hung);
    ::close(silent);
}

// What a caller's platform data gives the running start: the string under
// "desktop-startup-id", nothing for anything else; Open activates as Activate does, and
// there are no actions.
TEST(ApplicationBus, ActivateTakesTheStartupIdFromThePlatformDataAsGApplicationSendsIt) {
    test::TempDir dir;
    test::PrivateBus daemon(dir.path());
    Activations seen;
    auto owner = ApplicationBus::claim(kId, daemon.address(), "", seen.hook());
    ASSERT_EQ(owner->role(inTenSeconds()), Role::First);
    sd_bus* caller = daemon.connect();
    ASSERT_NE(caller, nullptr);

    using Body = std::function<int(sd_bus_message*)>;
    struct Case {
        const char* name;
        const char* method;
        Body body;
        const char* error;       // the D-Bus error the call ends in; nullptr: success
        const char* activation;  // what the running start heard; nullptr: nothing
    } const cases[] = {
        {"the id", "Activate", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "desktop-startup-id", "s", "abc_TIME7"); },
         nullptr, "abc_TIME7"},
        {"other keys passed over", "Activate",
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "a{sv}", 3, "activation-token", "s", "wayland", "desktop-startup-id", "s",
                                          "x_TIME8", "hint", "i", 5);
         },
         nullptr, "x_TIME8"},
        {"an id that is not a string", "Activate",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 1, "desktop-startup-id", "u", 42u); },
         nullptr, ""},
        {"no platform data", "Activate", [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); },
         nullptr, ""},
        {"Open", "Open",
         [](sd_bus_message* m) {
             return sd_bus_message_append(m, "asa{sv}", 1, "file:///tmp/x", 1, "desktop-startup-id", "s", "open_TIME9");
         },
         nullptr, "open_TIME9"},
        {"an action", "ActivateAction",
         [](sd_bus_message* m) { return sd_bus_message_append(m, "sava{sv}", "quit", 0, 0); },
         SD_BUS_ERROR_NOT_SUPPORTED, nullptr},
        {"the wrong signature", "Activate", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "x"); },
         SD_BUS_ERROR_INVALID_ARGS, nullptr},
    };
    std::vector<std::string> want;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sd_bus_message* call = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(caller, &call, kId, "/net/velmoran/tarnwhistle",
                                                 "org.freedesktop.Application", c.method),
                  0);
        ASSERT_GE(c.body(call), 0);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call(caller, call, 10'000'000, &error, nullptr);
        sd_bus_message_unref(call);
        if (c.error == nullptr) {
            EXPECT_GE(r, 0) << (error.message ? error.message : "");
        } else {
            EXPECT_LT(r, 0);
            EXPECT_TRUE(sd_bus_error_has_name(&error, c.error)) << (error.name ? error.name : "no error");
        }
        sd_bus_error_free(&error);
        if (c.activation != nullptr) want.push_back(c.activation);
        EXPECT_EQ(seen.now(), want);
    }
    sd_bus_flush_close_unref(caller);
}

TEST(ApplicationBus, AddressesAndPathsAsSdBusAndGApplicationMakeThem) {
    EXPECT_EQ(objectPathFor("net.velmoran.tarnwhistle"), "/net/velmoran/tarnwhistle");
    EXPECT_EQ(objectPathFor("org.example.my-app"), "/org/example/my_app");
    struct Case {
        const char* name;
        const char* address;  // DBUS_SESSION_BUS_ADDRESS; nullptr: unset
        const char* runtime;  // XDG_RUNTIME_DIR; nullptr: unset
        const char* want;
    } const cases[] = {
        {"the address wins", "unix:path=/tmp/bus", "/run/user/1000", "unix:path=/tmp/bus"},
        {"the runtime directory's socket", nullptr, "/run/user/1000", "unix:path=/run/user/1000/bus"},
        {"escaped", nullptr, "/run/odd dir,x=y", "unix:path=/run/odd%20dir%2cx%3dy/bus"},
        {"an empty runtime directory", nullptr, "", ""},
        {"neither", nullptr, nullptr, ""},
    };
    const auto set = [](const char* name, const char* value) {
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set("DBUS_SESSION_BUS_ADDRESS", c.address);
        set("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(sessionBusAddress(), c.want);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tw::desktop
