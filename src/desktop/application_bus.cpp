// Sections: the bus's address; the claim (asking for the name, and handing over when it
// is taken); serving org.freedesktop.Application; the thread and its loop.
#include "desktop/application_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>

namespace tw::desktop {
namespace {

constexpr const char* kInterface = "org.freedesktop.Application";
// The key under which a start hands over its startup notification id on X11.
constexpr const char* kStartupIdKey = "desktop-startup-id";
// How long one call to the bus may take; a start that has waited this long for an
// answer runs on its own (the caller's deadline usually ends the wait sooner).
constexpr std::uint64_t kCallLimitUsec = 2'000'000;
// RequestName: never wait in the bus's queue for the name; its answers.
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;
constexpr std::uint32_t kExists = 3;

// A value in a D-Bus address: bytes outside D-Bus's optionally-escaped set as %xx.
std::string escapeAddressValue(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) != 0 || std::strchr("-_/.\\*", c) != nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::uint64_t monotonicUsec() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// The startup id in an Activate's or Open's platform data (a{sv}), where the message's
// read position is; empty when there is none, or when the key holds something other
// than a string. Other keys are passed over.
int readStartupId(sd_bus_message* call, std::string& id) {
    int r = sd_bus_message_enter_container(call, 'a', "{sv}");
    if (r < 0) return r;
    while ((r = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
        const char* key = nullptr;
        const char* contents = nullptr;
        if ((r = sd_bus_message_read(call, "s", &key)) < 0) return r;
        if ((r = sd_bus_message_peek_type(call, nullptr, &contents)) < 0) return r;
        if (std::strcmp(key, kStartupIdKey) == 0 && contents != nullptr && std::strcmp(contents, "s") == 0) {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(call, "v", "s", &value)) < 0) return r;
            id = value;
        } else if ((r = sd_bus_message_skip(call, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(call)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(call);
}

// The session bus takes only the player's own processes; a caller from another user (a
// bus opened up by its configuration) does not get to raise the window.
bool fromThisUser(sd_bus_message* call) {
    sd_bus_creds* creds = nullptr;
    if (sd_bus_query_sender_creds(call, SD_BUS_CREDS_EUID, &creds) < 0) return false;
    uid_t uid = 0;
    const bool same = sd_bus_creds_get_euid(creds, &uid) >= 0 && uid == ::geteuid();
    sd_bus_creds_unref(creds);
    return same;
}

}  // namespace

// ---- the bus's address --------------------------------------------------------------

std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') return {};
    return "unix:path=" + escapeAddressValue(runtime) + "/bus";
}

std::string objectPathFor(std::string_view identifier) {
    std::string path = "/";
    for (const char c : identifier) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

struct ApplicationBus::Impl {
    std::string name;
    std::string path;
    std::string address;
    std::string startupId;
    OnActivate onActivate;
    int stopFd = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable settled;
    std::optional<Role> outcome;  // under mutex
    bool abandoned = false;       // under mutex: role() stopped waiting

    // The thread's own.
    sd_bus* bus = nullptr;
    bool leaving = false;

    void settle(Role role) {
        {
            std::lock_guard lock(mutex);
            if (outcome) return;
            outcome = role;
        }
        settled.notify_all();
    }
    bool mayHandOver() {
        std::lock_guard lock(mutex);
        return !abandoned;
    }
    // The claim has ended without this start owning the name: leave the bus.
    void leave(Role role) {
        settle(role);
        leaving = true;
    }

    void run();
    bool wait();

    // ---- the claim ------------------------------------------------------------------

    static int onRequestName(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        Impl& self = *static_cast<Impl*>(userdata);
        std::uint32_t result = 0;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "u", &result) < 0) {
            self.leave(Role::Alone);
            return 0;
        }
        if (result == kPrimaryOwner) {
            self.settle(Role::First);
            return 0;
        }
        // Another start has the window. Unless the caller has stopped waiting (and shows
        // its own window by now), hand this start over to it.
        if (result != kExists || !self.mayHandOver() || self.sendActivate() < 0) self.leave(Role::Alone);
        return 0;
    }

    int sendActivate() {
        sd_bus_message* call = nullptr;
        int r = sd_bus_message_new_method_call(bus, &call, name.c_str(), path.c_str(), kInterface, "Activate");
        if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
        if (r >= 0 && !startupId.empty()) r = sd_bus_message_append(call, "{sv}", kStartupIdKey, "s", startupId.c_str());
        if (r >= 0) r = sd_bus_message_close_container(call);
        if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, onActivateReply, this, 0);
        sd_bus_message_unref(call);
        return r;
    }

    static int onActivateReply(sd_bus_message* reply, void* userdata, sd_bus_error*) {
        // An owner that fails or does not answer (hung, or gone just now) leaves this start
        // to show a window of its own.
        static_cast<Impl*>(userdata)->leave(sd_bus_message_is_method_error(reply, nullptr) ? Role::Alone
                                                                                          : Role::HandedOver);
        return 0;
    }

    // ---- serving org.freedesktop.Application -----------------------------------------

    int activated(sd_bus_message* call, sd_bus_error* error) {
        if (!fromThisUser(call)) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "not this user's session");
        std::string id;
        if (const int r = readStartupId(call, id); r < 0) return r;
        onActivate(id);
        return sd_bus_reply_method_return(call, "");
    }

    static int serveActivate(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        return static_cast<Impl*>(userdata)->activated(call, error);
    }

    // The program opens no files: an Open activates, as a start with files would.
    static int serveOpen(sd_bus_message* call, void* userdata, sd_bus_error* error) {
        if (const int r = sd_bus_message_skip(call, "as"); r < 0) return r;
        return static_cast<Impl*>(userdata)->activated(call, error);
    }

    static int serveActivateAction(sd_bus_message*, void* userdata, sd_bus_error* error) {
        return sd_bus_error_setf(error, SD_BUS_ERROR_NOT_SUPPORTED, "%s has no actions",
                                 static_cast<Impl*>(userdata)->name.c_str());
    }

    static const sd_bus_vtable kVtable[];
};

// Unprivileged: sd-bus would otherwise ask callers on a bus it was not told to trust for
// administrator rights; the caller is checked against this user instead.
const sd_bus_vtable ApplicationBus::Impl::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Activate", "a{sv}", "", serveActivate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Open", "asa{sv}", "", serveOpen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ActivateAction", "sava{sv}", "", serveActivateAction, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// ---- the thread and its loop --------------------------------------------------------

void ApplicationBus::Impl::run() {
    // The object is there before the name is asked for, so that a start that finds the
    // name taken can call it at once.
    if (address.empty() || sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 ||
        // Set, so that sd-bus does not read its own variable for it from the
        // environment, which the window's start-up changes for a moment.
        sd_bus_set_method_call_timeout(bus, kCallLimitUsec) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, path.c_str(), kInterface, kVtable, this) < 0 ||
        sd_bus_start(bus) < 0 ||
        sd_bus_call_method_async(bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "RequestName", onRequestName, this, "su", name.c_str(),
                                 kDoNotQueue) < 0) {
        settle(Role::Alone);
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        return;
    }
    while (!leaving) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;  // the bus has gone
        if (r > 0) continue;
        if (!wait()) break;  // asked to stop
    }
    settle(Role::Alone);  // the bus went before it answered
    // Not flushed: nothing queued matters any more, and a bus still in its handshake
    // would keep a flush waiting for it.
    sd_bus_close(bus);
    bus = sd_bus_unref(bus);
}

// Until the bus has something, its next time-out, or the stop. False: stop.
bool ApplicationBus::Impl::wait() {
    const int events = sd_bus_get_events(bus);
    if (events < 0) return false;
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {stopFd, POLLIN, 0}};
    std::uint64_t until = UINT64_MAX;
    int timeoutMs = -1;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        const std::uint64_t now = monotonicUsec();
        timeoutMs = until > now ? static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000)) : 0;
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return false;
    return (fds[1].revents & POLLIN) == 0;
}

std::unique_ptr<ApplicationBus> ApplicationBus::claim(std::string_view identifier, std::string address,
                                                      std::string startupId, OnActivate onActivate) {
    auto impl = std::make_unique<Impl>();
    impl->name = std::string(identifier);
    impl->path = objectPathFor(identifier);
    impl->address = std::move(address);
    impl->startupId = std::move(startupId);
    impl->onActivate = std::move(onActivate);
    impl->stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (impl->stopFd < 0) {
        impl->settle(Role::Alone);
    } else {
        try {
            impl->thread = std::thread([p = impl.get()] { p->run(); });
        } catch (...) {
            impl->settle(Role::Alone);  // no thread to spare: no bus
        }
    }
    return std::unique_ptr<ApplicationBus>(new ApplicationBus(std::move(impl)));
}

ApplicationBus::ApplicationBus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ApplicationBus::~ApplicationBus() {
    if (impl_->thread.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(impl_->stopFd, &one, sizeof one);
        impl_->thread.join();
    }
    if (impl_->stopFd >= 0) ::close(impl_->stopFd);
}

Role ApplicationBus::role(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->settled.wait_until(lock, deadline, [this] { return impl_->outcome.has_value(); })) {
        impl_->abandoned = true;
        return Role::Alone;
    }
    return *impl_->outcome;
}

}  // namespace tw::desktop
