// The check's rules: what the walk, the probe and the download saw, turned into findings
// and figures. Pure functions over recorded values, so every rule is testable without a
// server; check.cpp does the seeing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "check/report.h"
#include "fetch/mirror.h"
#include "fetch/probe.h"

namespace tw::check {

// Everything the walk told of one mirror, in its order.
struct WalkRecord {
    struct Link {
        std::string listingURL;
        std::string text;
        fetch::MirrorObserver::LinkVerdict verdict;
        std::string resolvedURL;
        std::string name;
    };
    struct Node {
        std::string url;
        std::string finalURL;
        std::string dest;
        fetch::MirrorObserver::StoredAs storedAs;
    };
    struct Refusal {
        std::string url;
        long status;
        bool madeAhead;
    };
    std::vector<Link> links;
    std::vector<Node> nodes;
    std::vector<Refusal> refusals;
};

// Keeps what the walk tells; `onNode`, if set, hears of each node as it comes (for the
// progress line).
class WalkRecorder final : public fetch::MirrorObserver {
public:
    void link(const Link& l) override;
    void node(const Node& n) override;
    void refused(const Refusal& r) override;

    WalkRecord record;
    std::function<void(const WalkRecord::Node&)> onNode;
};

// One row's mirror and install steps, as check.cpp ran them.
struct RowRun {
    std::string platform;
    std::string rootURL;
    bool thisBuild = false;
    std::string destDir;  // where the walk stored the tree (the staging directory)
    WalkRecord walk;
    std::string error;    // the mirror's error message; "" on success
    std::optional<std::string> java;  // findJava's find, relative to the runtime
    bool hasJavaExe = false;          // the tree holds a bin/java.exe
    std::int64_t bytes = 0;
    double seconds = 0;
};

// The row's figures (count, bytes, levels, requests) and the traps it fell into.
RowResult summarise(const RowRun& run);
std::vector<Finding> rowFindings(const RowRun& run);

// The connection and the launcher archive, from the probe of /Launcher.jar and its
// download. `now` is seconds since the epoch.
struct LauncherRun {
    std::string url;
    std::string trust;
    fetch::ProbeResult probe;
    std::string downloadError;   // "" when the download succeeded
    std::int64_t bytes = -1;
    std::string firstBytes;      // up to the first 4 bytes of the body
    bool progressCalled = false;
    double seconds = 0;
};
ConnectionResult summariseConnection(const LauncherRun& run);
LauncherResult summariseLauncher(const LauncherRun& run);
std::vector<Finding> connectionFindings(const LauncherRun& run, std::int64_t now);
std::vector<Finding> launcherFindings(const LauncherRun& run);

// A first install at `rttMs` and `mbits` for this build's row and the launcher: the
// handshakes, a round trip per level of listings (requests are made ahead of the walk),
// and the bytes at the bandwidth; also the same with one request at a time, as after
// push-back.
Estimate estimate(const RowResult& row, std::int64_t launcherBytes, int rttMs, double mbits);

}  // namespace tw::check
