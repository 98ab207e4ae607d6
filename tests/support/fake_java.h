// The fake `java` (the program tw_fake_java, from fake_java_main.cpp, whose opening
// comment is its contract) and the log it leaves behind.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tw::test {

// Absolute path of the built fake java.
std::string fakeJavaPath();

// Copies it to `dest` (creating its parents) with mode 0755.
void installFakeJava(const std::string& dest);

// What one run of the fake java recorded.
struct FakeJavaLog {
    std::vector<std::string> args;  // argv[0] first
    std::string cwd;                // physical working directory
    std::string pwd;                // PWD as given in its environment
    long pid = 0;
    std::string stdinTarget, stdoutTarget, stderrTarget;  // readlink of fds 0, 1, 2
    std::string sigBlk;                                   // blocked-signal mask, hex
    std::vector<std::string> fdTargets;                   // readlink of every open fd
    std::vector<std::string> env;  // "NAME=value" or "NAME unset", for the names TW_FAKE_JAVA_ENV lists
};

// Waits until the log at `path` is complete and parses it; nullopt when it does not
// appear in time.
std::optional<FakeJavaLog> waitForFakeJavaLog(const std::string& path,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tw::test
