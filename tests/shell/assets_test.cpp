#include "shell/assets/assets.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include "support/temp_dir.h"

namespace tw::shell::assets {
namespace {

using tw::test::readFile;

std::string_view asText(Bytes bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }
Bytes asBytes(std::string_view text) { return {reinterpret_cast<const unsigned char*>(text.data()), text.size()}; }

std::uint32_t be32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

void expectTransparentPixel(const Image& image) {
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.height, 1);
    EXPECT_EQ(image.rgba, (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// The committed pictures have the exact format and size the program is known by, and
// the padding that brings them to that size does not stop a decoder.
TEST(Assets, CommittedPicturesHaveTheirExactFormatAndSize) {
    struct Case {
        const char* name;
        const char* path;
        std::uint32_t width, height;
        int colourType;  // 2: RGB, 6: RGBA
        std::size_t bytes;
    };
    const Case cases[] = {
        {"background", TW_EMBED_BACKGROUND, 1536, 1024, 2, 2'960'329},
        {"icon", TW_EMBED_ICON, 512, 512, 6, 574'268},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = readFile(c.path);
        EXPECT_EQ(png.size(), c.bytes);
        ASSERT_GT(png.size(), 8u + 25u + 12u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        // IHDR comes first: length 13, then width, height, bit depth, colour type,
        // compression, filter, interlace.
        EXPECT_EQ(be32(png, 8), 13u);
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        EXPECT_EQ(be32(png, 16), c.width);
        EXPECT_EQ(be32(png, 20), c.height);
        EXPECT_EQ(png[24], 8) << "bit depth";
        EXPECT_EQ(png[25], c.colourType) << "colour type";
        EXPECT_EQ(png[28], 0) << "interlace";
        EXPECT_EQ(png.substr(png.size() - 12), std::string_view("\0\0\0\0IEND\xae\x42\x60\x82", 12));

        const Result<Image> image = decodePng(asBytes(png));
        ASSERT_TRUE(image.has_value()) << image.error().message();
        EXPECT_EQ(image->width, static_cast<int>(c.width));
        EXPECT_EQ(image->height, static_cast<int>(c.height));
    }
}

TEST(Assets, EmbeddedBytesAreTheFilesTheBuildWasGiven) {
    struct Case {
        const char* name;
        Bytes embedded;
        const char* path;
    };
    const std::optional<Bytes> background = open("assets/background.png");
    ASSERT_TRUE(background.has_value());
    const Case cases[] = {
        {"background", *background, TW_EMBED_BACKGROUND},
        {"icon", appIcon(), TW_EMBED_ICON},
        {"DejaVu Sans", fontRegular(), TW_EMBED_FONT_REGULAR},
        {"DejaVu Sans Bold", fontBold(), TW_EMBED_FONT_BOLD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = readFile(c.path);
        ASSERT_FALSE(file.empty());
        // Compare sizes first so a mismatch does not print megabytes.
        ASSERT_EQ(c.embedded.size(), file.size());
        EXPECT_TRUE(asText(c.embedded) == file);
    }
    EXPECT_FALSE(asText(fontRegular()) == asText(fontBold()));
    // Each painted icon is the theme's file of its size.
    const std::vector<Bytes> painted = paintedIcons();
    EXPECT_FALSE(painted.empty());
    for (const Bytes png : painted) {
        const Result<Image> image = decodePng(png);
        ASSERT_TRUE(image.has_value());
        const std::string path = std::string(TW_EMBED_ICON_DIR) + "/Icon-" + std::to_string(image->width) + ".png";
        SCOPED_TRACE(path);
        const std::string file = readFile(path);
        ASSERT_EQ(png.size(), file.size());
        EXPECT_TRUE(asText(png) == file);
    }
}

TEST(Assets, StoreHoldsOnlyTheBackground) {
    const char* const names[] = {
        "Icon-512.png",
        "assets/Icon-512.png",
        "background.png",
        "/assets/background.png",
        "./assets/background.png",
        "assets//background.png",
        "Assets/Background.png",
        "assets/background.png ",
        "assets/background",
        "assets/",
        "assets",
        "",
        "DejaVuSans.ttf",
        "assets/DejaVuSans.ttf",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(open(name).has_value());
    }
    // A name that only starts with the right one is not the right one.
    EXPECT_FALSE(open(std::string_view("assets/background.png\0x", 23)).has_value());
}

TEST(Assets, IconIsTransparentOutsideItsCrest) {
    const Result<Image> icon = decodePng(appIcon());
    ASSERT_TRUE(icon.has_value()) << icon.error().message();
    ASSERT_EQ(icon->width, 512);
    ASSERT_EQ(icon->height, 512);
    auto alpha = [&](int x, int y) { return icon->rgba[(static_cast<std::size_t>(y) * 512 + static_cast<std::size_t>(x)) * 4 + 3]; };
    for (const auto& [x, y] : {std::pair{0, 0}, {511, 0}, {0, 511}, {511, 511}}) EXPECT_EQ(alpha(x, y), 0);
    EXPECT_EQ(alpha(256, 256), 255);
}

TEST(Assets, BytesThatAreNotAWholePngAreAnError) {
    const std::string png = readFile(TW_EMBED_BACKGROUND);
    ASSERT_GT(png.size(), 100'000u);
    // Where the image data starts: just after IHDR.
    const std::size_t afterHeader = 8 + 25;
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", ""},
        {"text", "this is not a picture"},
        // A whole, valid 1 x 1 BMP: a picture, but not a PNG.
        {"a BMP", std::string("BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0"
                              "\x04\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\x20\x30\0",
                              58)},
        {"the PNG signature alone", png.substr(0, 8)},
        {"the header alone", png.substr(0, afterHeader)},
        {"cut inside the image data", png.substr(0, afterHeader + 5'000)},
        {"cut halfway", png.substr(0, png.size() / 2)},
        {"signature damaged", "\x89PNX" + png.substr(4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<Image> decoded = decodePng(asBytes(c.bytes));
        EXPECT_FALSE(decoded.has_value());
        if (!decoded) {
            EXPECT_NE(decoded.error().message(), "");
        }
    }
}

// The pictures' pages go back to the system after start-up; the bytes read the same.
TEST(Assets, ReleasedPagesReadTheSameBytesAgain) {
    const Bytes background = *open("assets/background.png");
    const std::string before = readFile(TW_EMBED_BACKGROUND);
    releasePages(background);
    releasePages(background.subspan(1, 10));  // less than a page: nothing to release
    EXPECT_EQ(asText(background), before);
}

TEST(Assets, TheFallbackPictureIsOneTransparentPixel) { expectTransparentPixel(transparentPixel()); }

// The decoder was stb_image; libpng replaced it because it decodes into the caller's
// buffer. On generated PNGs of every 8-bit colour type, whole and damaged, whatever
// libpng accepts stb_image accepts too, with the same pixels.
TEST(Assets, DecodesEveryPictureAsStbImageDid) {
    std::uint32_t state = 2024;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int accepted = 0, damagedRefused = 0;
    for (int round = 0; round < 60; ++round) {
        const int channels = 1 + round % 4;  // grey, grey + alpha, RGB, RGBA
        const int w = 1 + static_cast<int>(next() % 70), h = 1 + static_cast<int>(next() % 50);
        std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * static_cast<std::size_t>(channels));
        // Runs of one value as well as noise, so the encoder's filters and matches vary.
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<unsigned char>(next() % 3 == 0 ? 128 : next());
        }
        std::string png;
        ASSERT_NE(stbi_write_png_to_func(
                      [](void* out, void* data, int size) {
                          static_cast<std::string*>(out)->append(static_cast<const char*>(data),
                                                                 static_cast<std::size_t>(size));
                      },
                      &png, w, h, channels, pixels.data(), w * channels),
                  0);
        // Every third one damaged: cut short, or one byte changed.
        if (round % 3 == 1) png.resize(next() % png.size());
        if (round % 3 == 2) png[next() % png.size()] ^= static_cast<char>(1 + next() % 255);
        SCOPED_TRACE("round " + std::to_string(round));

        const Result<Image> ours = decodePng(asBytes(png));
        int sw = 0, sh = 0, sc = 0;
        unsigned char* theirs = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                                      static_cast<int>(png.size()), &sw, &sh, &sc, 4);
        if (ours) {
            ++accepted;
            ASSERT_NE(theirs, nullptr) << "stb_image refused what libpng decoded (" << png.size() << " bytes)";
            EXPECT_EQ(ours->width, sw);
            EXPECT_EQ(ours->height, sh);
            EXPECT_TRUE(std::equal(ours->rgba.begin(), ours->rgba.end(), theirs));
        } else if (round % 3 == 0) {
            ADD_FAILURE() << "a whole PNG was refused: " << ours.error().message();
        } else {
            ++damagedRefused;
        }
        stbi_image_free(theirs);
    }
    // Both kinds of input were seen.
    EXPECT_GE(accepted, 20);
    EXPECT_GT(damagedRefused, 10);
}

}  // namespace
}  // namespace tw::shell::assets
