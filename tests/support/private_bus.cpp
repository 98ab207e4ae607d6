/*
 * Runs a dbus-daemon as a child process on a configuration written into the test's directory, and
 * reads the address it prints through a pipe. connect() then opens client connections to that
 * address, and stop(), which the destructor also calls, ends the child and reaps it.
 */
#include "support/private_bus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <vector>

extern char** environ;

namespace tw::test {

PrivateBus::PrivateBus(const std::string& dir) {
    const std::string config = dir + "/bus.conf";
    std::ofstream(config) << "<busconfig><type>session</type><listen>unix:dir=" << dir
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>";
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // The daemon prints its address on descriptor 3 of its own.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy on descriptor 3 stays open across the exec, while the pipe's own ends are
    // close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string configArg = "--config-file=" + config;
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"), configArg.data(), const_cast<char*>("--nofork"),
                            const_cast<char*>("--print-address=3"), nullptr};
    const int err = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (err != 0) {
        // Leaves nothing for stop() to signal.
        pid_ = -1;
        ::close(out[0]);
        ADD_FAILURE() << "cannot start dbus-daemon: " << std::strerror(err);
        return;
    }
    // Reads byte by byte up to the line feed. The wait is at most 10 seconds for each byte, and a
    // daemon that exits early ends it with end of file, because the parent has closed its own
    // write end.
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    char c = 0;
    while (::poll(&fd, 1, 10'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) ADD_FAILURE() << "dbus-daemon printed no address";
    address_ = line;
}

sd_bus* PrivateBus::connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // As a bus client the connection says Hello to the daemon, which gives it its unique name.
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        sd_bus_unref(bus);
        return nullptr;
    }
    return bus;
}

void PrivateBus::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Makes a second call, such as the destructor's after a test's own stop(), return at once
    // instead of signalling a process id that may have been reused.
    pid_ = -1;
}

PrivateBus::~PrivateBus() { stop(); }

}  // namespace tw::test
