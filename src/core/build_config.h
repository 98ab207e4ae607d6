// Settings fixed when Tarnwhistle is built. They are defined in a library of their own
// (tw_config, or tw_config_e2e for the end-to-end test build) and linked into the
// executable, so the same objects serve both builds.
#pragma once

#include <string_view>

namespace tw::build {

// Scheme and host of the download server, e.g. "https://downloads.example.org".
std::string_view downloadBase();

// A PEM bundle that verifies the download server instead of the system's roots, or
// empty for the system's roots.
std::string_view caFile();

std::string_view version();

// Where the fetch module is, relative to the folder of the executable.
std::string_view fetchModule();

// Operating system and processor architecture the compiler targets, joined by "/".
// Fixed at compile time; never detected at run time.
constexpr std::string_view platformKey() {
#if defined(__APPLE__)
    constexpr std::string_view os = "darwin";
#elif defined(_WIN32)
    constexpr std::string_view os = "windows";
#elif defined(__linux__)
    constexpr std::string_view os = "linux";
#else
    constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
    constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::string_view arch = "arm64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    // A constexpr string can't be concatenated into a string_view, so spell out the
    // combinations that exist.
    if (os == "linux" && arch == "amd64") return "linux/amd64";
    if (os == "darwin" && arch == "amd64") return "darwin/amd64";
    if (os == "windows" && arch == "amd64") return "windows/amd64";
    if (os == "linux" && arch == "arm64") return "linux/arm64";
    if (os == "darwin" && arch == "arm64") return "darwin/arm64";
    return "unknown/unknown";
}

}  // namespace tw::build
