// The runtime's manifest: what an install stored under runtimeDir (each directory and
// file with its mode, and each file's size), kept beside the tree in the data
// directory, since every name inside the tree is the server's.
//
// An install writes it only once the tree is on disk under its name, so a manifest
// stands only beside a tree that was whole. At the next install a tree that no longer
// matches it (a file missing, shorter or longer, of another kind or mode) is mirrored
// again; a tree without one, installed by an earlier version, is trusted as before.
//
// The text, one entry a line, directories before what they hold:
//   tarnwhistle runtime manifest 1
//   d 0755 0 bin
//   f 0755 12345 bin/java
//   end 2
// Paths are relative, "/" between names; "%", control bytes and DEL are written as %XX.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::state {

struct ManifestEntry {
    std::string path;  // relative to the tree's root; no "", "." or ".." element
    bool isDirectory = false;
    mode_t mode = 0;         // permission bits
    std::uint64_t size = 0;  // of a file; 0 for a directory

    bool operator==(const ManifestEntry&) const = default;
};
using Manifest = std::vector<ManifestEntry>;

// Where the manifest of the tree at `runtimeDir` is kept: beside it, runtimeDir +
// ".manifest".
std::string manifestPathFor(const std::string& runtimeDir);

// (describeTree, which walks the tree as findJava does, is in state/runtime.h.)

std::string serialiseManifest(const Manifest& manifest);
// The manifest a text holds. A text of another version of the format is NotFound (an
// unknown manifest counts as none); any other fault is Other.
Result<Manifest> parseManifest(std::string_view text);

// Replaces the manifest at `path` in one step (written to "<path>.part", brought to
// disk, renamed, the directory brought to disk). On a failure the ".part" is removed and
// so is any earlier manifest: a manifest that describes another tree would send every
// later install to the mirror.
Error writeManifest(const std::string& path, const Manifest& manifest);

enum class TreeState {
    Unrecorded,  // no manifest (or one of another version): trusted as before
    Whole,       // matches its manifest
    Damaged,     // does not match it, or the manifest itself is damaged
};
struct TreeCheck {
    TreeState state = TreeState::Unrecorded;
    std::string detail;  // what did not match, for Damaged: "lib/modules: 0 bytes, recorded 1024"
};

// The tree at `root` against the manifest at `manifestPath`: one lstat per entry, in
// the manifest's order, stopping at the first difference. A manifest's paths are the
// server's names: each one is looked at only below directories already found to be real
// directories of the tree, so no link is ever followed out of it.
TreeCheck checkTree(const std::string& root, const std::string& manifestPath);

}  // namespace tw::state
