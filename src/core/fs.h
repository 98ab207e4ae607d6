// File-system helpers for the modules that write the data directory. Paths are text;
// every test of what a path is follows symbolic links, as opening the path would.
// Failures name the operation and the path ("mkdir /a/b: Not a directory").
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tw::fs {

// Cleans a path lexically: repeated separators collapse, "." elements go, ".." removes
// the element before it (and is dropped right after the root), no trailing "/".
// A relative path keeps the ".." elements it cannot remove; an empty result is ".".
std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string joinPath(std::initializer_list<std::string_view> elements);

// The directory part of `path` without its trailing separators: "a/b" for "a/b//c",
// "/" for "/c", "" when there is none.
std::string parentDir(std::string_view path);

// Creates `dir` and its missing parents with mode 0755 before the umask. Success when
// `dir` already is a directory (or a link to one), also when someone else makes it
// meanwhile. An entry in the way that is not a directory fails as
// "mkdir <that entry>: Not a directory".
Error makeDirs(const std::string& dir);

// Writes all of `bytes` to `fd`, resuming after interruptions and short writes. `path`
// names the file in the failure.
Error writeAll(int fd, std::string_view bytes, const std::string& path);

// ---- durability --------------------------------------------------------------
// What a write or a rename changed may live only in memory until the kernel writes it
// back; after a power cut a renamed file can come back empty or short. These bring it
// to stable storage. Each failure names the call and the path
// ("fdatasync /a/f: Input/output error").

// The data of the open file `fd` (and the size and blocks that reach it), without its
// times: fdatasync(2). `path` names the file in the failure.
Error syncData(int fd, const std::string& path);
// The entries of directory `dir`: what was created, removed or renamed in it, fsync(2).
// "" is the working directory.
Error syncDirectory(const std::string& dir);
// Everything written to the file system that holds `dir`, by anyone: syncfs(2). One
// call costs less than a sync of each file of a large new tree, since the file system
// commits its journal once.
Error syncFileSystem(const std::string& dir);
// rename(2): `to` replaced in one step. The failure reads "rename FROM TO: reason".
Error renamePath(const std::string& from, const std::string& to);

bool exists(const std::string& path);
bool isFile(const std::string& path);  // a regular file
bool isDirectory(const std::string& path);

}  // namespace tw::fs
