// What bringing an install to disk costs, and what it does not cost the UI thread.
//
//   tw-bench-durability [google-benchmark flags]
//
// Environment:
//   TW_BENCH_TREE  a runtime tree to copy (default: the system's JDK 17)
//   TW_BENCH_DIR   where the copies are made, on the disk being measured (default: /var/tmp)
//   TW_BENCH_JAR_MIB  size of the archive (default 200)
//   TW_BENCH_OTHER_MIB  before each tree's sync, this much written to another file of
//                  the same file system and left unsynced: another program's download
//                  (default 0)
//
// Benchmarks, each a whole number of seconds of the disk's work, measured with manual
// time around the part that differs:
//   Tree/sync:<how>   a copy of the tree made as the mirror makes it (each file through
//                     a ".part" and a rename, 64 KiB writes), then brought to disk <how>
//                     (none, one syncfs, an fsync of each file and directory, or the
//                     same after starting the write-back of every file: 0 to 3), renamed
//                     into place and the parent synced. The time is the sync, the rename
//                     and the parent's sync; "copy_s" is the copy before them.
//   Jar/fdatasync:<0|1>  the archive written and renamed, without or with fdatasync first.
//   CheckBox/way:<how>  the check box's callback as the UI thread runs it: 0 the write in
//                     place alone (before), 1 the write with the sync handed to a thread
//                     (now), 2 the write with the sync made in place (not done).
//   ManifestCheck     checkTree over a copy of the tree and its manifest.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/fs.h"
#include "state/manifest.h"
#include "state/runtime.h"
#include "state/settings.h"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

const std::string kTree = env("TW_BENCH_TREE", "/usr/lib/jvm/java-17-openjdk-amd64");
const std::string kDir = env("TW_BENCH_DIR", "/var/tmp") + "/tw-bench-durability";

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void check(bool ok, const std::string& what) {
    if (!ok) {
        std::perror(what.c_str());
        std::exit(1);
    }
}

// `bytes` of `from` written to `to` through "<to>.part" as the mirror writes a body.
void storeFile(const std::string& from, const std::string& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    check(in >= 0, "open " + from);
    const std::string part = to + ".part";
    const int out = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    check(out >= 0, "open " + part);
    static char buf[65536];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        check(n >= 0, "read " + from);
        if (n == 0) break;
        check(::write(out, buf, static_cast<std::size_t>(n)) == n, "write " + part);
    }
    ::close(in);
    check(::close(out) == 0, "close " + part);
    check(::rename(part.c_str(), to.c_str()) == 0, "rename " + part);
}

// A copy of the tree below `to`, links followed (as the server serves them).
void copyTree(const std::string& from, const std::string& to) {
    check(::mkdir(to.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + to);
    for (const auto& e : stdfs::recursive_directory_iterator(from, stdfs::directory_options::follow_directory_symlink)) {
        const std::string rel = e.path().lexically_relative(from).string();
        const std::string dest = to + "/" + rel;
        std::error_code ec;
        if (e.is_directory(ec)) {
            check(::mkdir(dest.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + dest);
        } else if (e.is_regular_file(ec)) {
            storeFile(e.path().string(), dest);
        }
    }
}

void fsyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    check(::fsync(fd) == 0, "fsync " + path);
    ::close(fd);
}

// Starts the write-back of a file's dirty pages without waiting for it.
void startWriteback(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open " + path);
    check(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0, "sync_file_range " + path);
    ::close(fd);
}

// The other way to bring a tree to disk: an fsync of each file, then of each directory;
// with `startFirst`, after the write-back of every file has been started, so that the
// disk works on all of them at once.
void fsyncEach(const std::string& root, bool startFirst) {
    std::vector<std::string> dirs{root};
    std::vector<std::string> files;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
        (e.is_directory() ? dirs : files).push_back(e.path().string());
    }
    if (startFirst) {
        for (const std::string& f : files) startWriteback(f);
    }
    for (const std::string& f : files) fsyncPath(f, O_RDONLY);
    for (const std::string& d : dirs) fsyncPath(d, O_RDONLY | O_DIRECTORY);
}

// Another program's unsynced writes on the same file system.
void writeOther(std::size_t mib) {
    if (mib == 0) return;
    const std::string path = kDir + "/other";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "open " + path);
    std::string chunk(1 << 20, 'o');
    for (std::size_t i = 0; i < mib; ++i) {
        chunk[i % chunk.size()] ^= 1;
        check(tw::fs::writeAll(fd, chunk, path).ok(), "write " + path);
    }
    ::close(fd);
}

// A clean start for each run: earlier copies gone, and nothing of them left to write.
void freshDir() {
    stdfs::remove_all(kDir);
    stdfs::create_directories(kDir);
    check(tw::fs::syncFileSystem(kDir).ok(), "syncfs " + kDir);
}

enum class TreeSync { None, SyncFs, FsyncEach, WritebackThenFsyncEach };

void Tree(benchmark::State& state) {
    const auto how = static_cast<TreeSync>(state.range(0));
    double copy = 0;
    for (auto _ : state) {
        freshDir();
        const std::string staging = kDir + "/runtime.part";
        const std::string runtime = kDir + "/runtime";
        const auto t0 = Clock::now();
        copyTree(kTree, staging);
        writeOther(std::stoul(env("TW_BENCH_OTHER_MIB", "0")));
        const auto t1 = Clock::now();
        if (how == TreeSync::SyncFs) check(tw::fs::syncFileSystem(staging).ok(), "syncfs");
        if (how == TreeSync::FsyncEach) fsyncEach(staging, false);
        if (how == TreeSync::WritebackThenFsyncEach) fsyncEach(staging, true);
        check(tw::fs::renamePath(staging, runtime).ok(), "rename");
        if (how != TreeSync::None) check(tw::fs::syncDirectory(kDir).ok(), "fsync " + kDir);
        const auto t2 = Clock::now();
        copy += seconds(t0, t1);
        state.SetIterationTime(seconds(t1, t2));
    }
    state.counters["copy_s"] = copy / static_cast<double>(state.iterations());
}

void Jar(benchmark::State& state) {
    const bool synced = state.range(0) != 0;
    const std::size_t bytes = std::stoul(env("TW_BENCH_JAR_MIB", "200")) << 20;
    std::string chunk(65536, 'j');
    for (auto _ : state) {
        freshDir();
        const std::string part = kDir + "/Launcher.jar.part";
        const auto t0 = Clock::now();
        const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        check(fd >= 0, "open " + part);
        for (std::size_t done = 0; done < bytes; done += chunk.size()) {
            chunk[done / chunk.size() % chunk.size()] ^= 1;  // not one page written over and over
            check(tw::fs::writeAll(fd, chunk, part).ok(), "write");
        }
        const auto t1 = Clock::now();
        if (synced) check(tw::fs::syncData(fd, part).ok(), "fdatasync");
        ::close(fd);
        check(tw::fs::renamePath(part, kDir + "/Launcher.jar").ok(), "rename");
        if (synced) check(tw::fs::syncDirectory(kDir).ok(), "fsync");
        const auto t2 = Clock::now();
        state.counters["write_s"] = seconds(t0, t1);
        state.SetIterationTime(seconds(t1, t2));
    }
}

enum class CheckBoxWay { WriteOnly, SyncOnAThread, SyncInPlace };

void CheckBox(benchmark::State& state) {
    const auto how = static_cast<CheckBoxWay>(state.range(0));
    freshDir();
    const std::string path = kDir + "/settings.json";
    tw::state::Settings settings;
    const tw::state::RunElsewhere onAThread = [](std::function<void()> job) { std::thread(std::move(job)).detach(); };
    const tw::state::RunElsewhere inPlace = [](const std::function<void()>& job) { job(); };
    bool ticked = false;
    double worst = 0;
    for (auto _ : state) {
        ticked = !ticked;
        const auto t0 = Clock::now();
        switch (how) {
            case CheckBoxWay::WriteOnly:
                settings.AutoLaunch.store(ticked);
                benchmark::DoNotOptimize(tw::state::saveSettings(path, settings));
                break;
            case CheckBoxWay::SyncOnAThread:
                tw::state::onAutoLaunchChanged(settings, path, ticked, onAThread);
                break;
            case CheckBoxWay::SyncInPlace:
                tw::state::onAutoLaunchChanged(settings, path, ticked, inPlace);
                break;
        }
        const double took = seconds(t0, Clock::now());
        worst = std::max(worst, took);
        state.SetIterationTime(took);
        // A person clicks a few times a second at most: let the disk settle between.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
    }
    state.counters["worst_ms"] = worst * 1000;
}

void ManifestCheck(benchmark::State& state) {
    freshDir();
    const std::string runtime = kDir + "/runtime";
    copyTree(kTree, runtime);
    const auto manifest = tw::state::describeTree(runtime);
    check(manifest.has_value(), "describe");
    const std::string path = tw::state::manifestPathFor(runtime);
    check(tw::state::writeManifest(path, *manifest).ok(), "write manifest");
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const tw::state::TreeCheck c = tw::state::checkTree(runtime, path);
        state.SetIterationTime(seconds(t0, Clock::now()));
        check(c.state == tw::state::TreeState::Whole, "the copy does not match its manifest: " + c.detail);
    }
    state.counters["entries"] = static_cast<double>(manifest->size());
}

double minOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double maxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void withMinMax(benchmark::internal::Benchmark* b) {
    b->UseManualTime()->Unit(benchmark::kMillisecond)->ComputeStatistics("min", minOf)->ComputeStatistics("max", maxOf);
}

BENCHMARK(Tree)->Apply(withMinMax)->ArgName("sync")->DenseRange(0, 3)->Iterations(1)->Repetitions(5);
BENCHMARK(Jar)->Apply(withMinMax)->ArgName("fdatasync")->DenseRange(0, 1)->Iterations(1)->Repetitions(5);
BENCHMARK(CheckBox)->Apply(withMinMax)->ArgName("way")->DenseRange(0, 2)->Iterations(50)->Repetitions(3);
BENCHMARK(ManifestCheck)->Apply(withMinMax)->Iterations(200)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
