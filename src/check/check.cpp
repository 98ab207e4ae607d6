// The check's seeing: the launcher archive, then each row of the platform table, this
// build's first, through the install run's own operations (workflow/install.h) and the
// mirror with an observer.
#include "check/check.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "check/rules.h"
#include "core/fs.h"
#include "core/text.h"
#include "fetch/mirror.h"
#include "fetch/probe.h"
#include "workflow/install.h"
#include "workflow/platform.h"

namespace tw::check {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system's time during a download does not distort
// the result.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string trustName(const fetch::TlsTrust& trust) {
    return trust.caFile.empty() ? std::string("the system's root certificates") : trust.caFile;
}

// Reads at most four bytes, the length of the signature that opens a ZIP archive and so a jar. A
// shorter file gives what it has; one that cannot be opened gives an empty string, because
// gcount() is then 0.
std::string firstBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    char buf[4] = {};
    in.read(buf, sizeof buf);
    return std::string(buf, static_cast<std::size_t>(in.gcount()));
}

// Stops at the first failure and leaves the later fields as they were: a failed probe skips the
// download, a failed download skips the size and the first bytes. The archive is removed once
// measured, so it takes no room while the trees are mirrored.
LauncherRun checkLauncher(const CheckOptions& options) {
    LauncherRun run;
    run.url = workflow::launcherURLFor(options.base);
    run.trust = trustName(options.trust);
    run.probe = fetch::probe(run.url, options.trust);
    if (run.probe.error.failed()) return run;
    const std::string target = fs::joinPath({options.workDir, "Launcher.jar"});
    const workflow::InstallOps ops(options.trust);
    const Clock::time_point start = Clock::now();
    const Error err = ops.downloadWithProgress(run.url, target, [&](double) { run.progressCalled = true; });
    // Taken before the error is looked at, so a failed download has its duration too.
    run.seconds = secondsSince(start);
    if (err.failed()) {
        run.downloadError = err.message();
        return run;
    }
    struct stat st {};
    run.bytes = ::stat(target.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
    run.firstBytes = firstBytes(target);
    std::error_code ignored;
    std::filesystem::remove(target, ignored);
    return run;
}

// Searches every depth for the name in any case. An error ends the walk and counts as not found,
// since ec is passed throughout instead of letting the iterator throw.
bool holdsJavaExe(const std::string& root) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (text::equalsIgnoreAsciiCase(it->path().filename().string(), "java.exe")) return true;
    }
    return false;
}

// One row as a player's install runs it: the runtime directory reset, the tree mirrored
// into its staging directory, the programs made runnable, the tree moved into place,
// and findJava.
RowRun checkRow(const CheckOptions& options, const std::string& platform, const std::string& url, bool thisBuild,
                const std::string& rowDir, const ProgressFn& progress) {
    RowRun run;
    run.platform = platform;
    run.rootURL = url;
    run.thisBuild = thisBuild;
    const std::string runtimeDir = fs::joinPath({rowDir, "runtime"});
    const std::string stagingDir = workflow::stagingDirFor(runtimeDir);
    run.destDir = fs::cleanPath(stagingDir);
    workflow::InstallOps ops(options.trust);
    ops.resetRuntime(runtimeDir, stagingDir);

    WalkRecorder recorder;
    Progress p;
    p.platform = platform;
    std::string lastFile;
    const Clock::time_point start = Clock::now();
    recorder.onNode = [&](const WalkRecord::Node& n) {
        // A listing is only counted; anything else leaves its path in lastFile, which onFile below
        // reads to size the file. This relies on a file's node being reported before its onFile
        // call.
        if (n.storedAs == fetch::MirrorObserver::StoredAs::Listing) ++p.listings;
        else lastFile = n.dest;
    };
    const fetch::FileFn onFile = [&](const std::string&) {
        struct stat st {};
        // Bytes are sizes on disk. When stat fails the file still counts, with no bytes added.
        if (::stat(lastFile.c_str(), &st) == 0) run.bytes += static_cast<std::int64_t>(st.st_size);
        ++p.files;
        p.bytes = run.bytes;
        p.seconds = secondsSince(start);
        if (progress) progress(p);
    };
    // The install's own mirror, called directly for the observer that InstallOps has no
    // room for: the same walk with the same engine, seen link by link.
    const Error mirrored = fetch::downloadDirectoryTree(url, stagingDir, onFile, options.trust,
                                                        fetch::MirrorEngine::Pipelined, &recorder);
    run.seconds = secondsSince(start);
    // Moved out before the error check, so a mirror that failed halfway still hands over what it
    // had walked.
    run.walk = std::move(recorder.record);
    if (mirrored.failed()) {
        run.error = mirrored.message();
        return run;
    }
    ops.makeExecutablesRunnable(stagingDir);
    // rename replaces an existing directory only if it is empty, so runtimeDir must be absent or
    // empty here.
    if (std::rename(stagingDir.c_str(), runtimeDir.c_str()) != 0) {
        run.error = Error::fromErrno("rename", stagingDir + " " + runtimeDir, errno).message();
        return run;
    }
    if (auto java = ops.findJava(runtimeDir)) {
        // Cuts runtimeDir and the slash after it: with a runtimeDir of 19 characters,
        // "/tmp/x/row0/runtime/bin/java" is cut at 20 and leaves "bin/java". The min keeps substr
        // from throwing should the path be shorter than that.
        run.java = java->substr(std::min(java->size(), runtimeDir.size() + 1));
    } else {
        // Looked for only when findJava found nothing, to tell a tree with a Windows java.exe from
        // one without.
        run.hasJavaExe = holdsJavaExe(runtimeDir);
    }
    return run;
}

template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
    for (T& x : from) to.push_back(std::move(x));
}

}  // namespace

Report runCheck(const CheckOptions& options, const ProgressFn& progress) {
    Report report;
    report.base = options.base;
    report.platform = options.platformKey;

    const LauncherRun launcher = checkLauncher(options);
    report.connection = summariseConnection(launcher);
    report.launcher = summariseLauncher(launcher);
    append(report.findings, connectionFindings(launcher, static_cast<std::int64_t>(std::time(nullptr))));
    append(report.findings, launcherFindings(launcher));
    // Without a connection every row would fail alike; the connection's finding says why.
    if (launcher.probe.error.failed()) return report;

    const workflow::PlatformTable table = workflow::makePlatformTable(options.base);
    std::vector<std::pair<std::string, std::string>> rows;
    // This build's row goes first and the loop below skips its key, so it is not checked twice. If
    // the table lacks the key, the other rows are still checked, but no estimate is made.
    if (auto it = table.find(options.platformKey); it != table.end()) rows.emplace_back(it->first, it->second.JDKURL);
    for (const auto& [key, config] : table)
        if (key != options.platformKey) rows.emplace_back(key, config.JDKURL);

    int index = 0;
    for (const auto& [platform, url] : rows) {
        const std::string rowDir = fs::joinPath({options.workDir, "row" + std::to_string(index++)});
        const RowRun run = checkRow(options, platform, url, platform == options.platformKey, rowDir, progress);
        report.rows.push_back(summarise(run));
        append(report.findings, rowFindings(run));
        // Each tree goes once it is judged: three runtimes need not fit at once.
        std::error_code ignored;
        std::filesystem::remove_all(rowDir, ignored);
        // The estimate needs a complete install of this build's row. rows.back() is that row's
        // summary, pushed just above.
        if (run.thisBuild && run.error.empty() && run.java)
            report.estimate = estimate(report.rows.back(), launcher.bytes, options.rttMs, options.mbits);
    }
    return report;
}

}  // namespace tw::check
