#include "shell/picture.h"

#include <algorithm>

namespace tw::shell {
namespace {

assets::Image halve(const assets::Image& src) {
    assets::Image dst;
    dst.width = std::max(1, src.width / 2);
    dst.height = std::max(1, src.height / 2);
    dst.rgba.resize(static_cast<std::size_t>(dst.width) * dst.height * 4);
    for (int y = 0; y < dst.height; ++y) {
        const int y0 = std::min(2 * y, src.height - 1);
        const int y1 = std::min(2 * y + 1, src.height - 1);
        for (int x = 0; x < dst.width; ++x) {
            const int x0 = std::min(2 * x, src.width - 1);
            const int x1 = std::min(2 * x + 1, src.width - 1);
            const std::uint8_t* p[4] = {
                &src.rgba[(static_cast<std::size_t>(y0) * src.width + x0) * 4],
                &src.rgba[(static_cast<std::size_t>(y0) * src.width + x1) * 4],
                &src.rgba[(static_cast<std::size_t>(y1) * src.width + x0) * 4],
                &src.rgba[(static_cast<std::size_t>(y1) * src.width + x1) * 4],
            };
            // A side of one pixel has nothing to pair with: average over what there is.
            const int n = (x1 != x0 ? 2 : 1) * (y1 != y0 ? 2 : 1);
            std::uint8_t* out = &dst.rgba[(static_cast<std::size_t>(y) * dst.width + x) * 4];
            for (int c = 0; c < 4; ++c) {
                int sum = p[0][c];
                if (x1 != x0) sum += p[1][c];
                if (y1 != y0) sum += p[2][c];
                if (x1 != x0 && y1 != y0) sum += p[3][c];
                out[c] = static_cast<std::uint8_t>((sum + n / 2) / n);
            }
        }
    }
    return dst;
}

}  // namespace

MipChain buildMipChain(assets::Image picture) {
    MipChain chain;
    chain.levels.push_back(std::move(picture));
    while (chain.levels.back().width > 1 || chain.levels.back().height > 1) {
        chain.levels.push_back(halve(chain.levels.back()));
    }
    return chain;
}

}  // namespace tw::shell
