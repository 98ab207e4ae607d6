/*
 * Runs a directory mirror with a chosen engine and records what came of it, so that two runs can
 * be held against each other. A run collects the error text, the URLs in callback order and the
 * time taken, then takes a snapshot of the tree on disk. The comparison treats its first run as
 * the reference and checks everything but the time.
 */
#include "mirror_compare.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/tls_server.h"

namespace tw::test {

namespace fs = std::filesystem;

std::map<std::string, Entry> treeBelow(const std::string& root) {
    std::map<std::string, Entry> out;
    std::error_code ec;
    // A missing root is an empty tree and not a failure, so runs that created nothing can be
    // compared too.
    if (!fs::exists(fs::symlink_status(root, ec))) return out;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << it->path();
            continue;
        }
        // A directory's link count depends on the file system, so it is recorded as 0.
        Entry e{st.st_mode, st.st_gid, S_ISDIR(st.st_mode) ? 0 : st.st_nlink, {}, {}};
        if (S_ISLNK(st.st_mode)) e.target = fs::read_symlink(it->path()).string();
        if (S_ISREG(st.st_mode)) e.bytes = readFile(it->path().string());
        // Lexically: fs::relative would resolve a symbolic link and file it under its target.
        out[it->path().lexically_relative(root).string()] = std::move(e);
    }
    // An error ends the loop early, and without this check a partial tree would pass for a whole
    // one.
    EXPECT_FALSE(ec) << root << ": " << ec.message();
    return out;
}

std::string describe(const Entry& e) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%07o", static_cast<unsigned>(e.mode));
    std::string out = std::string("mode ") + mode + " gid " + std::to_string(e.gid) + " links " +
                      std::to_string(e.links) + " " + std::to_string(e.bytes.size()) + " bytes";
    if (!e.target.empty()) out += " -> " + e.target;
    return out;
}

MirrorRun runMirror(const std::string& root, const std::string& dest, fetch::MirrorEngine engine,
                    const std::string& snapshotRoot) {
    MirrorRun run;
    const auto thread = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    const Error err = fetch::downloadDirectoryTree(
        root, dest,
        [&](const std::string& url) {
            // The callback must come on the calling thread; the list is filled without a lock.
            EXPECT_EQ(std::this_thread::get_id(), thread);
            run.files.push_back(url);
        },
        testTrust(), engine);
    // Taken before the snapshot, so reading the tree back does not count.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.error = err.ok() ? "" : err.message();
    run.tree = treeBelow(snapshotRoot);
    return run;
}

void expectSameRun(const MirrorRun& want, const MirrorRun& got) {
    EXPECT_EQ(got.error, want.error);
    EXPECT_EQ(got.files, want.files);
    // The first few differences by name, then how many there are.
    std::size_t differences = 0;
    auto report = [&](const std::string& what) {
        // Counting goes on past the twelfth difference, for the total below.
        if (++differences <= 12) ADD_FAILURE() << what;
    };
    for (const auto& [path, entry] : want.tree) {
        const auto it = got.tree.find(path);
        if (it == got.tree.end())
            report("missing " + path + " (" + describe(entry) + ")");
        else if (!(it->second == entry))
            report("differs: " + path + ": " + describe(it->second) + ", the walk's: " + describe(entry));
    }
    for (const auto& [path, entry] : got.tree)
        if (!want.tree.contains(path)) report("extra " + path + " (" + describe(entry) + ")");
    if (differences > 12) ADD_FAILURE() << differences << " entries differ in all";
}

}  // namespace tw::test
