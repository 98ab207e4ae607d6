/*
 * Loads a shared object with dlopen, checks that its table fits this build and forwards both
 * download calls through it. Each forwarder first asks api(), which returns the cached table or
 * calls open() under the mutex. The lock is released before the transfer begins, so one download
 * does not hold up another here.
 */
#include "fetch/module/loader.h"

#include <dlfcn.h>

#include <filesystem>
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
        // Taken before dlclose, which could replace the pending message with its own.
        const std::string why = lastDlError();
        dlclose(handle);
        return fail(why);
    }
    // The number is compared first, since the later fields can be relied on only when it matches;
    // the null test on build must precede the string_view, which reads through the pointer.
    if (api == nullptr || api->interface != kInterface || api->build == nullptr ||
        std::string_view(api->build) != TW_MODULE_BUILD || api->downloadDirectoryTree == nullptr ||
        api->downloadWithProgress == nullptr) {
        dlclose(handle);
        return fail("it belongs to another build of Tarnwhistle (restart the program after an upgrade)");
    }
    return api;  // the handle stays open for the life of the process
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

Error Loader::downloadDirectoryTree(const std::string& url, const std::string& destDir, const FileFn& onFile,
                                    const TlsTrust& trust) {
    const Result<const Api*> loaded = api();
    if (!loaded) return loaded.error();
    return (*loaded)->downloadDirectoryTree(url, destDir, onFile, trust);
}

Error Loader::downloadWithProgress(const std::string& url, const std::string& target, const ProgressFn& progress,
                                   const TlsTrust& trust) {
    const Result<const Api*> loaded = api();
    if (!loaded) return loaded.error();
    return (*loaded)->downloadWithProgress(url, target, progress, trust);
}

}  // namespace tw::fetch::module
