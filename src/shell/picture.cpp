#include "shell/picture.h"

#include <algorithm>
#include <cstring>

namespace tw::shell {
namespace {

// One level from the one above it; see MipChain::reduce.
void halve(const std::uint8_t* src, int srcW, int srcH, std::uint8_t* dst, int dstW, int dstH) {
    const bool pairX = srcW > 1;
    const bool pairY = srcH > 1;
    const int n = (pairX ? 2 : 1) * (pairY ? 2 : 1);
    const auto stride = static_cast<std::size_t>(srcW) * 4;
    for (int y = 0; y < dstH; ++y) {
        const std::uint8_t* row0 = src + static_cast<std::size_t>(pairY ? 2 * y : y) * stride;
        const std::uint8_t* row1 = pairY ? row0 + stride : row0;
        std::uint8_t* out = dst + static_cast<std::size_t>(y) * dstW * 4;
        for (int x = 0; x < dstW; ++x) {
            const std::size_t at = static_cast<std::size_t>(pairX ? 2 * x : x) * 4;
            const std::size_t next = pairX ? at + 4 : at;
            for (int c = 0; c < 4; ++c) {
                int sum = row0[at + c];
                if (pairX) sum += row0[next + c];
                if (pairY) sum += row1[at + c];
                if (pairX && pairY) sum += row1[next + c];
                out[c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
            out += 4;
        }
    }
}

}  // namespace

MipChain::MipChain(int width, int height) {
    std::size_t total = 0;
    int w = width, h = height;
    for (;;) {
        sizes_.push_back({w, h, total});
        total += static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
        if (w == 1 && h == 1) break;
        w = std::max(1, w / 2);
        h = std::max(1, h / 2);
    }
    // Not zeroed: decoding and reduce() write every byte.
    pixels_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
}

void MipChain::reduce() {
    for (std::size_t i = 1; i < sizes_.size(); ++i) {
        const Placed& from = sizes_[i - 1];
        const Placed& to = sizes_[i];
        halve(pixels_.get() + from.offset, from.width, from.height, pixels_.get() + to.offset, to.width, to.height);
    }
}

MipChain::Level MipChain::level(std::size_t index) const {
    const Placed& p = sizes_.at(index);
    return {p.width, p.height, pixels_.get() + p.offset};
}

bool baseLevelSampled(int width, int height, float drawnWidth, float drawnHeight) {
    if (!(drawnWidth >= 1.0f) || !(drawnHeight >= 1.0f)) return false;
    const float texelsPerPixel =
        std::max(static_cast<float>(width) / drawnWidth, static_cast<float>(height) / drawnHeight);
    return texelsPerPixel < 2.5f;
}

MipChain buildMipChain(const assets::Image& picture) {
    MipChain chain(picture.width, picture.height);
    std::memcpy(chain.base(), picture.rgba.data(), picture.rgba.size());
    chain.reduce();
    return chain;
}

MipChain backgroundFrom(std::optional<assets::Bytes> png) {
    if (png) {
        MipChain chain;
        const Error err = assets::decodePngInto(*png, [&chain](int width, int height) {
            chain = MipChain(width, height);
            return chain.base();
        });
        if (err.ok()) {
            chain.reduce();
            return chain;
        }
    }
    return buildMipChain(assets::transparentPixel());
}

MipChain loadBackground() { return backgroundFrom(assets::open(assets::kBackgroundName)); }

std::vector<assets::Image> windowIconSet(assets::Bytes appIcon) {
    std::vector<assets::Bytes> files = assets::paintedIcons();
    files.push_back(appIcon);
    std::vector<assets::Image> set;
    for (assets::Bytes png : files) {
        if (Result<assets::Image> image = assets::decodePng(png)) set.push_back(std::move(*image));
    }
    return set;
}

}  // namespace tw::shell
