// The background picture as the window's texture needs it, and the rule for which of its
// levels that is.
//
// Drawn at less than about half its size (baseLevelSampled), the picture reads none of
// its full-size level, which is three quarters of the chain: the texture then holds only
// the levels below it, which the build made and embedded (background_levels.h), and the
// first frame needs neither a decode nor a reduction. Only the PNG has the full-size
// level. It is decoded once the picture is drawn large enough to read it, or ahead, on a
// thread of its own while the window is being made, when the first frame will already.
// Display-free: the window uploads what texture() hands out. UI thread, except where said.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <span>

#include "shell/layout.h"
#include "shell/picture.h"

namespace tw::shell {

// What a texture is to hold: `picture`'s levels from `firstLevel` down, level
// `firstLevel` becoming the texture's level 0. An empty picture: no texture.
struct TextureLevels {
    MipChain picture;
    std::size_t firstLevel = 0;
};

class Background {
public:
    // The whole picture, level 0 and all: its PNG decoded and reduced (or what stands in
    // for a picture that cannot be decoded). Called on any thread.
    using DecodeWhole = std::function<MipChain()>;

    // `belowBase`: the picture's levels below full size as MipChain::belowBaseFrom reads
    // them, in place (it must outlive this). When they are not such a record, the whole
    // picture is decoded instead, as if the texture had always needed it.
    Background(std::span<const std::uint8_t> belowBase, DecodeWhole decodeWhole);
    Background(Background&&) = default;
    Background& operator=(Background&&) = default;

    // Before the first texture, with the area the first frame will draw the picture over:
    // when that reads the full-size level, the whole picture is decoded on a thread of its
    // own, for texture() to take.
    void decodeAheadFor(Size drawn);

    // The levels to upload so that the picture can be drawn over `drawn` pixels, when the
    // texture does not hold them yet; nothing when it does. The first call gives the
    // levels below full size, or the whole picture when `drawn` reads its level 0. Once
    // the picture is drawn large enough, the whole picture, once: a texture that has the
    // full-size level keeps it, also when the window shrinks again.
    std::optional<TextureLevels> texture(Size drawn);

    // Drops a picture decoded ahead that no texture took (content never set), so that it
    // is not held for the whole run; should the window grow later, it is decoded again.
    // A decode still running finishes on its own and is dropped then.
    void dropDecodedAhead() { decodedAhead_ = {}; }

private:
    MipChain takeWhole();

    std::span<const std::uint8_t> belowBase_;
    DecodeWhole decodeWhole_;
    std::future<MipChain> decodedAhead_;  // valid from decodeAheadFor until taken or dropped
    bool textured_ = false;                // texture() has handed out levels
    bool textureHasBase_ = false;          // ... that start at level 0 (or are all there is)
    int width_ = 0;                        // of level 0 of the picture handed out
    int height_ = 0;
};

// The compiled-in picture whole, as Background::DecodeWhole: "assets/background.png"
// decoded (loadBackground), whose pages go back to the system afterwards since it is not
// read again.
MipChain decodeCompiledInBackground();

}  // namespace tw::shell
