#include "shell/background.h"

#include <thread>
#include <utility>

#include "shell/assets/assets.h"

namespace tw::shell {

Background::Background(std::span<const std::uint8_t> belowBase, DecodeWhole decodeWhole)
    : belowBase_(belowBase), decodeWhole_(std::move(decodeWhole)) {}

void Background::decodeAheadFor(Size drawn) {
    const std::optional<MipChain> stored = MipChain::belowBaseFrom(belowBase_);
    if (!stored) return;  // then texture() decodes the whole picture anyway
    const MipChain::Level base = stored->level(0);
    if (!baseLevelSampled(base.width, base.height, drawn.w, drawn.h)) return;
    // Unlike std::async's, the future does not wait for the thread when it is dropped
    // unused.
    std::packaged_task<MipChain()> decode(decodeWhole_);
    decodedAhead_ = decode.get_future();
    std::thread(std::move(decode)).detach();
}

MipChain Background::takeWhole() {
    if (decodedAhead_.valid()) return decodedAhead_.get();
    return decodeWhole_();
}

std::optional<TextureLevels> Background::texture(Size drawn) {
    const auto sampled = [&] { return baseLevelSampled(width_, height_, drawn.w, drawn.h); };
    if (textured_) {
        if (textureHasBase_ || !sampled()) return std::nullopt;
        // Grown to where the full-size level may be read: decoded again, once, rather
        // than kept all the time for this.
        TextureLevels whole{takeWhole(), 0};
        textureHasBase_ = true;
        return whole;
    }
    textured_ = true;
    std::optional<MipChain> picture = MipChain::belowBaseFrom(belowBase_);
    if (!picture) picture = takeWhole();
    if (picture->levelCount() == 0) {
        textureHasBase_ = true;  // nothing to draw, and nothing more to decode
        return TextureLevels{std::move(*picture), 0};
    }
    width_ = picture->level(0).width;
    height_ = picture->level(0).height;
    if (sampled() && !picture->hasBase()) {
        // Drawn large from the start (scale 2, a large window).
        textureHasBase_ = true;
        return TextureLevels{takeWhole(), 0};
    }
    // A picture of one level is all level 0, whatever the size it is drawn at.
    textureHasBase_ = picture->hasBase() && (sampled() || picture->levelCount() == 1);
    return TextureLevels{std::move(*picture), textureHasBase_ ? 0u : 1u};
}

MipChain decodeCompiledInBackground() {
    MipChain picture = loadBackground();
    if (const auto png = assets::open(assets::kBackgroundName)) assets::releasePages(*png);
    return picture;
}

}  // namespace tw::shell
