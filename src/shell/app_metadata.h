// The application's metadata, fixed when the program is built. The executable makes it
// and hands it to the window when it creates it.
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
    // PNG bytes of the application icon, the largest of the window's icons.
    std::span<const unsigned char> icon;
};

}  // namespace tw::shell
