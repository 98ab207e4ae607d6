// What an install calls on the download code, as one value: whichever way the program
// reaches that code (linked in, or through the module loaded when an install first needs
// it, loader.h), the install run, its tests and tarnwhistle-check get these members, with
// the server's trust already bound in.
//
// An operation added here is a member, its entry in kOperationMembers and its binding in
// linkedOperations (operations.cpp); the loader and the module's table carry it on their
// own. Every operation returns an Error, so that a module that cannot be loaded fails it
// like any download that fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "core/error.h"
#include "fetch/download.h"
#include "fetch/http.h"
#include "fetch/mirror.h"

namespace tw::fetch::module {

struct Operations {
    // fetch::downloadDirectoryTree with the players' engine.
    std::function<Error(const std::string& url, const std::string& destDir, const FileFn& onFile)>
        downloadDirectoryTree;
    // fetch::downloadWithProgress.
    std::function<Error(const std::string& url, const std::string& target, const ProgressFn& progress)>
        downloadWithProgress;
};

// Every member of Operations, for the code that treats them alike.
inline constexpr auto kOperationMembers =
    std::tuple{&Operations::downloadDirectoryTree, &Operations::downloadWithProgress};

// Raised whenever Operations, or a type it passes, changes shape: a module of another
// shape is refused (module_api.h).
inline constexpr std::uint32_t kInterface = 2;

// The operations of the download code linked into the caller, verifying the server with
// `trust` (tw_fetch_operations: the module itself, and the programs and tests that link
// the download code).
Operations linkedOperations(const TlsTrust& trust);

}  // namespace tw::fetch::module
