// Running both mirror engines on one site and comparing what each leaves: every entry
// below a directory with its type, permission bits, group, link count, link target and
// bytes, the onFile calls in order, the error text and the time taken.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "fetch/mirror.h"

namespace tw::test {

struct Entry {
    mode_t mode = 0;  // st_mode: type and permission bits
    gid_t gid = 0;
    nlink_t links = 0;
    std::string target;  // of a symbolic link
    std::string bytes;   // of a regular file
    bool operator==(const Entry&) const = default;
};

// Every entry below `root` (not following symbolic links; a FIFO is never opened), by
// its path relative to `root`.
std::map<std::string, Entry> treeBelow(const std::string& root);

std::string describe(const Entry& e);

struct MirrorRun {
    std::string error;  // "" on success
    std::vector<std::string> files;
    std::map<std::string, Entry> tree;
    double seconds = 0;
};

// Mirrors `root` into `dest` with `engine`, trusting testPki(), and takes the tree below
// `snapshotRoot` afterwards. Checks that onFile runs on the calling thread.
MirrorRun runMirror(const std::string& root, const std::string& dest, fetch::MirrorEngine engine,
                    const std::string& snapshotRoot);

// Adds a test failure for each way `got` differs from `want`, time aside.
void expectSameRun(const MirrorRun& want, const MirrorRun& got);

}  // namespace tw::test
