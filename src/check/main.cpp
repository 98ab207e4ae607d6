// tarnwhistle-check [--json] [--rtt MS] [--mbit N] [BASE]
//
// Checks the download server at BASE (by default the build's own) as players' installs
// will use it, and reports what breaks or slows them and how to fix it. Trusts what the
// build trusts. Exit status 0 when players of this build will install correctly, 1 when
// they will not, 2 for a usage error.
//
// The trees are mirrored into a temporary directory. The check runs in a child process,
// so that the directory goes whatever way the check ends, Ctrl-C included.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "check/check.h"
#include "check/report.h"
#include "core/build_config.h"
#include "fetch/http.h"

namespace {

// A printf format whose single %s takes the download base, so a literal percent sign added to this
// text must be doubled.
constexpr const char* kUsage =
    "usage: tarnwhistle-check [--json] [--rtt MS] [--mbit N] [BASE]\n"
    "Checks that the download server BASE (https://host[:port]; by default this build's,\n"
    "%s) installs correctly for players, and how to fix what does not.\n"
    "  --json      the report as JSON\n"
    "  --rtt MS    the round trip of the players' link for the estimate (default 50)\n"
    "  --mbit N    its bandwidth in Mbit/s (default 100)\n"
    "Exit status: 0 players will install correctly, 1 they will not, 2 usage error.\n";

// Returns the exit status for a usage error, so main can leave with "return usage(...)". A null
// problem prints the usage text alone.
int usage(const char* problem) {
    if (problem) std::fprintf(stderr, "tarnwhistle-check: %s\n", problem);
    std::fprintf(stderr, kUsage, std::string(tw::build::downloadBase()).c_str());
    return 2;
}

// The defaults repeat those stated in kUsage and must change together with them. base is filled by
// main before the arguments are read.
struct Args {
    std::string base;
    bool json = false;
    int rttMs = 50;
    double mbits = 100;
};

// Digits only: "", "+5", "1.5" and " 5" give nullopt, while "007" gives 7. Nine digits at most
// keep n within 999999999, so it cannot overflow even a 32-bit long. For "50", n goes 0, 5, 50,
// and only then is the range checked.
std::optional<long> number(std::string_view text, long min, long max) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < min || n > max) return std::nullopt;
    return n;
}

// "https://host[:port]", as the build's own setting must be; one trailing "/" is taken.
bool validBase(std::string& base) {
    if (base.size() > 8 && base.back() == '/') base.pop_back();
    constexpr std::string_view scheme = "https://";
    if (!base.starts_with(scheme) || base.size() == scheme.size()) return false;
    const std::string_view host = std::string_view(base).substr(scheme.size());
    return host.find_first_of("/?# \t") == std::string_view::npos;
}

// The progress line on a terminal: at most ten times a second, and cleared at the end.
class ProgressLine {
public:
    // Without a terminal on standard error nothing is written, so redirected output holds no
    // escape codes.
    ProgressLine() : on_(::isatty(STDERR_FILENO) == 1) {}
    ~ProgressLine() { clear(); }
    void show(const tw::check::Progress& p) {
        if (!on_) return;
        const auto now = std::chrono::steady_clock::now();
        // The limit applies within one platform; a new platform is shown at once, however recent
        // the last line.
        if (p.platform == platform_ && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        platform_ = p.platform;
        // Returns to the start of the line and erases to its end first, so a shorter text leaves
        // no remains of a longer one. 3145728 bytes show as 3.0 MiB.
        std::fprintf(stderr, "\r\033[Kmirroring %s: %lld files, %lld listings, %.1f MiB, %.1f s", p.platform.c_str(),
                     static_cast<long long>(p.files), static_cast<long long>(p.listings),
                     static_cast<double>(p.bytes) / (1024.0 * 1024), p.seconds);
        shown_ = true;
    }
    // Can be called repeatedly: shown_ is reset, so the destructor writes nothing after an
    // explicit clear.
    void clear() {
        if (shown_) std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
    std::string platform_;
    std::chrono::steady_clock::time_point last_{};
};

// The child's whole work; its return value becomes the child's exit status.
int runCheck(const Args& args, const std::string& workDir) {
    tw::fetch::globalInit();
    tw::check::CheckOptions options;
    options.base = args.base;
    options.trust = tw::fetch::TlsTrust{std::string(tw::build::caFile())};
    options.platformKey = std::string(tw::build::platformKey());
    options.workDir = workDir;
    options.rttMs = args.rttMs;
    options.mbits = args.mbits;
    ProgressLine line;
    const tw::check::Report report = tw::check::runCheck(options, [&](const tw::check::Progress& p) { line.show(p); });
    // Cleared before the report is written, since both may go to the same terminal.
    line.clear();
    const std::string out = args.json ? tw::check::renderJson(report)
                                      : tw::check::renderText(report, tw::check::serverFromHeader(report.connection.server));
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Needed because the child leaves through _exit, which does not flush stdio buffers.
    std::fflush(stdout);
    return report.exitStatus();
}

// Shared by main and the signal handler, hence volatile sig_atomic_t. 0 means no child yet.
volatile sig_atomic_t childPid = 0;
volatile sig_atomic_t stopSignal = 0;

// Runs as a signal handler, so it may only do what is async-signal-safe: store a flag and call
// kill. The test for a positive pid matters because kill with 0 would signal the whole process
// group.
void forward(int sig) {
    stopSignal = sig;
    if (childPid > 0) ::kill(childPid, sig);
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    args.base = std::string(tw::build::downloadBase());
    bool baseGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::printf(kUsage, args.base.c_str());
            return 0;
        }
        if (a == "--version") {
            std::printf("tarnwhistle-check %s\n", std::string(tw::build::version()).c_str());
            return 0;
        }
        if (a == "--json") {
            args.json = true;
        } else if (a == "--rtt" || a == "--mbit") {
            // Checked first, because both calls below read the next argument through argv[++i].
            if (i + 1 == argc) return usage("a number must follow --rtt and --mbit");
            const auto n = a == "--rtt" ? number(argv[++i], 0, 10000) : number(argv[++i], 1, 1000000);
            if (!n) return usage(a == "--rtt" ? "--rtt takes milliseconds from 0 to 10000"
                                              : "--mbit takes a whole number from 1 to 1000000");
            if (a == "--rtt")
                args.rttMs = static_cast<int>(*n);
            else
                args.mbits = static_cast<double>(*n);
        } else if (a.starts_with("-")) {
            // Also catches forms such as "--rtt=5": a value must be an argument of its own.
            return usage(("unknown option " + std::string(a)).c_str());
        } else if (baseGiven) {
            return usage("one download base at most");
        } else {
            args.base = std::string(a);
            baseGiven = true;
        }
    }
    // Checks the build's default as well as a given BASE, and may trim its trailing slash.
    if (!validBase(args.base)) return usage(("not a download base: " + args.base).c_str());

    std::error_code ec;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string templ = (tmp / "tarnwhistle-check.XXXXXX").string();
    // mkdtemp replaces the X's in place, so templ holds the real name afterwards.
    if (::mkdtemp(templ.data()) == nullptr) {
        std::fprintf(stderr, "tarnwhistle-check: mkdtemp %s: %s\n", templ.c_str(), std::strerror(errno));
        return 1;
    }
    const std::string workDir = templ;

    // Output still buffered at the fork would be copied into the child and could be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "tarnwhistle-check: fork: %s\n", std::strerror(errno));
        std::filesystem::remove_all(workDir, ec);
        return 1;
    }
    // _exit keeps the child from running the parent's exit handlers and from going on to the code
    // below.
    if (pid == 0) ::_exit(runCheck(args, workDir));

    childPid = pid;
    // Installed after the fork, so the child keeps the signal actions it inherited and a forwarded
    // signal can end it. sa_flags stays 0, without SA_RESTART, so a signal makes waitpid fail with
    // EINTR and the loop waits again.
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only after the child has ended, so nothing writes into the directory while it is removed.
    std::filesystem::remove_all(workDir, ec);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by a signal has no exit status. The parent restores the default action and
    // raises the same signal on itself, so its caller sees a death by that signal.
    const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : (stopSignal != 0 ? stopSignal : SIGTERM);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    // Reached only if raise did not end the process; the value follows the shells' convention,
    // such as 130 for SIGINT (2).
    return 128 + sig;
}
