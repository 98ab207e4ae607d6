#include "shell/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/theme.h"

namespace tw::shell {
namespace {

// A picture whose every pixel differs from its neighbours, so that a level handed out
// from the wrong place shows.
assets::Image noise(int w, int h) {
    assets::Image picture{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::uint32_t x = 12345;
    for (auto& byte : picture.rgba) {
        x = x * 1103515245u + 12345u;
        byte = static_cast<std::uint8_t>(x >> 24);
    }
    return picture;
}

std::vector<std::uint8_t> pixelsOf(const MipChain::Level& level) {
    return {level.rgba, level.rgba + static_cast<std::size_t>(level.width) * level.height * 4};
}

// The whole picture's decodes: how many, and whether one ran off the calling thread.
// Shared, since a decode made ahead may outlive the test's Background.
struct Decodes {
    std::atomic<int> calls{0};
    std::atomic<bool> offThread{false};
    std::thread::id caller = std::this_thread::get_id();
};

Background::DecodeWhole decodeOf(assets::Image picture, std::shared_ptr<Decodes> decodes) {
    return [picture = std::move(picture), decodes] {
        ++decodes->calls;
        if (std::this_thread::get_id() != decodes->caller) decodes->offThread = true;
        return buildMipChain(picture);
    };
}

// The picture is 600 x 400: its full-size level is read where it is drawn over more than
// 240 x 160 pixels.
constexpr Size kSmall{200, 150};
constexpr Size kLarge{400, 300};

enum class Got {
    Nothing,    // the texture holds what it needs
    BelowBase,  // the embedded levels, read in place, without level 0
    Whole,      // the whole picture, level 0 included
    WholeWithoutBase,  // the whole picture, the texture to leave out its level 0
    OneLevel,   // a picture of one level, all of it
};

TEST(BackgroundLevels, HandsOutTheLevelsThePictureNeedsAtEachSizeAndDecodesOnlyWhenNeeded) {
    const assets::Image picture = noise(600, 400);
    const std::vector<std::uint8_t> record = buildMipChain(picture).belowBaseBytes();
    const std::vector<std::uint8_t> unreadable(64, 'x');
    struct Step {
        Size drawn;
        Got want;
    };
    struct Case {
        const char* name;
        bool recordReadable;
        std::optional<Size> ahead;  // decodeAheadFor, before anything
        bool dropAfterFirst;        // dropDecodedAhead after the first step
        bool decodable;             // else the decode gives one transparent pixel
        std::vector<Step> steps;
        int decodes;
        bool decodedAside;
    };
    const Case cases[] = {
        {"drawn small, grown, shrunk and grown again", true, std::nullopt, false, true,
         {{kSmall, Got::BelowBase}, {kSmall, Got::Nothing}, {kLarge, Got::Whole}, {kSmall, Got::Nothing},
          {kLarge, Got::Nothing}},
         1, false},
        {"just below where level 0 is read, then just above", true, std::nullopt, false, true,
         {{{240, 160}, Got::BelowBase}, {{241, 160}, Got::Nothing}, {{241, 161}, Got::Whole}},
         1, false},
        {"nothing drawn yet (no size)", true, std::nullopt, false, true,
         {{{0, 0}, Got::BelowBase}, {kLarge, Got::Whole}}, 1, false},
        {"drawn large from the first frame", true, std::nullopt, false, true,
         {{kLarge, Got::Whole}, {kLarge, Got::Nothing}}, 1, false},
        {"decoded ahead for a large first frame", true, kLarge, false, true,
         {{kLarge, Got::Whole}, {kSmall, Got::Nothing}}, 1, true},
        {"decoded ahead, drawn small first, the decode taken on growing", true, kLarge, false, true,
         {{kSmall, Got::BelowBase}, {kLarge, Got::Whole}}, 1, true},
        {"decoded ahead and dropped unused: decoded again on growing", true, kLarge, true, true,
         {{kSmall, Got::BelowBase}, {kLarge, Got::Whole}}, 2, true},
        {"nothing decoded ahead for a small first frame", true, kSmall, false, true,
         {{kSmall, Got::BelowBase}}, 0, false},
        {"an unreadable record: the whole picture at once, decoded again to grow", false, kLarge, false, true,
         {{kSmall, Got::WholeWithoutBase}, {kLarge, Got::Whole}, {kLarge, Got::Nothing}}, 2, false},
        {"an unreadable record drawn large", false, std::nullopt, false, true,
         {{kLarge, Got::Whole}, {kLarge, Got::Nothing}}, 1, false},
        {"a picture that cannot be decoded either: one transparent level", false, std::nullopt, false, false,
         {{kSmall, Got::OneLevel}, {kLarge, Got::Nothing}}, 1, false},
        {"one transparent level before anything is drawn", false, std::nullopt, false, false,
         {{{0, 0}, Got::OneLevel}, {kLarge, Got::Nothing}}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decodes = std::make_shared<Decodes>();
        const std::span<const std::uint8_t> stored = c.recordReadable ? std::span(record) : std::span(unreadable);
        Background background(stored, decodeOf(c.decodable ? picture : assets::transparentPixel(), decodes));
        if (c.ahead) background.decodeAheadFor(*c.ahead);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const std::optional<TextureLevels> got = background.texture(step.drawn);
            if (i == 0 && c.dropAfterFirst) background.dropDecodedAhead();
            if (step.want == Got::Nothing) {
                EXPECT_FALSE(got.has_value());
                continue;
            }
            ASSERT_TRUE(got.has_value());
            const MipChain& chain = got->picture;
            if (step.want == Got::OneLevel) {
                ASSERT_EQ(chain.levelCount(), 1u);
                EXPECT_EQ(got->firstLevel, 0u);
                continue;
            }
            ASSERT_EQ(chain.levelCount(), 10u);
            EXPECT_EQ(chain.level(0).width, 600);
            EXPECT_EQ(chain.level(0).height, 400);
            EXPECT_EQ(pixelsOf(chain.level(1)), pixelsOf(buildMipChain(picture).level(1)));
            switch (step.want) {
            case Got::BelowBase:
                EXPECT_FALSE(chain.hasBase());
                EXPECT_EQ(got->firstLevel, 1u);
                EXPECT_EQ(chain.level(1).rgba, record.data() + 16) << "read in place";
                break;
            case Got::Whole:
            case Got::WholeWithoutBase:
                ASSERT_TRUE(chain.hasBase());
                EXPECT_EQ(pixelsOf(chain.level(0)), picture.rgba);
                EXPECT_EQ(got->firstLevel, step.want == Got::Whole ? 0u : 1u);
                break;
            case Got::Nothing:
            case Got::OneLevel: break;
            }
        }
        // A decode made ahead and dropped may still be running: wait for it.
        for (int i = 0; i < 500 && decodes->calls < c.decodes; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(decodes->calls, c.decodes);
        EXPECT_EQ(decodes->offThread, c.decodedAside);
    }
}

// Where the window's first frame reads the compiled-in picture's full-size level: from a
// content scale of about 1.13 up, at the initial size.
TEST(BackgroundLevels, TheFirstFrameReadsTheFullSizeLevelFromAScaleOfAbout113Up) {
    const struct {
        float scale;
        bool sampled;
    } cases[] = {{1.0f, false}, {1.12f, false}, {1.13f, true}, {1.25f, true}, {1.5f, true}, {2.0f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        const Size window{std::round(theme::kInitialWidth * c.scale), std::round(theme::kInitialHeight * c.scale)};
        const Rect drawn = contentArea(window, c.scale);
        EXPECT_EQ(baseLevelSampled(1536, 1024, drawn.w, drawn.h), c.sampled) << drawn.w << " x " << drawn.h;
    }
    EXPECT_FALSE(baseLevelSampled(1536, 1024, 0, 0)) << "nothing drawn reads nothing";
}

}  // namespace
}  // namespace tw::shell
