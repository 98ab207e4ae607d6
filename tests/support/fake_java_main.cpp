// A stand-in for `java` that records how it was started, for the tests of the launcher
// start. It is a compiled program, not a script: the kernel hands a program its argv[0]
// as the parent gave it, while for a "#!" script it substitutes the script's path.
//
// Contract (the unit, soak and end-to-end tests rely on it):
// - Log file: "$TW_FAKE_JAVA_LOG" when that is set and not empty, otherwise
//   "fake-java.log" in the working directory it was started in. The log is written to
//   "<log>.tmp" and renamed onto "<log>" at the end, so a test that sees the log sees
//   all of it. An existing log is replaced.
// - Log lines, in this order, one "key=value" per line:
//     arg=<each argument, argv[0] first, as the parent passed it>
//     cwd=<physical working directory>
//     pwd=<the PWD variable in its environment (empty when none)>
//     pid=<its process id>
//     stdin=<readlink /proc/self/fd/0>   (the same for stdout and stderr)
//     stdout=...
//     stderr=...
//     sigblk=<the SigBlk mask from /proc/self/status, in hex>
//     fd=<number> <readlink target>   (one line per descriptor it was started with)
//     env=<NAME>=<value>, or env=<NAME> unset   (one line per name listed, separated by
//                                               spaces, in "$TW_FAKE_JAVA_ENV")
//   An argument that holds a line feed is logged over several lines.
// - When "$TW_ARGV_LOG" is set, it also writes its arguments there, argv[0] first, each
//   followed by a NUL byte, so that any byte can stand in them (same .tmp and rename).
// - It writes "fake-java: started" to its standard output and to its standard error,
//   so a test can see where they lead. Exit status 0.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string linkTarget(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

std::string blockedSignals() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigBlk:", 0) != 0) continue;
        const auto start = line.find_first_not_of(" \t", 7);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return {};
}

// The descriptors it was started with, before it opens any of its own.
std::string inheritedDescriptors() {
    std::string out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
        out += "fd=" + name + " " + linkTarget("/proc/self/fd/" + name) + "\n";
    }
    ::closedir(dir);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string fds = inheritedDescriptors();
    std::ostringstream log;
    for (int i = 0; i < argc; ++i) log << "arg=" << argv[i] << "\n";
    char cwd[4096];
    log << "cwd=" << (::getcwd(cwd, sizeof cwd) ? cwd : "") << "\n";
    const char* pwd = std::getenv("PWD");
    log << "pwd=" << (pwd ? pwd : "") << "\n";
    log << "pid=" << ::getpid() << "\n";
    log << "stdin=" << linkTarget("/proc/self/fd/0") << "\n";
    log << "stdout=" << linkTarget("/proc/self/fd/1") << "\n";
    log << "stderr=" << linkTarget("/proc/self/fd/2") << "\n";
    log << "sigblk=" << blockedSignals() << "\n";
    log << fds;
    if (const char* names = std::getenv("TW_FAKE_JAVA_ENV")) {
        std::istringstream list(names);
        for (std::string name; list >> name;) {
            const char* value = std::getenv(name.c_str());
            log << "env=" << name << (value ? "=" + std::string(value) : std::string(" unset")) << "\n";
        }
    }

    const char* given = std::getenv("TW_FAKE_JAVA_LOG");
    const std::string path = given && *given ? given : "fake-java.log";
    {
        std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
        out << log.str();
    }
    std::rename((path + ".tmp").c_str(), path.c_str());
    if (const char* argvLog = std::getenv("TW_ARGV_LOG"); argvLog && *argvLog) {
        const std::string target = argvLog;
        {
            std::ofstream out(target + ".tmp", std::ios::binary | std::ios::trunc);
            for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
        }
        std::rename((target + ".tmp").c_str(), target.c_str());
    }

    std::fputs("fake-java: started\n", stdout);
    std::fputs("fake-java: started\n", stderr);
    return 0;
}
