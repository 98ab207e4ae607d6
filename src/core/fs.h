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

bool exists(const std::string& path);
bool isFile(const std::string& path);  // a regular file
bool isDirectory(const std::string& path);

}  // namespace tw::fs
