// The background picture prepared for drawing: the decoded picture and its smaller
// versions (a mipmap chain), computed on the CPU so that any thread can do the work
// while the window is being created; and the window's icons. Software OpenGL makes its
// own chain slowly, and the levels made here are the same on every driver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "shell/assets/assets.h"

namespace tw::shell {

// Whether a picture of `width` x `height` texels drawn stretched over `drawnWidth` x
// `drawnHeight` pixels,
// with trilinear filtering, may read its level 0. That level is sampled only where the
// level of detail is below 1, that is where the picture is drawn at more than half its
// size along both axes (the scale factor, texels per pixel along the axis that shrinks
// most, is under 2). The answer is yes already below 2.5, a margin for the drivers'
// approximations of the level of detail. Nothing drawn reads nothing.
bool baseLevelSampled(int width, int height, float drawnWidth, float drawnHeight);

// The picture and every level below it in one buffer, so that decoding writes level 0
// in place and each next level is made from the one before without a copy. Moved, never
// copied; dropping it gives the memory back.
class MipChain {
public:
    struct Level {
        int width = 0;
        int height = 0;
        const std::uint8_t* rgba = nullptr;  // width * height * 4 bytes, straight alpha
    };

    MipChain() = default;
    // Room for a `width` x `height` picture and its levels. Level 0 is to be filled
    // through base(), then reduce() makes the others.
    MipChain(int width, int height);

    // The levels below level 0 as belowBaseBytes() wrote them, read in place: nothing is
    // copied or computed, and `stored` must outlive the chain. Level 0 keeps its size but
    // has no pixels (hasBase() is false). Nothing when the bytes are not exactly such a
    // record (wrong tag, sizes, or length), or when the picture has no level below 0.
    static std::optional<MipChain> belowBaseFrom(std::span<const std::uint8_t> stored);
    // Levels 1 and below of a whole chain, behind a 16-byte header (a tag, then the
    // width and height of level 0 as 32-bit little-endian numbers): what the build embeds
    // so that start-up neither decodes the picture nor reduces it.
    std::vector<std::uint8_t> belowBaseBytes() const;

    // Null in a chain read by belowBaseFrom.
    std::uint8_t* base() { return owned_.get(); }
    bool hasBase() const { return hasBase_; }
    // Makes levels 1 and below from level 0: each pixel is the mean of the 2 x 2 pixels
    // of the level above it (2 x 1 or 1 x 2 once one side is down to a single pixel),
    // each channel rounded to nearest. An odd last row or column is left out of the
    // level below, as usual for mipmaps.
    void reduce();

    // Level 0 is the picture itself; each next level halves both sides (rounding down,
    // never below 1) down to 1 x 1. None when empty. Level 0's rgba is null when
    // hasBase() is false.
    std::size_t levelCount() const { return sizes_.size(); }
    Level level(std::size_t index) const;

private:
    struct Placed {
        int width;
        int height;
        std::size_t offset;  // into pixels_
    };
    // The sizes of a `width` x `height` picture's levels, placed one after the other from
    // level `first` on; returns the bytes they take.
    std::size_t place(int width, int height, std::size_t first);

    std::vector<Placed> sizes_;
    std::unique_ptr<std::uint8_t[]> owned_;
    const std::uint8_t* pixels_ = nullptr;  // owned_, or the stored levels
    bool hasBase_ = true;
};

// The chain of a decoded picture (a copy of it and its levels).
MipChain buildMipChain(const assets::Image& picture);

// `png` decoded and reduced; an error when it is not a whole, valid PNG.
Result<MipChain> decodeMipChain(assets::Bytes png);

// The background picture ready for the texture: `png` decoded and reduced, or, when it is
// missing (nullopt) or cannot be decoded, the 1 x 1 transparent picture. Never fails.
MipChain backgroundFrom(std::optional<assets::Bytes> png);
// The same for "assets/background.png" from the asset store.
MipChain loadBackground();

// The window's icon as the X property _NET_WM_ICON holds it: for each size, smallest
// first (the painted sizes, 16 to 256, then `appIcon` itself), its width, its height and
// its pixels row by row as 0xAARRGGBB. One that cannot be decoded is left out. Each is
// decoded straight into the property, which is sized up front: nothing but the property
// is held.
std::vector<std::uint32_t> windowIconProperty(assets::Bytes appIcon);

}  // namespace tw::shell
