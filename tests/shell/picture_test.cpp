#include "shell/picture.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tw::shell {
namespace {

assets::Image solid(int w, int h, std::uint8_t value) {
    return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, value)};
}

TEST(MipChain, HalvesBothSidesDownToOnePixel) {
    struct Case {
        const char* name;
        int w, h;
        std::vector<std::pair<int, int>> want;
    };
    const Case cases[] = {
        {"background", 1536, 1024,
         {{1536, 1024}, {768, 512}, {384, 256}, {192, 128}, {96, 64}, {48, 32}, {24, 16}, {12, 8}, {6, 4}, {3, 2},
          {1, 1}}},
        {"odd sides", 5, 3, {{5, 3}, {2, 1}, {1, 1}}},
        {"tall", 1, 4, {{1, 4}, {1, 2}, {1, 1}}},
        {"the transparent fallback", 1, 1, {{1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MipChain chain = buildMipChain(solid(c.w, c.h, 7));
        std::vector<std::pair<int, int>> got;
        for (const auto& level : chain.levels) {
            got.emplace_back(level.width, level.height);
            EXPECT_EQ(level.rgba.size(), static_cast<std::size_t>(level.width) * level.height * 4);
            for (auto v : level.rgba) ASSERT_EQ(v, 7);  // a flat picture stays flat
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(MipChain, AveragesEachChannelOverTheBlockRoundingToNearest) {
    // 2 x 2 RGBA pixels -> 1 pixel.
    assets::Image picture{2, 2, {
        0, 10, 255, 255,   1, 20, 255, 0,
        0, 30, 0, 255,     2, 41, 0, 0,
    }};
    const MipChain chain = buildMipChain(std::move(picture));
    ASSERT_EQ(chain.levels.size(), 2u);
    // (0+1+0+2)/4 = 0.75 -> 1; (10+20+30+41)/4 = 25.25 -> 25; 510/4 = 127.5 -> 128.
    EXPECT_EQ(chain.levels[1].rgba, (std::vector<std::uint8_t>{1, 25, 128, 128}));
}

TEST(MipChain, ASideOfOnePixelAveragesOnlyWhatThereIs) {
    assets::Image picture{1, 2, {100, 100, 100, 255, 201, 201, 201, 255}};
    const MipChain chain = buildMipChain(std::move(picture));
    ASSERT_EQ(chain.levels.size(), 2u);
    EXPECT_EQ(chain.levels[1].rgba, (std::vector<std::uint8_t>{151, 151, 151, 255}));
}

// A pseudo-random opaque image: every block of a reduction differs from its neighbours.
assets::Image noise(int w, int h, std::uint8_t alpha) {
    assets::Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.rgba.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        image.rgba[i] = i % 4 == 3 ? alpha : static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

TEST(ScaleDown, AnOpaqueImageByAWholeFactorGivesTheMeanOfEachBlock) {
    const assets::Image src = noise(64, 32, 255);
    const assets::Image dst = scaleDown(src, 8, 4);
    ASSERT_EQ(dst.width, 8);
    ASSERT_EQ(dst.height, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            for (int c = 0; c < 4; ++c) {
                int sum = 0;
                for (int sy = 0; sy < 8; ++sy) {
                    for (int sx = 0; sx < 8; ++sx) sum += src.rgba[((y * 8 + sy) * 64 + x * 8 + sx) * 4 + c];
                }
                EXPECT_NEAR(dst.rgba[(y * 8 + x) * 4 + c], sum / 64.0, 0.5) << x << "," << y << " channel " << c;
            }
        }
    }
}

TEST(ScaleDown, TransparentPixelsLendNoColourAndPartialPixelsCountByTheirShare) {
    // Opaque red beside transparent black: half as opaque, still fully red.
    const assets::Image edge{2, 1, {255, 0, 0, 255, 0, 0, 0, 0}};
    EXPECT_EQ(scaleDown(edge, 1, 1).rgba, (std::vector<std::uint8_t>{255, 0, 0, 128}));
    // 3 -> 2 pixels: the middle pixel is split half and half between the two.
    const assets::Image row{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 240, 240, 240, 255}};
    EXPECT_EQ(scaleDown(row, 2, 1).rgba, (std::vector<std::uint8_t>{30, 30, 30, 255, 190, 190, 190, 255}));
    // A size that is no whole fraction of the source keeps a flat colour flat.
    const assets::Image flat = scaleDown(solid(512, 512, 200), 48, 48);
    for (std::uint8_t v : flat.rgba) ASSERT_EQ(v, 200);
}

TEST(WindowIconSet, SmallSizesFirstThenTheIconItself) {
    const assets::Image icon = noise(512, 512, 255);
    const std::vector<assets::Image> set = windowIconSet(icon);
    std::vector<int> sides;
    for (const assets::Image& image : set) {
        EXPECT_EQ(image.width, image.height);
        EXPECT_EQ(image.rgba.size(), static_cast<std::size_t>(image.width) * image.height * 4);
        sides.push_back(image.width);
    }
    EXPECT_EQ(sides, (std::vector<int>{16, 32, 48, 64, 128, 256, 512}));
    EXPECT_EQ(set.back().rgba, icon.rgba);
}

}  // namespace
}  // namespace tw::shell
