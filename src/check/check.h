// tarnwhistle-check: does a download server install correctly for players, and if not,
// why and how to fix it. Runs the program's own steps against the server, as a player's
// install would: the launcher archive's download, and for each row of the platform table
// the mirror of its runtime tree into a temporary directory with the same engine, the
// permissions step and findJava, while the walk's observer records what it follows and
// stores (rules.h turns that into findings).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "check/report.h"
#include "fetch/http.h"

namespace tw::check {

struct CheckOptions {
    std::string base;         // "https://host[:port]", no path
    fetch::TlsTrust trust;    // what the build trusts
    std::string platformKey;  // this build's row
    // An empty directory the check may fill; the caller removes it.
    std::string workDir;
    int rttMs = 50;
    double mbits = 100;
};

// While a row is mirrored: its platform, and the files and bytes stored so far.
struct Progress {
    std::string platform;
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    std::int64_t listings = 0;
    double seconds = 0;
};
using ProgressFn = std::function<void(const Progress&)>;

Report runCheck(const CheckOptions& options, const ProgressFn& progress = {});

}  // namespace tw::check
