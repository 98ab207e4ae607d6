// The fetch module's only exported symbol: the table of what an install calls.
#include "fetch/module/module_api.h"

namespace {

constexpr tw::fetch::module::Api kApi{
    .interface = tw::fetch::module::kInterface,
    .build = TW_MODULE_BUILD,
    .operations = tw::fetch::module::linkedOperations,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tw::fetch::module::Api* tw_fetch_module_api() {
    return &kApi;
}
