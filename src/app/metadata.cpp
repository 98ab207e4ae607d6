// The application's metadata, registered while the program loads, before main runs.
#include "shell/app_metadata.h"
#include "shell/assets/assets.h"

namespace {

struct RegisterMetadata {
    RegisterMetadata() {
        tw::shell::registerAppMetadata({
            .identifier = "net.velmoran.tarnwhistle",
            .displayName = "Tarnwhistle",
            .version = "1.0.0",
            .build = 1,
            .release = true,
            .icon = tw::shell::assets::appIcon(),
        });
    }
};

const RegisterMetadata registration;

}  // namespace
