// Reaches the fetch module (module_api.h) from the program: loaded with dlopen the first
// time an install downloads something, never before, and never unloaded. A module that
// is missing, broken or of another build makes the download fail with an Error that says
// so; nothing else changes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fetch/http.h"
#include "fetch/module/module_api.h"
#include "fetch/module/operations.h"

namespace tw::fetch::module {

// `relative` resolved against the folder of the running executable (/proc/self/exe), so
// an installed program and one in its build tree each find the module built beside them.
Result<std::string> besideExecutable(std::string_view relative);

// One module at one path. Safe to use from any thread; the module is loaded by the first
// call that needs it. A failed load is tried again by the next call, so a module that
// reappears (a package being upgraded) is found by the next install.
class Loader {
public:
    explicit Loader(std::string path);
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // The module's table, loading the module if needed.
    Result<const Api*> api();

private:
    const std::string path_;
    std::mutex mutex_;
    const Api* api_ = nullptr;  // set once, under mutex_
};

// The operations of the module at `path`, verifying the server with `trust`. Copies share
// one Loader: the first call of any operation loads the module, and each call that finds
// it unusable fails with the cause, without calling into it.
Operations loadedOperations(std::string path, const TlsTrust& trust);

// Operations that each fail with `error` (no module to load: its path is unknown).
Operations failingOperations(const Error& error);

}  // namespace tw::fetch::module
