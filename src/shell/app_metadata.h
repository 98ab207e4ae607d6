// The application's metadata, registered at program load (before main) by the
// executable and read when the window is created.
#pragma once

#include <span>
#include <string_view>

namespace tw::shell {

struct AppMetadata {
    // Reverse-domain identifier; also the window's X11 class and instance name.
    std::string_view identifier;
    std::string_view displayName;
    std::string_view version;
    int build = 0;
    bool release = false;
    // PNG bytes of the application icon, used as the window's icon.
    std::span<const unsigned char> icon;
};

// Keeps `metadata` for the window. Meant for a static registration object; the views
// must stay valid for the whole process.
void registerAppMetadata(const AppMetadata& metadata);

// What was registered; all empty when nothing was.
const AppMetadata& appMetadata();

}  // namespace tw::shell
