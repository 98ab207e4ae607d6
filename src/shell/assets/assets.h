// Files compiled into the program: the read-only asset store (which holds exactly
// "assets/background.png"), the application icon "Icon-512.png" and the two fonts,
// and the PNG decoding that turns them into pixels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::shell::assets {

// Bytes that live in the program image for the whole run; never freed or written.
using Bytes = std::span<const unsigned char>;

// The asset store: only "assets/background.png" is in it; any other name gives nothing.
std::optional<Bytes> open(std::string_view name);

// "Icon-512.png", the application's icon (512 x 512 RGBA PNG).
Bytes appIcon();

// DejaVu Sans regular and bold (TrueType), embedded at build time. The bytes are
// read-only: a font atlas must be told not to own or free them.
Bytes fontRegular();
Bytes fontBold();

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, straight (not premultiplied) alpha
};

// Decodes PNG bytes into RGBA; anything that is not a whole, valid PNG is an error.
Result<Image> decodePng(Bytes png);

// The background picture: "assets/background.png" decoded, or, when it is missing or
// cannot be decoded, a 1 x 1 fully transparent black image. Never fails.
Image loadBackground();
// Same rule for given bytes (nullopt: the asset is missing).
Image backgroundFrom(std::optional<Bytes> png);

}  // namespace tw::shell::assets
