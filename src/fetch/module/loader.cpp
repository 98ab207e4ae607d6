#include "fetch/module/loader.h"

#include <dlfcn.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

namespace tw::fetch::module {

Result<std::string> besideExecutable(std::string_view relative) {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(Error::failure("cannot find the running program: " + error.message()));
    // Folds ".." by text alone: for /opt/app/bin/prog, "../lib/m.so" becomes /opt/app/lib/m.so.
    return (self.parent_path() / relative).lexically_normal().string();
}

namespace {

// The text of the last dl* failure on this thread.
std::string lastDlError() {
    // dlerror clears the message as it returns it, so it is read once and kept.
    const char* text = dlerror();
    return text != nullptr ? text : "unknown error";
}

Result<const Api*> open(const std::string& path) {
    const auto fail = [&path](std::string_view why) {
        return std::unexpected(Error::failure("cannot load the download module " + path + ": " + std::string(why)));
    };
    // Everything resolved now: a module with a missing dependency fails here, with a
    // message, rather than in the middle of a transfer.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return fail(lastDlError());
    const Api* api = nullptr;
    if (auto* entry = reinterpret_cast<EntryFn>(dlsym(handle, kEntryName))) {
        api = entry();
    } else {
        const std::string why = lastDlError();
        dlclose(handle);
        return fail(why);
    }
    if (api == nullptr || api->interface != kInterface || api->build == nullptr ||
        std::string_view(api->build) != TW_MODULE_BUILD || api->operations == nullptr) {
        dlclose(handle);
        return fail("it belongs to another build of Tarnwhistle (restart the program after an upgrade)");
    }
    return api;  // the handle stays open for the life of the process
}

// The module's operations with one trust, made once the module has loaded.
class Bound {
public:
    Bound(std::string path, TlsTrust trust) : loader_(std::move(path)), trust_(std::move(trust)) {}

    Result<const Operations*> operations() {
        const Result<const Api*> api = loader_.api();
        if (!api) return std::unexpected(api.error());
        const std::lock_guard lock(mutex_);
        if (!operations_) operations_ = (*api)->operations(trust_);
        return &*operations_;
    }

private:
    Loader loader_;
    const TlsTrust trust_;
    std::mutex mutex_;
    std::optional<Operations> operations_;  // set once, under mutex_
};

// Sets `member` of `out` to load the module, then call the module's own `member`.
template <class... Args>
void forwardOnceLoaded(Operations& out, std::function<Error(Args...)> Operations::*member,
                       const std::shared_ptr<Bound>& bound) {
    out.*member = [bound, member](Args... args) -> Error {
        const Result<const Operations*> loaded = bound->operations();
        if (!loaded) return loaded.error();
        return ((**loaded).*member)(std::forward<Args>(args)...);
    };
}

template <class... Args>
void failWith(Operations& out, std::function<Error(Args...)> Operations::*member, const Error& error) {
    out.*member = [error](Args...) { return error; };
}

}  // namespace

Loader::Loader(std::string path) : path_(std::move(path)) {}

Result<const Api*> Loader::api() {
    const std::lock_guard lock(mutex_);
    if (api_ == nullptr) {
        // A failure leaves api_ null, and that is what makes the next call try again.
        Result<const Api*> opened = open(path_);
        if (!opened) return opened;
        api_ = *opened;
    }
    return api_;
}

Operations loadedOperations(std::string path, const TlsTrust& trust) {
    const auto bound = std::make_shared<Bound>(std::move(path), trust);
    Operations out;
    std::apply([&](auto... member) { (forwardOnceLoaded(out, member, bound), ...); }, kOperationMembers);
    return out;
}

Operations failingOperations(const Error& error) {
    Operations out;
    std::apply([&](auto... member) { (failWith(out, member, error), ...); }, kOperationMembers);
    return out;
}

}  // namespace tw::fetch::module
