/*
 * Hands out the build's settings, each function returning one TW_ macro as a view.
 */
#include "core/build_config.h"

namespace tw::build {

std::string_view downloadBase() { return TW_DOWNLOAD_BASE; }
std::string_view caFile() { return TW_CA_FILE; }
std::string_view version() { return TW_VERSION; }
std::string_view fetchModule() { return TW_FETCH_MODULE; }

}  // namespace tw::build
