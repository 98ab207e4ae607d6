// Files compiled into the program: the read-only asset store (which holds exactly
// "assets/background.png"), the application icon "Icon-512.png" and its smaller
// paintings, and the two fonts,
// and the PNG decoding that turns them into pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tw::shell::assets {

// Bytes that live in the program image for the whole run; never freed or written.
using Bytes = std::span<const unsigned char>;

// The name of the background picture in the asset store.
inline constexpr std::string_view kBackgroundName = "assets/background.png";

// The asset store: only "assets/background.png" is in it; any other name gives nothing.
std::optional<Bytes> open(std::string_view name);

// "Icon-512.png", the application's icon (512 x 512 RGBA PNG).
Bytes appIcon();

// The application icon as painted for the sizes a task bar or window list asks for (16,
// 32, 48, 64, 128 and 256 square), smallest first: sharper than a reduction of the large
// one, and nothing to compute at start-up.
std::vector<Bytes> paintedIcons();

// DejaVu Sans regular and bold (TrueType), embedded at build time. The bytes are
// read-only: a font atlas must be told not to own or free them.
Bytes fontRegular();
Bytes fontBold();

// Hands the memory pages that lie wholly inside `bytes` back to the system. The bytes
// stay readable: the pages are read in again from the program file if they are touched.
// For compiled-in files that are read once at start-up (the pictures), so that they do
// not stay resident for the whole run.
void releasePages(Bytes bytes);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, straight (not premultiplied) alpha
};

// Decodes PNG bytes into RGBA; anything that is not a whole, valid PNG is an error.
Result<Image> decodePng(Bytes png);

// Where decoded pixels go: given the picture's size, a buffer of width * height * 4
// bytes (rows packed, straight alpha), or null to refuse. Called at most once, after
// the header has been read and before any pixel is decoded.
using PixelPlace = std::function<std::uint8_t*(int width, int height)>;

// decodePng into a buffer of the caller's, so that a large picture is decoded where it
// is used, without a copy. On failure the buffer may hold part of the picture.
Error decodePngInto(Bytes png, const PixelPlace& place);

// The picture used when the background is missing or cannot be decoded: 1 x 1, fully
// transparent black.
Image transparentPixel();

}  // namespace tw::shell::assets
