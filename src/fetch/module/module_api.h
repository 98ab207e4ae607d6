// The interface between the program and the fetch module, a shared object of its own
// (fetch.so in the package's private library folder). The window starts without libcurl
// and RE2: with BIND_NOW their thirty-odd libraries would be loaded and relocated on
// every start, before the first frame, although most starts never download anything.
// The module is loaded when an install needs it (fetch/module/loader.h).
//
// Both sides are built from one tree in one build, so the table may pass C++ types; the
// identity check keeps a module of another build (an upgrade while the window is open)
// from being called through a table it does not have.
#pragma once

#include <cstdint>

#include "fetch/http.h"
#include "fetch/module/operations.h"

namespace tw::fetch::module {

struct Api {
    std::uint32_t interface;  // kInterface
    const char* build;        // the project version both sides were built as
    // The module's operations verifying the server with `trust` (linkedOperations, on
    // the module's side). What they hold lives in the module, which is never unloaded.
    Operations (*operations)(const TlsTrust& trust);
};

// The one symbol the module exports.
inline constexpr const char* kEntryName = "tw_fetch_module_api";
using EntryFn = const Api* (*)();

}  // namespace tw::fetch::module
