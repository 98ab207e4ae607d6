// Small helpers that many tests share.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tw::test {

// n bytes of a repeating pattern that has no short period, so a byte that went missing
// or came twice shows up in a comparison.
std::string pattern(std::size_t n);

// The permission bits of `path`, following links (modeOf) or of the entry itself
// (ownModeOf). Fails the current test when the path cannot be examined.
mode_t modeOf(const std::string& path);
mode_t ownModeOf(const std::string& path);

// A TCP socket listening on 127.0.0.1 at a port the system picks; fd is -1, and the
// current test has failed, when it cannot be made.
struct Listener {
    int fd = -1;
    int port = 0;
};
Listener listenOnLoopback(int backlog);

// The process's umask, left as it was.
mode_t currentUmask();

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace tw::test
