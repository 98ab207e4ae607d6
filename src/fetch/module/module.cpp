// The fetch module's only exported symbol: the table of what an install calls.
#include "fetch/module/module_api.h"

namespace {

tw::Error downloadTree(const std::string& url, const std::string& destDir, const tw::fetch::FileFn& onFile,
                       const tw::fetch::TlsTrust& trust) {
    return tw::fetch::downloadDirectoryTree(url, destDir, onFile, trust);
}

constexpr tw::fetch::module::Api kApi{
    .interface = tw::fetch::module::kInterface,
    .build = TW_MODULE_BUILD,
    .downloadDirectoryTree = downloadTree,
    .downloadWithProgress = tw::fetch::downloadWithProgress,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tw::fetch::module::Api* tw_fetch_module_api() {
    return &kApi;
}
