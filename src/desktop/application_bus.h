// One window per player and session, the convention GApplication keeps: the first start
// owns the application's name on the session bus and serves org.freedesktop.Application
// there; a later start in the same session calls its Activate, handing over its startup
// notification id, and ends. Everything on the bus happens on a thread of its own, so the
// way to the first frame does not wait for it (only, where the bus is slow to answer, up
// to the deadline the caller sets). Without a bus, or without an answer, every start runs
// on its own, as if the bus were not there.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tw::desktop {

enum class Role {
    First,       // this start owns the name: it shows the window; later starts reach it
    HandedOver,  // another process owns the name and took this start's Activate: end now
    Alone,       // no session bus, or none that answered in time: run on its own
};

// The session bus's address as sd-bus finds it: DBUS_SESSION_BUS_ADDRESS, else the socket
// "bus" in XDG_RUNTIME_DIR; empty when neither is set. It reads the environment: call it
// while no other thread runs.
std::string sessionBusAddress();

// The object path of an application `identifier`, as GApplication makes it
// ("net.velmoran.tarnwhistle": "/net/velmoran/tarnwhistle").
std::string objectPathFor(std::string_view identifier);

class ApplicationBus {
public:
    // Called on the bus's thread when a later start activates this one, with that start's
    // startup notification id (empty: it had none, or sent something else under the key).
    using OnActivate = std::function<void(const std::string& startupId)>;

    // Starts claiming `identifier` on the bus at `address` (empty: there is none) on a
    // thread of its own, and returns at once. `startupId` is this start's, handed over if
    // another start owns the name. Reads no environment variable, so it may run beside a
    // thread that sets one.
    static std::unique_ptr<ApplicationBus> claim(std::string_view identifier, std::string address,
                                                 std::string startupId, OnActivate onActivate);

    // The outcome, waited for until `deadline` at most. Alone when it has not come by then;
    // from then on this start hands nothing over, whatever the bus answers later (it may
    // still come to own the name, and serve it).
    Role role(std::chrono::steady_clock::time_point deadline);

    // Stops serving and leaves the bus; the name goes with the connection. A program that
    // keeps serving for its whole run never calls it.
    ~ApplicationBus();
    ApplicationBus(const ApplicationBus&) = delete;
    ApplicationBus& operator=(const ApplicationBus&) = delete;

private:
    struct Impl;
    explicit ApplicationBus(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tw::desktop
