// A session bus of a test's own: dbus-daemon with a socket in a directory of the test's,
// no service activation, everything allowed among its clients. Stopped with the object.
#pragma once

#include <string>
#include <sys/types.h>

typedef struct sd_bus sd_bus;

namespace tw::test {

class PrivateBus {
public:
    // Starts the daemon with its socket and configuration in `dir`; address() is empty
    // (and a test failure recorded) when it does not start.
    explicit PrivateBus(const std::string& dir);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

    // A client connection of the test's own (sd_bus_flush_close_unref it); nullptr when
    // it cannot connect.
    sd_bus* connect() const;

    // Stops the daemon now: its clients' connections break.
    void stop();

private:
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace tw::test
