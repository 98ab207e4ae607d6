// The window on the accessibility bus (AT-SPI), spoken directly over D-Bus with sd-bus
// on a thread of its own.
//
// The bridge follows org.a11y.Status on the session bus and joins the accessibility bus
// only while IsEnabled or ScreenReaderEnabled is true. It answers clients from the last
// tree the UI thread published, sends the events published with it, and hands every
// action back through a callback. It never touches the window; the UI thread never
// waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/accessible.h"

namespace tw::a11y {

struct BridgeHooks {
    // Called on the bridge's thread when it has joined the bus: the UI thread should
    // publish a tree soon, even if nothing changes.
    std::function<void()> wantTree;
    // Called on the bridge's thread for each action or focus request of a client. Must
    // hand it to the UI thread and return at once.
    std::function<void(const accessible::Request&)> request;
};

class Bridge {
public:
    // Starts the bridge's thread, or returns null when NO_AT_BRIDGE is 1. Without a
    // session bus the thread ends by itself and the bridge stays silent.
    static std::unique_ptr<Bridge> start(BridgeHooks hooks);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Any thread: whether the bridge is on the bus. Publishing while it is not costs the
    // UI thread nothing but this load.
    bool listening() const;
    // Any thread: counts the times the bridge joined the bus. A publisher whose last
    // tree went to an earlier generation starts afresh (the client knows nothing yet).
    std::uint64_t generation() const;

    // UI thread: the new tree and the events since the last tree of `generation`. Takes
    // a mutex for a moment and wakes the bridge; never waits on the bus.
    void publish(accessible::Update update, std::uint64_t forGeneration);

    struct Impl;

private:
    explicit Bridge(BridgeHooks hooks);
    // Shared with the thread, which is never joined: it keeps what it uses alive.
    std::shared_ptr<Impl> impl_;
};

}  // namespace tw::a11y
