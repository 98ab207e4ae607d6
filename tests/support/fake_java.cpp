/*
 * Puts the fake java where a test wants it, then waits for the log it leaves and reads that back
 * into a FakeJavaLog.
 */
#include "support/fake_java.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace tw::test {

namespace fs = std::filesystem;

std::string fakeJavaPath() { return TW_FAKE_JAVA_PATH; }

void installFakeJava(const std::string& dest) {
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    fs::copy_file(fakeJavaPath(), dest, fs::copy_options::overwrite_existing, ec);
    // The copy sets ec anew, so a failure to create the parents shows only through the copy that
    // then fails.
    if (ec) ADD_FAILURE() << "cannot copy fake java to " << dest << ": " << ec.message();
    fs::permissions(dest, fs::perms(0755), ec);
    if (ec) ADD_FAILURE() << "cannot chmod " << dest << ": " << ec.message();
}

std::optional<FakeJavaLog> waitForFakeJavaLog(const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The log gets its name by a rename once it is written, so a file that exists can be read
    // whole.
    while (!fs::exists(path)) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(path);
    FakeJavaLog log;
    std::string line;
    while (std::getline(in, line)) {
        // Only the first '=' splits: "env=A=b" gives the key "env" and the value "A=b". A line
        // without one is skipped.
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (key == "arg") log.args.push_back(std::move(value));
        else if (key == "cwd") log.cwd = std::move(value);
        else if (key == "pwd") log.pwd = std::move(value);
        else if (key == "pid") log.pid = std::stol(value);
        else if (key == "stdin") log.stdinTarget = std::move(value);
        else if (key == "stdout") log.stdoutTarget = std::move(value);
        else if (key == "stderr") log.stderrTarget = std::move(value);
        else if (key == "sigblk") log.sigBlk = std::move(value);
        else if (key == "env") log.env.push_back(std::move(value));
        else if (key == "fd") {
            const auto space = value.find(' ');
            // "3 /dev/null" is kept as "/dev/null". The number is dropped, so an index in
            // fdTargets is not a descriptor number.
            log.fdTargets.push_back(space == std::string::npos ? "" : value.substr(space + 1));
        }
    }
    return log;
}

}  // namespace tw::test
