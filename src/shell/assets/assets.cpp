#include "shell/assets/assets.h"

#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "shell/assets/embedded.h"

namespace tw::shell::assets {
namespace {

constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A picture larger than this on either side is refused before any memory is taken
// for it; the background is 1536 pixels wide.
constexpr png_uint_32 kMaxSide = 16384;

// Whether the chunks, walked from the first, reach an IEND. libpng stops reading once it
// has every pixel, so a file cut inside or before its last chunk would pass for whole.
bool reachesEnd(Bytes png) {
    std::size_t at = sizeof kPngSignature;
    while (at + 8 <= png.size()) {
        const std::uint32_t length = static_cast<std::uint32_t>(png[at]) << 24 | static_cast<std::uint32_t>(png[at + 1]) << 16 |
                                     static_cast<std::uint32_t>(png[at + 2]) << 8 | png[at + 3];
        if (std::memcmp(png.data() + at + 4, "IEND", 4) == 0) return true;
        at += 12 + static_cast<std::size_t>(length);  // length, type, data, CRC
    }
    return false;
}

}  // namespace

std::optional<Bytes> open(std::string_view name) {
    if (name == kBackgroundName) return embedded::background();
    return std::nullopt;
}

Bytes appIcon() { return embedded::icon(); }
std::vector<Bytes> paintedIcons() { return embedded::paintedIcons(); }
Bytes fontRegular() { return embedded::dejaVuSans(); }
Bytes fontBold() { return embedded::dejaVuSansBold(); }

void releasePages(Bytes bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = (begin + bytes.size()) / page * page;
    // Only a hint: if it fails the pages simply stay.
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Image transparentPixel() { return Image{1, 1, {0, 0, 0, 0}}; }

// libpng's simplified reader: it decodes row by row straight into the caller's buffer,
// with no copy of the whole inflated stream beside it, and converts any PNG colour type
// and bit depth to 8-bit RGBA.
Error decodePngInto(Bytes png, const PixelPlace& place) {
    if (png.size() < sizeof kPngSignature || std::memcmp(png.data(), kPngSignature, sizeof kPngSignature) != 0) {
        return Error::failure("decode png: not a PNG image");
    }
    if (!reachesEnd(png)) return Error::failure("decode png: the image is cut short");
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
        return Error::failure(std::string("decode png: ") + image.message);
    }
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return Error::failure("decode png: image too large");
    }
    image.format = PNG_FORMAT_RGBA;
    std::uint8_t* pixels = place(static_cast<int>(image.width), static_cast<int>(image.height));
    if (pixels == nullptr) {
        png_image_free(&image);
        return Error::failure("decode png: no room for the pixels");
    }
    // A stride of 0 means rows packed one after the other.
    // It frees what it allocated, on success and on failure.
    if (png_image_finish_read(&image, nullptr, pixels, 0, nullptr) == 0) {
        return Error::failure(std::string("decode png: ") + image.message);
    }
    // Warnings (an unknown chunk, a bad CRC in an ancillary one) leave the pixels whole.
    return {};
}

Result<Image> decodePng(Bytes png) {
    Image image;
    Error err = decodePngInto(png, [&image](int width, int height) {
        image.width = width;
        image.height = height;
        image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        return image.rgba.data();
    });
    if (err.failed()) return fail(std::move(err));
    return image;
}

}  // namespace tw::shell::assets
