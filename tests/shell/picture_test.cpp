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

}  // namespace
}  // namespace tw::shell
