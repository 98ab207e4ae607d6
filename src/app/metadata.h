// The application's metadata: identifier, name, version, build number, release flag and
// icon, all fixed when the program is built.
#pragma once

#include "shell/app_metadata.h"

namespace tw::app {

shell::AppMetadata metadata();

}  // namespace tw::app
