#include "shell/assets/assets.h"

#include <climits>
#include <cstring>
#include <string>

#include <stb_image.h>

#include "shell/assets/embedded.h"

namespace tw::shell::assets {
namespace {

constexpr std::string_view kBackgroundName = "assets/background.png";
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

Image transparentPixel() { return Image{1, 1, {0, 0, 0, 0}}; }

}  // namespace

std::optional<Bytes> open(std::string_view name) {
    if (name == kBackgroundName) return embedded::background();
    return std::nullopt;
}

Bytes appIcon() { return embedded::icon(); }
Bytes fontRegular() { return embedded::dejaVuSans(); }
Bytes fontBold() { return embedded::dejaVuSansBold(); }

Result<Image> decodePng(Bytes png) {
    // stb_image also reads JPEG, GIF, BMP and more; only PNG is asked for here.
    if (png.size() < sizeof kPngSignature || std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
        return fail("decode png: not a PNG image");
    }
    if (png.size() > static_cast<std::size_t>(INT_MAX)) return fail("decode png: image too large");
    int width = 0, height = 0, channels = 0;
    unsigned char* pixels =
        stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, STBI_rgb_alpha);
    if (pixels == nullptr) return fail(std::string("decode png: ") + stbi_failure_reason());
    const auto size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    Image image{width, height, std::vector<std::uint8_t>(pixels, pixels + size)};
    stbi_image_free(pixels);
    return image;
}

Image backgroundFrom(std::optional<Bytes> png) {
    if (!png) return transparentPixel();
    Result<Image> image = decodePng(*png);
    if (!image) return transparentPixel();
    return std::move(*image);
}

Image loadBackground() { return backgroundFrom(open(kBackgroundName)); }

}  // namespace tw::shell::assets
