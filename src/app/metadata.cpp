#include "app/metadata.h"

#include "core/build_config.h"
#include "shell/assets/assets.h"

namespace tw::app {

shell::AppMetadata metadata() {
    return {
        .identifier = "net.velmoran.tarnwhistle",
        .displayName = "Tarnwhistle",
        // The project's version in CMakeLists.txt, the one the package carries too.
        .version = build::version(),
        .build = 1,
        .release = true,
        .icon = shell::assets::appIcon(),
    };
}

}  // namespace tw::app
