// Shared objects that look like the fetch module but cannot serve as one, for the loader's
// failure paths. TW_BROKEN selects the fault:
//   no_entry         the entry point is missing
//   other_interface  the table has another interface number
//   other_build      the table comes from another version of the program
#include "fetch/module/module_api.h"

#define TW_FAULT_no_entry 1
#define TW_FAULT_other_interface 2
#define TW_FAULT_other_build 3
#define TW_CAT(a, b) a##b
#define TW_FAULT(name) TW_CAT(TW_FAULT_, name)

#if TW_FAULT(TW_BROKEN) != TW_FAULT_no_entry
namespace {

tw::fetch::module::Operations never(const tw::fetch::TlsTrust&) { __builtin_trap(); }

constexpr tw::fetch::module::Api kApi{
#if TW_FAULT(TW_BROKEN) == TW_FAULT_other_interface
    .interface = tw::fetch::module::kInterface + 1,
    .build = TW_MODULE_BUILD,
#else
    .interface = tw::fetch::module::kInterface,
    .build = "0.0.1-older",
#endif
    .operations = never,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const tw::fetch::module::Api* tw_fetch_module_api() {
    return &kApi;
}
#else
extern "C" __attribute__((visibility("default"))) int tw_something_else() { return 0; }
#endif
