#include "shell/picture.h"

#include <algorithm>
#include <cmath>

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

// Which source pixels along one axis an output pixel covers, and by how much.
struct Tap {
    int index;
    double weight;
};

std::vector<std::vector<Tap>> footprints(int from, int to) {
    std::vector<std::vector<Tap>> out(static_cast<std::size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
        const double begin = i * step;
        const double end = (i + 1) * step;
        for (int s = static_cast<int>(begin); s < from && s < end; ++s) {
            const double w = std::min(end, s + 1.0) - std::max(begin, static_cast<double>(s));
            if (w > 0) out[static_cast<std::size_t>(i)].push_back({s, w});
        }
    }
    return out;
}

}  // namespace

assets::Image scaleDown(const assets::Image& image, int width, int height) {
    const auto xs = footprints(image.width, width);
    const auto ys = footprints(image.height, height);
    assets::Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum[4] = {0, 0, 0, 0};  // alpha-weighted colour, then alpha
            double area = 0;
            for (const Tap& ty : ys[static_cast<std::size_t>(y)]) {
                for (const Tap& tx : xs[static_cast<std::size_t>(x)]) {
                    const std::uint8_t* p =
                        &image.rgba[(static_cast<std::size_t>(ty.index) * image.width + tx.index) * 4];
                    const double w = tx.weight * ty.weight;
                    const double a = p[3] * w;
                    sum[0] += p[0] * a;
                    sum[1] += p[1] * a;
                    sum[2] += p[2] * a;
                    sum[3] += a;
                    area += w;
                }
            }
            std::uint8_t* o = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
            for (int c = 0; c < 3; ++c) {
                o[c] = sum[3] > 0 ? static_cast<std::uint8_t>(std::lround(sum[c] / sum[3])) : 0;
            }
            o[3] = static_cast<std::uint8_t>(std::lround(sum[3] / area));
        }
    }
    return out;
}

std::vector<assets::Image> windowIconSet(const assets::Image& icon) {
    std::vector<assets::Image> set;
    for (int side : {16, 32, 48, 64, 128, 256}) {
        if (side < icon.width && side < icon.height) set.push_back(scaleDown(icon, side, side));
    }
    set.push_back(icon);
    return set;
}

MipChain buildMipChain(assets::Image picture) {
    MipChain chain;
    chain.levels.push_back(std::move(picture));
    while (chain.levels.back().width > 1 || chain.levels.back().height > 1) {
        chain.levels.push_back(halve(chain.levels.back()));
    }
    return chain;
}

}  // namespace tw::shell
