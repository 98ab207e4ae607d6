#include "shell/app_metadata.h"

namespace tw::shell {
namespace {

// A function-local static, so registration from another translation unit's static
// initialiser never meets an unconstructed object.
AppMetadata& registered() {
    static AppMetadata metadata;
    return metadata;
}

}  // namespace

void registerAppMetadata(const AppMetadata& metadata) { registered() = metadata; }

const AppMetadata& appMetadata() { return registered(); }

}  // namespace tw::shell
