/*
 * Checks how a picture is reduced to a chain of ever smaller levels, and how the background and
 * the window icon are made from embedded PNGs. Expected bytes are worked out by hand or come from
 * simpleHalve, a plain second implementation run on generated noise. The background has two routes
 * to its levels: decoding the PNG, or reading a record that holds the levels below full size but
 * not the full-size pixels. A refused record must lead back to decoding, and an undecodable
 * background to one transparent pixel.
 */
#include "shell/picture.h"

#include "shell/background.h"
#include "shell/background_levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tw::shell {
namespace {

// Alpha gets the same value as the colours, so one number checks all four channels. The cast comes
// first so that the product is not computed in int.
assets::Image solid(int w, int h, std::uint8_t value) {
    return {w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, value)};
}

// A level's pixels as a vector, for comparisons.
std::vector<std::uint8_t> pixelsOf(const MipChain::Level& level) {
    // Needs a level with pixels: level 0 of a chain read from a record has a null rgba, so tests
    // of such chains call this from level 1 on.
    return {level.rgba, level.rgba + static_cast<std::size_t>(level.width) * level.height * 4};
}

// Sides halve rounding down and stop at 1. The list of sizes is compared as a whole, so a missing
// or an extra level fails too.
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
        for (std::size_t i = 0; i < chain.levelCount(); ++i) {
            const MipChain::Level level = chain.level(i);
            got.emplace_back(level.width, level.height);
            for (auto v : pixelsOf(level)) ASSERT_EQ(v, 7);  // a flat picture stays flat
        }
        EXPECT_EQ(got, c.want);
    }
}

TEST(MipChain, AveragesEachChannelOverTheBlockRoundingToNearest) {
    // 2 x 2 RGBA pixels -> 1 pixel.
    const assets::Image picture{2, 2, {
        0, 10, 255, 255,   1, 20, 255, 0,
        0, 30, 0, 255,     2, 41, 0, 0,
    }};
    const MipChain chain = buildMipChain(picture);
    ASSERT_EQ(chain.levelCount(), 2u);
    EXPECT_EQ(pixelsOf(chain.level(0)), picture.rgba);
    // (0+1+0+2)/4 = 0.75 -> 1; (10+20+30+41)/4 = 25.25 -> 25; 510/4 = 127.5 -> 128.
    EXPECT_EQ(pixelsOf(chain.level(1)), (std::vector<std::uint8_t>{1, 25, 128, 128}));
}

TEST(MipChain, ASideOfOnePixelAveragesOnlyWhatThereIs) {
    // Only two pixels exist to average, so the divisor is 2: (100 + 201 + 1) / 2 = 151, and for
    // alpha (255 + 255 + 1) / 2 = 255.
    const MipChain chain = buildMipChain({1, 2, {100, 100, 100, 255, 201, 201, 201, 255}});
    ASSERT_EQ(chain.levelCount(), 2u);
    EXPECT_EQ(pixelsOf(chain.level(1)), (std::vector<std::uint8_t>{151, 151, 151, 255}));
}

// A pseudo-random image: every block of a reduction differs from its neighbours.
assets::Image noise(int w, int h, std::uint32_t seed) {
    assets::Image image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::uint32_t state = seed;
    for (std::uint8_t& v : image.rgba) {
        // Relies on unsigned arithmetic wrapping at 32 bits. The top byte is used because the low
        // bits of such a generator repeat after short periods.
        state = state * 1664525u + 1013904223u;
        v = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

// The chain as first written: each level a picture of its own, every pixel clamped
// into the level above; the in-place chain must give the same bytes.
assets::Image simpleHalve(const assets::Image& src) {
    assets::Image dst{std::max(1, src.width / 2), std::max(1, src.height / 2), {}};
    dst.rgba.resize(static_cast<std::size_t>(dst.width) * dst.height * 4);
    for (int y = 0; y < dst.height; ++y) {
        // Clamping takes effect just for a source side of 1, where both indices become 0. A longer
        // odd side loses its last row or column: from width 5 the two target pixels read columns 0
        // to 3.
        const int y0 = std::min(2 * y, src.height - 1), y1 = std::min(2 * y + 1, src.height - 1);
        for (int x = 0; x < dst.width; ++x) {
            const int x0 = std::min(2 * x, src.width - 1), x1 = std::min(2 * x + 1, src.width - 1);
            // n counts the distinct source pixels, 4, 2 or 1, and matches the number of terms
            // added to sum below, so a clamped pixel is not counted twice.
            const int n = (x1 != x0 ? 2 : 1) * (y1 != y0 ? 2 : 1);
            for (int c = 0; c < 4; ++c) {
                auto at = [&](int px, int py) { return src.rgba[(static_cast<std::size_t>(py) * src.width + px) * 4 + c]; };
                int sum = at(x0, y0);
                if (x1 != x0) sum += at(x1, y0);
                if (y1 != y0) sum += at(x0, y1);
                if (x1 != x0 && y1 != y0) sum += at(x1, y1);
                // Adding n / 2 before the division rounds to nearest, halves upwards: a sum of 510
                // over four pixels gives 512 / 4 = 128.
                dst.rgba[(static_cast<std::size_t>(y) * dst.width + x) * 4 + c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return dst;
}

TEST(MipChain, EqualsTheLevelByLevelReductionOnGeneratedPictures) {
    std::uint32_t seed = 7;
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{
             {1, 1}, {2, 1}, {1, 7}, {3, 3}, {5, 2}, {17, 9}, {64, 64}, {100, 37}, {255, 3}, {301, 203}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        assets::Image want = noise(w, h, ++seed);
        const MipChain chain = buildMipChain(want);
        for (std::size_t i = 0; i < chain.levelCount(); ++i) {
            const MipChain::Level level = chain.level(i);
            ASSERT_EQ(level.width, want.width) << "level " << i;
            ASSERT_EQ(level.height, want.height) << "level " << i;
            ASSERT_EQ(pixelsOf(level), want.rgba) << "level " << i;
            if (i + 1 < chain.levelCount()) want = simpleHalve(want);
        }
        // Catches a chain that stops early: 17 x 9 goes to 8 x 4, 4 x 2, 2 x 1 and 1 x 1, and
        // ending at 2 x 1 would leave a product of 2.
        EXPECT_EQ(want.width * want.height, 1);
    }
}

TEST(Background, DecodesOpaqueAtItsFullSizeWithItsLevels) {
    const MipChain chain = loadBackground();
    ASSERT_EQ(chain.levelCount(), 11u);
    const MipChain::Level picture = chain.level(0);
    ASSERT_EQ(picture.width, 1536);
    ASSERT_EQ(picture.height, 1024);
    const std::vector<std::uint8_t> rgba = pixelsOf(picture);
    std::size_t translucent = 0;
    // Starts at 3 to visit the alpha bytes. Counting first gives one failure message instead of
    // one for each of up to 1,572,864 pixels.
    for (std::size_t i = 3; i < rgba.size(); i += 4) translucent += rgba[i] != 255;
    EXPECT_EQ(translucent, 0u);
    // A picture, not a flat fill.
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        colours.insert(static_cast<std::uint32_t>(rgba[i] << 16 | rgba[i + 1] << 8 | rgba[i + 2]));
    }
    EXPECT_GT(colours.size(), 10'000u);
    // The levels are the reduction of the decoded picture.
    const Result<assets::Image> decoded = assets::decodePng(*assets::open(assets::kBackgroundName));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(rgba, decoded->rgba);
    EXPECT_EQ(pixelsOf(chain.level(1)), simpleHalve(*decoded).rgba);
}

// What the build embedded is what the program computes from the embedded PNG: the same
// sizes and, level by level, the same bytes.
TEST(BackgroundBelowBase, TheEmbeddedLevelsEqualTheLevelsBuiltFromTheDecodedPicture) {
    const std::optional<MipChain> embedded = MipChain::belowBaseFrom(embeddedBackgroundLevels());
    ASSERT_TRUE(embedded.has_value());
    EXPECT_FALSE(embedded->hasBase());
    // Level 0 keeps its size but has no pixels, so its sides are compared on their own and the
    // loop below starts at 1.
    EXPECT_EQ(embedded->level(0).rgba, nullptr);
    const MipChain built = loadBackground();
    ASSERT_TRUE(built.hasBase());
    ASSERT_EQ(embedded->levelCount(), built.levelCount());
    EXPECT_EQ(embedded->level(0).width, built.level(0).width);
    EXPECT_EQ(embedded->level(0).height, built.level(0).height);
    for (std::size_t i = 1; i < built.levelCount(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(embedded->level(i).width, built.level(i).width);
        ASSERT_EQ(embedded->level(i).height, built.level(i).height);
        EXPECT_EQ(pixelsOf(embedded->level(i)), pixelsOf(built.level(i)));
    }
    // Read in place, not copied.
    EXPECT_GE(embedded->level(1).rgba, embeddedBackgroundLevels().data());
    // Together with the lower bound this puts the pointer inside the embedded bytes. A buffer
    // given to belowBaseFrom therefore has to outlive the chain.
    EXPECT_LT(embedded->level(1).rgba, embeddedBackgroundLevels().data() + embeddedBackgroundLevels().size());
}

TEST(BackgroundBelowBase, TheRecordGivesBackEveryLevelBelowFullSizeOnGeneratedPictures) {
    std::uint32_t seed = 40;
    // 1 x 1 is not among the sizes: it has no level below full size, and the next test expects its
    // record to be refused.
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{2, 1}, {1, 7}, {3, 3}, {17, 9}, {100, 37}, {301, 203}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const MipChain whole = buildMipChain(noise(w, h, ++seed));
        const std::vector<std::uint8_t> record = whole.belowBaseBytes();
        const std::optional<MipChain> read = MipChain::belowBaseFrom(record);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->levelCount(), whole.levelCount());
        EXPECT_EQ(read->level(0).width, w);
        EXPECT_EQ(read->level(0).height, h);
        for (std::size_t i = 1; i < whole.levelCount(); ++i) {
            EXPECT_EQ(pixelsOf(read->level(i)), pixelsOf(whole.level(i))) << "level " << i;
        }
        // Written again from the chain read in place: the same record.
        EXPECT_EQ(read->belowBaseBytes(), record);
    }
}

TEST(BackgroundBelowBase, ARecordThatIsNotExactlyRightFallsBackToDecodingThePicture) {
    // Below 6 x 4 lie 3 x 2 and 1 x 1, which is 28 bytes of pixels. Sides that need another
    // amount, such as 8 x 4 with 32 + 8 + 4 = 44 bytes, must be refused.
    const std::vector<std::uint8_t> good = buildMipChain(noise(6, 4, 3)).belowBaseBytes();
    ASSERT_TRUE(MipChain::belowBaseFrom(good).has_value());
    // Changes one byte of a copy, so such a case differs from the accepted record in one place and
    // its refusal has one cause. at() throws for an offset beyond the record.
    const auto with = [&good](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> bytes = good;
        bytes.at(at) = value;
        return bytes;
    };
    const auto cut = [&good](std::size_t size) { return std::vector<std::uint8_t>(good.begin(), good.begin() + size); };
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"empty", {}},
        {"part of the header", cut(11)},
        {"the header alone", cut(16)},
        {"one byte short", cut(good.size() - 1)},
        {"one byte over", longer},
        {"another tag", with(0, 'X')},
        {"another version", with(7, 2)},
        {"a wider picture", with(8, 8)},
        {"a taller picture", with(12, 9)},
        {"no width", with(8, 0)},
        {"a width beyond any picture", with(11, 0x80)},
        {"a single pixel", with(12, 1)},
        {"the whole chain's record of nothing", buildMipChain(noise(1, 1, 5)).belowBaseBytes()},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(MipChain::belowBaseFrom(bytes).has_value());
        // The background is then decoded: whole, as loadBackground gives it.
        Background background(bytes, loadBackground);
        // The size asked for is far below the picture's, yet full-size pixels must be there. A
        // chain read from a record has none, so hasBase shows that the picture was decoded.
        const std::optional<TextureLevels> levels = background.texture({200, 100});
        ASSERT_TRUE(levels.has_value());
        ASSERT_TRUE(levels->picture.hasBase());
        ASSERT_EQ(levels->picture.levelCount(), 11u);
        EXPECT_EQ(levels->picture.level(0).width, 1536);
    }
}

// A failed ASSERT returns from this helper but not from its caller, so the caller's remaining
// cases still run. The first one keeps level(0) from being read in an empty chain.
void expectTransparentPixel(const MipChain& chain) {
    ASSERT_EQ(chain.levelCount(), 1u);
    EXPECT_EQ(chain.level(0).width, 1);
    EXPECT_EQ(chain.level(0).height, 1);
    EXPECT_EQ(pixelsOf(chain.level(0)), (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(Background, BytesThatAreNotAWholePngOrNoneFallBackToATransparentPixel) {
    const assets::Bytes real = *assets::open(assets::kBackgroundName);
    const std::string png(reinterpret_cast<const char*>(real.data()), real.size());
    // The cuts fall after the 8-byte signature, after the 25-byte IHDR chunk and further on, so
    // the input ends at different stages of decoding. The last case changes one signature byte and
    // keeps the rest.
    const std::string cases[] = {
        "",
        "this is not a picture",
        png.substr(0, 8),
        png.substr(0, 8 + 25),
        png.substr(0, 8 + 25 + 5'000),
        png.substr(0, png.size() / 2),
        "\x89PNX" + png.substr(4),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        expectTransparentPixel(
            backgroundFrom(assets::Bytes{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()}));
    }
    expectTransparentPixel(backgroundFrom(std::nullopt));
    expectTransparentPixel(backgroundFrom(assets::open("assets/missing.png")));
}

// Each size as the X property holds it: width, height, then 0xAARRGGBB per pixel, the
// same pixels as the PNG decoded on its own.
TEST(WindowIconProperty, ThePaintedSizesSmallestFirstThenTheApplicationIcon) {
    const std::vector<std::uint32_t> property = windowIconProperty(assets::appIcon());
    std::vector<assets::Bytes> files = assets::paintedIcons();
    files.push_back(assets::appIcon());
    std::vector<int> sides;
    std::size_t at = 0;
    for (assets::Bytes png : files) {
        const Result<assets::Image> image = assets::decodePng(png);
        ASSERT_TRUE(image.has_value());
        // at is the index of the next unread value. The size is checked before the reads here and
        // again before the pixels, so a short property fails instead of being read past its end.
        ASSERT_LE(at + 2, property.size());
        EXPECT_EQ(property[at], static_cast<std::uint32_t>(image->width));
        EXPECT_EQ(property[at + 1], static_cast<std::uint32_t>(image->height));
        sides.push_back(image->width);
        at += 2;
        const std::size_t pixels = static_cast<std::size_t>(image->width) * image->height;
        ASSERT_LE(at + pixels, property.size());
        std::size_t differing = 0;
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* p = &image->rgba[i * 4];
            // Each byte is widened before its shift, since an alpha of 128 or more shifted by 24
            // would not fit a signed int. Opaque red, 255 0 0 255, becomes 0xFFFF0000.
            const std::uint32_t want = std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 |
                                       std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
            differing += property[at + i] != want;
        }
        EXPECT_EQ(differing, 0u) << image->width;
        at += pixels;
    }
    EXPECT_EQ(at, property.size());
    EXPECT_EQ(sides, (std::vector<int>{16, 32, 48, 64, 128, 256, 512}));
    // An icon that cannot be decoded is left out, also one that fails halfway, after its
    // place in the property was made; the painted ones stay.
    const unsigned char junk[] = {1, 2, 3};
    const assets::Bytes whole = assets::appIcon();
    for (const assets::Bytes bad : {assets::Bytes(junk), whole.first(whole.size() / 2)}) {
        const std::vector<std::uint32_t> painted = windowIconProperty(bad);
        // The missing icon takes 2 + 512 * 512 = 262,146 values with it. It was the last entry, so
        // what remains must equal the start of the full property.
        EXPECT_EQ(painted.size(), property.size() - 2 - 512 * 512);
        EXPECT_TRUE(std::equal(painted.begin(), painted.end(), property.begin()));
    }
}

}  // namespace
}  // namespace tw::shell
